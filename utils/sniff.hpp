// The content type of a body that names none, from its first 512 bytes, in
// the way of the WHATWG sniffing algorithm that HTTP servers apply: a few
// exact signatures, HTML by its opening tag (case-insensitive, after leading
// white space, ended by a space or ">"), XML, then binary or text.
#pragma once

#include <string>
#include <string_view>

namespace torvane::util {

std::string SniffContentType(std::string_view body);

}  // namespace torvane::util
