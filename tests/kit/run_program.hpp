// Short runs of a program for end-to-end tests (such as `torvane-host ctl`
// against a running host), with standard output and error captured. Every
// wait is bounded; the program never outlives the test.
#pragma once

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

// This process's environment, as "NAME=value" texts.
std::vector<std::string> ThisEnvironment();

}  // namespace torvane::testkit
