// The command "set-config": pushes a file's content to one service node as
// the operation "set_config".
#pragma once

#include <memory>

#include "hostapi/cli.hpp"

namespace torvane::api::cli {

quor::CLICommand NewSetConfigCommand(std::shared_ptr<quor::CLIContext> context);

}  // namespace torvane::api::cli
