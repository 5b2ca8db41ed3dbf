// Where the link list lives: the operator's choice through the environment,
// read at every call so that a changed setting takes effect at the next pass.
#pragma once

#include <string>

namespace torvane::util {

inline constexpr const char* kDefaultLinkListPath = "/usr/local/vorl/network_link_list.csv";

// VORL_LINK_LIST, or kDefaultLinkListPath when it is unset or empty.
std::string LinkListPath();

}  // namespace torvane::util
