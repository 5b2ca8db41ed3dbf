// Failures as values, shared by the platform contract and everything built on it.
//
// An `Err` is a nullable handle to a chain of error links, in the shape the
// platform's own errors have: each link has a text and may wrap a cause, and
// callers search the chain for a link of a given type (`As`) or identity (`Is`).
// `Result<T>` holds a value or an `Err`. No exception crosses a contract call.
#pragma once

#include <cassert>
#include <cstddef>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quor {

class Err;

// One link of an error chain.
class ErrorValue {
 public:
  virtual ~ErrorValue() = default;
  // The link's whole text (a wrapping link's text already includes its cause's).
  virtual std::string Message() const = 0;
  // The wrapped cause, or an empty handle.
  virtual Err Unwrap() const;
};

class [[nodiscard]] Err {
 public:
  Err() = default;
  Err(std::nullptr_t) {}  // NOLINT: reads like `return nullptr;` for success
  explicit Err(std::shared_ptr<ErrorValue> link) : link_(std::move(link)) {}

  explicit operator bool() const { return link_ != nullptr; }
  std::string Text() const { return link_ ? link_->Message() : std::string(); }
  const std::shared_ptr<ErrorValue>& Link() const { return link_; }

  // The first link of type T, outermost first; null when there is none.
  template <class T>
  std::shared_ptr<T> As() const;

  // Whether `target`'s outermost link appears anywhere in this chain (identity).
  bool Is(const Err& target) const;

  friend bool operator==(const Err& a, const Err& b) { return a.link_ == b.link_; }

 private:
  std::shared_ptr<ErrorValue> link_;
};

inline Err ErrorValue::Unwrap() const { return Err(); }

template <class T>
std::shared_ptr<T> Err::As() const {
  for (Err e = *this; e; e = e.link_->Unwrap()) {
    if (auto hit = std::dynamic_pointer_cast<T>(e.link_)) return hit;
  }
  return nullptr;
}

inline bool Err::Is(const Err& target) const {
  if (!target) return !*this;
  for (Err e = *this; e; e = e.link_->Unwrap()) {
    if (e.link_ == target.link_) return true;
  }
  return false;
}

// A plain text error.
class TextError : public ErrorValue {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string Message() const override { return text_; }

 private:
  std::string text_;
};

// A text that wraps a cause; the text is complete (it already says the cause).
class WrapError : public ErrorValue {
 public:
  WrapError(std::string text, Err cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  std::string Message() const override { return text_; }
  Err Unwrap() const override { return cause_; }

 private:
  std::string text_;
  Err cause_;
};

inline Err MakeError(std::string text) { return Err(std::make_shared<TextError>(std::move(text))); }
inline Err WrapErr(std::string text, Err cause) {
  return Err(std::make_shared<WrapError>(std::move(text), std::move(cause)));
}

// A value or an error. An ok result never holds an error; a failed one never a value.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Err err) : v_(std::in_place_index<1>, std::move(err)) {      // NOLINT
    assert(std::get<1>(v_) && "a failed Result needs an error");
  }
  template <class U, class = std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                              !std::is_same_v<std::decay_t<U>, Err> &&
                                              !std::is_same_v<std::decay_t<U>, Result>>>
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; an empty handle for an ok result.
  Err error() const { return ok() ? Err() : std::get<1>(v_); }

 private:
  std::variant<T, Err> v_;
};

}  // namespace quor
