// The service's own error factory ("torvane") and the conversions that turn
// any failure into a coded record: `Normalize` for what a handler returns,
// `FromWire` for what arrives over gRPC. Both understand the older numeric
// envelope through the legacy code table and two fixed platform texts.
#pragma once

#include <string>
#include <vector>

#include "errors/error.hpp"

namespace torvane::errormng {

using errors::ErrorPtr;
using errors::Option;
using errors::WithMeta;
using errors::WithReason;

inline constexpr const char* kServiceName = "torvane";
static_assert(errors::ValidServiceName(kServiceName));

// The process-wide factory.
const errors::Instance& Factory();

// A new coded record as an error value.
quor::Err NewError(std::string code, const std::vector<Option>& options = {});
// The same, kept as the record.
ErrorPtr NewRecord(std::string code, const std::vector<Option>& options = {});

ErrorPtr Normalize(const quor::Err& err);
ErrorPtr FromWire(const quor::Err& err);
ErrorPtr TryLegacyMessage(std::string_view text);

// The code of a legacy number, "" when the table lacks it.
std::string LegacyCode(long long number);
size_t LegacyTableSize();

using errors::CodeOf;

}  // namespace torvane::errormng
