// The plain text form ("%v") of a platform value, as the platform's own
// records print: text unchanged, integers in decimal, reals in their shortest
// form (exponent form from 1e+06 up and below 1e-04), true/false, "<nil>" for
// a missing value; lists as "[a b]" and objects as "map[k:v]" with sorted keys.
#pragma once

#include <string>

#include "hostapi/doc.hpp"

namespace torvane::util {

std::string ValueText(const quor::Value& v);
// A missing value reads "<nil>".
std::string ValueText(const quor::Value* v);

}  // namespace torvane::util
