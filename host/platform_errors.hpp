// The stand-in platform's own coded refusals ("quor.node.not_found", ...),
// records of the same kind that the real platform returns, so that callers
// read the code the same way.
#pragma once

#include <map>
#include <string>

#include "hostapi/error.hpp"

namespace host {

quor::Err PlatformError(std::string code, std::string reason = {}, const std::map<std::string, std::string>& meta = {});

}  // namespace host
