#include "tests/kit/stand_in.hpp"

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "host/identity/attach.hpp"

namespace torvane::testkit {
namespace {

// Set-up that cannot fail short of a broken machine: stop at once, loudly.
[[noreturn]] void Broken(const std::string& what) {
  std::fprintf(stderr, "test kit: %s\n", what.c_str());
  std::abort();
}

}  // namespace

StandIn::StandIn(host::Seed seed) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "standin-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) Broken("no temporary folder");
  dir_ = tmpl;
  if (seed.services.empty()) seed.services = {{"torvane", {}, true}};
  host::PlatformOptions options;
  options.record_calls = true;
  options.log_sink = std::make_shared<host::LogSink>();
  options.log_sink->SetEcho(false);
  auto made = host::StandInPlatform::Create(std::move(seed), std::move(options));
  if (!made.ok()) Broken(made.error().Text());
  platform = *made;
  platform->SetLoggers({log, log, log, log});
  host::identity::IdentityOptions io;
  io.data_dir = dir_;
  io.password_cost = host::identity::PasswordCost::Minimum();
  auto attached = host::identity::AttachIdentity(*platform, io);
  if (!attached.ok()) Broken(attached.error().Text());
  iam = *attached;
  platform->ClearCalls();  // the tests' calls only
}

StandIn::~StandIn() {
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::vector<std::string> CallLines(const host::StandInPlatform& platform) {
  std::vector<std::string> out;
  for (const auto& call : platform.Calls()) {
    std::string line = call.op;
    for (const auto& arg : call.args) line += " " + (arg.empty() ? std::string("-") : arg);
    out.push_back(std::move(line));
  }
  return out;
}

}  // namespace torvane::testkit
