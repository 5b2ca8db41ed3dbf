// Display names beside the identifiers that platform records carry, and the
// one rule for the names that callers give to rules, groups and filters.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/controller.hpp"

namespace torvane::grpcapi {

// Built per request; a missing key reads as the empty text.
struct names {
  std::map<std::string, std::string> roots;  // root-network identifier -> name
  std::map<std::string, std::string> nodes;  // node identifier -> name

  std::string root(const std::string& id) const;
  std::string node(const std::string& id) const;
  // The names of the known identifiers, in the given order; unknown ones are left out.
  std::vector<std::string> nodeNames(const std::vector<std::string>& ids) const;
};

// One network look-up and one node listing for the root; never fails (a
// platform failure leaves that map empty). An empty root asks nothing.
names resolveNames(quor::QuorController& platform, const std::string& rootID);

// The trimmed name, or the first rule it breaks (required, at most 128
// characters, no control character), with meta "field" = `field`.
quor::Result<std::string> checkObjectName(const std::string& field, std::string_view name);

}  // namespace torvane::grpcapi
