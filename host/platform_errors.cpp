/*
 * Builds coded platform errors as quor::Err, with a reason only when one is given and one option
 * per metadata entry.
 */
#include "host/platform_errors.hpp"

#include "errors/error.hpp"

namespace host {

quor::Err PlatformError(std::string code, std::string reason, const std::map<std::string, std::string>& meta) {
  // Static, so registration runs once, on the first call.
  static const std::shared_ptr<torvane::errors::Instance> factory = *torvane::errors::Register("quor");
  std::vector<torvane::errors::Option> opts;
  if (!reason.empty()) opts.push_back(torvane::errors::WithReason(std::move(reason)));
  for (const auto& [k, v] : meta) opts.push_back(torvane::errors::WithMeta(k, v));
  return quor::Err(factory->New(std::move(code), opts));
}

}  // namespace host
