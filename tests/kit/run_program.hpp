// Short runs of a program for end-to-end tests (such as `torvane-host ctl`
// against a running host), with standard output and error captured. Every
// wait is bounded; the program never outlives the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace torvane::testkit {

struct RunResult {
  int exit = -1;  // the exit code, 128 + signal, or -1 when it did not end in time
  std::string out, err;
};

// Runs a program to its end (killed past `bound`), feeding `input` on its standard input.
RunResult RunProgram(const std::vector<std::string>& args, const std::vector<std::string>& env,
                     const std::string& input = {}, std::chrono::seconds bound = std::chrono::seconds(60));

// Descriptors of this process that become the child's standard input,
// output and error (one may serve twice).
struct ChildStdio {
  int in, out, err;
};

// Starts the program as a child that dies with this process, in `cwd` when
// one is given; its pid, or -1 with errno when it cannot be forked. A program
// that cannot run ends with 127 (126: the folder or this process went first).
pid_t SpawnChild(const std::vector<std::string>& args, const std::vector<std::string>& env, ChildStdio stdio,
                 const char* cwd = nullptr);

// This process's environment, as "NAME=value" texts.
std::vector<std::string> ThisEnvironment();

}  // namespace torvane::testkit
