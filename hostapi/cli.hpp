// The platform's command-line context and the commands a service offers it.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/records.hpp"

namespace quor {

class CLIContext {
 public:
  virtual ~CLIContext() = default;
  // Applies an operation to nodes on behalf of a command.
  virtual Err ApplyOps(ServiceScope scope, const std::vector<std::string>& targets, const std::string& operation,
                       const std::string& text) = 0;
  // Where a command writes its confirmation.
  virtual void Print(const std::string& line) = 0;
};

struct CLIFlag {
  std::string Name;
  std::string Shorthand;  // one letter, or empty
  std::string Default;
  std::string Usage;
  bool Required = false;
};

struct CLICommand {
  std::string Use;
  std::string Short;
  std::vector<CLIFlag> Flags;
  // Positional arguments are accepted and ignored; the platform's
  // command-line tool refuses a command whose required flag is missing.
  // Runs with the flags' values by name.
  std::function<Err(const std::map<std::string, std::string>& flags)> Run;
};

}  // namespace quor
