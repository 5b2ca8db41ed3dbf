// The real torvane-host as a child process for end-to-end tests, and short
// runs of other programs (such as `torvane-host ctl`) with their output
// captured. Every wait is bounded; a child never outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace tests::kit {

inline constexpr std::chrono::seconds kHostStartBound{30};
inline constexpr std::chrono::seconds kHostStopBound{15};

std::string ReadFile(const std::filesystem::path& p);
std::string RandomHex(size_t bytes);
// A loopback port that was free a moment ago (0 when none could be had).
int FreePort();
// This process's environment without the settings that change what the host does.
std::vector<std::string> CleanEnvironment();

// torvane-host as a child process; its standard output and error go to a file.
class HostProcess {
 public:
  ~HostProcess() { Kill(); }

  // Starts the host; false with a message when it cannot be spawned.
  bool Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env,
             const std::filesystem::path& cwd, const std::filesystem::path& log, std::string* why);
  // Polls the log until the web handler's address appears; 0 when the host
  // exits first or the bound passes (`exited` tells which).
  int WaitForHttpPort(bool* exited);
  // Polls the log until `text` appears; false when the host exits first or the bound passes.
  bool WaitForLog(const std::string& text);
  // SIGTERM, then the exit status within the bound (SIGKILL past it: -1).
  int Stop();
  void Kill();
  std::string Log() const;
  bool Running() const { return pid_ > 0; }

 private:
  // True once the child has ended; its exit code (or 128 + signal) is kept.
  bool Reap(bool block);

  pid_t pid_ = -1;
  int status_ = -1;
  std::filesystem::path log_;
};

struct RunResult {
  int exit = -1;  // the exit code, 128 + signal, or -1 when it did not end in time
  std::string out, err;
};

// Runs a program to its end (killed past `bound`), feeding `input` on its standard input.
RunResult RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& input = {}, std::chrono::seconds bound = std::chrono::seconds(60));

}  // namespace tests::kit
