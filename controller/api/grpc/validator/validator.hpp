// The request validator: the published `buf.validate` field rules that the
// schema carries in its descriptors, checked with their published meaning and
// reported with their published texts.
//
// Our own code because no Debian package validates these rules from C++. It
// covers exactly the rule kinds of our validate.proto; a rule it does not know
// makes the rules of that message type fail to compile, never pass silently.
//
// `ValidatorFactory` compiles the rules of a message type once, into a plan
// keyed by its descriptor, lazily and under a lock; it is thread-safe and meant
// to be shared. `Validator` is the cheap per-request handle. Violations come
// back as data; nothing is thrown.
//
// Semantics, in short: fields are checked in declaration order and every
// violation is collected. A field without presence is always checked, its zero
// value included; a field with presence that is unset skips every rule but
// `required`. Set message fields, the message elements of lists and the message
// values of maps are checked recursively ("phone.number", "parsers[0].status",
// `by_tag["k"].x`). Lengths count Unicode code points. A violation text never
// holds the field's value.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include "hostapi/error.hpp"
#include "utils/mutex.hpp"

namespace torvane::validate {

// One broken rule.
struct Violation {
  std::string field_path;  // "phone.number"
  std::string rule_id;     // "string.min_len"
  std::string message;     // "must be at least 1 characters"

  bool operator==(const Violation&) const = default;
};
using Violations = std::vector<Violation>;

// "validation error: <path>: <message>" for one violation; "validation errors:"
// and one "\n - <path>: <message>" line per violation for several; "" for none.
std::string FormatViolations(const Violations& violations);

// A failed validation as an error value: its text is `FormatViolations`.
class ValidationError : public quor::ErrorValue {
 public:
  explicit ValidationError(Violations violations) : violations_(std::move(violations)) {}
  std::string Message() const override { return FormatViolations(violations_); }
  const Violations& violations() const { return violations_; }

 private:
  Violations violations_;
};

// The error of a validation: none when there is no violation.
quor::Err ToError(Violations violations);

// Whether `s` is a valid e-mail address as the `email` rule defines it.
bool IsEmailAddress(std::string_view s);

struct Plan;
class ValidatorFactory;

class Validator {
 public:
  explicit Validator(const ValidatorFactory& factory) : factory_(&factory) {}

  // The violations of `message`, in declaration order (none: it is valid). An
  // error means the rules of its type could not be compiled.
  quor::Result<Violations> Validate(const google::protobuf::Message& message) const;

 private:
  const ValidatorFactory* factory_;
};

class ValidatorFactory {
 public:
  ValidatorFactory();
  ~ValidatorFactory();
  ValidatorFactory(const ValidatorFactory&) = delete;
  ValidatorFactory& operator=(const ValidatorFactory&) = delete;

  // A validator that borrows this factory; the factory must outlive it.
  Validator NewValidator() const { return Validator(*this); }

  // Compiles the rules of `type` and of every message type it reaches, so that
  // a rule the validator does not know shows up before the first request.
  quor::Err Prepare(const google::protobuf::Descriptor* type) const;

 private:
  friend class Validator;

  // The plan of `type`, compiled on first use.
  const Plan& PlanFor(const google::protobuf::Descriptor* type) const;
  const Plan& BuildLocked(const google::protobuf::Descriptor* type) const ABSL_EXCLUSIVE_LOCKS_REQUIRED(mu_);

  mutable util::SharedMutex mu_;
  // Plans are immutable once the lock that built them is released; they are
  // never removed, so references to them stay valid for the factory's life.
  mutable std::unordered_map<const google::protobuf::Descriptor*, std::unique_ptr<Plan>> plans_ ABSL_GUARDED_BY(mu_);
};

}  // namespace torvane::validate
