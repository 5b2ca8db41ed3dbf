/*
 * Resolves the link list's path, copied out of the environment's own storage.
 */
#include "utils/link_list_path.hpp"

#include <cstdlib>

namespace torvane::util {

std::string LinkListPath() {
  const char* v = std::getenv("VORL_LINK_LIST");
  return v && *v ? std::string(v) : std::string(kDefaultLinkListPath);
}

}  // namespace torvane::util
