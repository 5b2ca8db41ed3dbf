/*
 * Builds a command that reads the whole file, then sends its content to one node through the
 * host's command-line context, and names the file or node in the error when a step fails.
 */
#include "controller/api/cli/set_config.hpp"

#include "utils/file.hpp"
#include "utils/format.hpp"

namespace torvane::api::cli {
namespace {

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
  // Capturing the shared pointer by value keeps the context alive as long as this lambda.
  cmd.Run = [context](const std::map<std::string, std::string>& flags) -> quor::Err {
    const std::string node = FlagOf(flags, "node");
    const std::string file = FlagOf(flags, "file");
    auto content = util::ReadWholeFile(file);
    if (!content) return util::Errorf("failed to read config file %q: %w", file, content.error());
    // Checked after the read, so an unreadable file is reported first even when the context is
    // null.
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
