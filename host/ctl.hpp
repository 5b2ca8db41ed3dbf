// `torvane-host ctl ...`: the console's client. It speaks to a running host
// over the control socket in the host's data directory; `run` executes a
// command that the plug-in declares in this process, as the platform's
// command-line tool does, so the command reads files with the caller's
// rights and working directory, and its operations reach the host.
//
// Exit codes: 0 done, 1 refused (by the host or the controller), 2 bad usage.
// Every error is one line on standard error.
#pragma once

#include <string>

namespace host::ctl {

// `argv[0]` is "ctl"; `default_plugin` is the plug-in beside the program.
int Main(int argc, char** argv, const std::string& default_plugin);

}  // namespace host::ctl
