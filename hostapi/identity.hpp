// The platform's identity service: login flows, tokens, accounts,
// credentials, groups and accesses.
#pragma once

#include <memory>

namespace quor {

class Instance {
 public:
  virtual ~Instance() = default;
};

}  // namespace quor
