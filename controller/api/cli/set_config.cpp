#include "controller/api/cli/set_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "utils/format.hpp"

namespace torvane::api::cli {
namespace {

quor::Result<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return util::Errorf("open %s: %s", path, std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return util::Errorf("read %s: %s", path, std::strerror(errno));
  return ss.str();
}

std::string FlagOf(const std::map<std::string, std::string>& flags, const std::string& name) {
  auto it = flags.find(name);
  return it == flags.end() ? std::string() : it->second;
}

}  // namespace

quor::CLICommand NewSetConfigCommand(std::shared_ptr<quor::CLIContext> context) {
  quor::CLICommand cmd;
  cmd.Use = "set-config";
  cmd.Short = "Push a config file to a service node";
  cmd.Flags = {
      {"node", "n", "", "Target service node ID (required)", true},
      {"file", "f", "", "Path to the config file (required)", true},
  };
  cmd.Run = [context](const std::map<std::string, std::string>& flags) -> quor::Err {
    const std::string node = FlagOf(flags, "node");
    const std::string file = FlagOf(flags, "file");
    auto content = ReadWhole(file);
    if (!content) return util::Errorf("failed to read config file %q: %w", file, content.error());
    if (!context) return util::Errorf("failed to set config for node %q: %w", node, quor::MakeError("no command-line context"));
    if (auto err = context->ApplyOps(quor::ServiceScopeNode, {node}, "set_config", *content)) {
      return util::Errorf("failed to set config for node %q: %w", node, err);
    }
    context->Print(util::Sprintf("Config successfully pushed to node %q (%d bytes)\n", node, content->size()));
    return nullptr;
  };
  return cmd;
}

}  // namespace torvane::api::cli
