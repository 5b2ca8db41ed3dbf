// What torvane-host prints once every server listens: where to point a
// browser, curl and a gRPC client, who signs in and where the password is,
// where codes land, and how to stop. Standard output, apart from the log on
// standard error, so that a person sees it as one block.
#pragma once

#include <string>
#include <vector>

#include "host/seed.hpp"

namespace host {

// Where the first administrator's password came from at this start.
struct AdminPassword {
  enum class Source { kNone, kFile, kEnvironment, kSeedFile };
  Source source = Source::kNone;
  std::string where;    // the file's path, or the seed file's
  bool stands = false;  // it still signs in (not changed or reset since)
};

struct FirstScreen {
  std::string web;           // the HTTP server's bound HOST:PORT
  std::string grpc;          // the controller's api.grpc.addr
  std::string static_dir;    // the front end's files
  std::string admin;         // the first administrator's user name
  AdminPassword password;
  std::vector<SeedAccount> accounts;  // the seed's other accounts
  std::vector<std::string> seeded;    // those that exist after this start
  std::vector<quor::Network> networks;
  std::string outbox;
  std::string console;       // the control socket
  std::string data_dir;
};

std::string RenderFirstScreen(const FirstScreen& screen);

// api.grpc.addr of the controller's YAML text, or the controller's default
// when the text leaves it out (or cannot be read: Start refuses it then).
std::string GrpcAddress(const std::string& config_text);

}  // namespace host
