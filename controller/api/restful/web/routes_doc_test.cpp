// docs/rest-routes.md is the README's table of every REST route. It is
// rendered here from the route table, so that a route added, removed or
// moved without its row fails this test; the expected text is written beside
// the build for copying over the file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

#include "controller/api/restful/web/routes.hpp"

namespace torvane::restful::web {
namespace {

// The operations that a caller reaches without an access token: the version,
// the login methods and steps (they carry a flow token), the password reset,
// token refresh (a refresh token) and the two code requests.
const std::set<std::string_view> kNoToken = {
    "GetMasterVersion",      "AuthListLoginMethods",   "AuthListPhoneCountries", "AuthFlowInit",
    "AuthFlowGetChallenge",  "AuthFlowVerify",         "AuthFlowMfaSetupInitiate", "AuthFlowMfaSetupConfirm",
    "AuthFlowMfaVerify",     "PasswordResetInit",      "PasswordResetSendCode",  "PasswordResetVerify",
    "PasswordResetComplete", "AuthRefreshToken",       "SendPhoneCode"};

std::string Render() {
  std::ostringstream out;
  out << "# REST routes\n\n"
         "Every API route of the web handler (port 8080 by default) and the RPC of `master.TorvaneMaster` "
         "that it calls. \"token\" says whether the route needs the access token in the `x-auth-token` "
         "header; \"optional\" routes act for the caller when one is given. Account routes carry the REST "
         "records of the reply envelope; the other routes carry the RPC's messages in the protobuf JSON "
         "mapping, also for GET (the request message is the body). A path part `:name` is the identifier "
         "of the object.\n\n"
         "This file is checked against the route table by `restful_routes_doc_test`.\n\n"
         "| verb | path | RPC | token |\n|---|---|---|---|\n";
  auto row = [&](std::string_view verb, std::string path, std::string_view rpc) {
    std::string_view token = rpc == "SendEmailCode" ? "optional" : kNoToken.count(rpc) ? "no" : "yes";
    out << "| " << verb << " | `" << path << "` | `" << rpc << "` | " << token << " |\n";
  };
  for (const auto& g : ApiRouteGroups())
    for (const auto& r : g.rows) row(r.method, std::string(g.prefix) + std::string(r.path), schema::Method(r.rpc).name);
  return out.str();
}

TEST(RestRoutesDoc, MatchesTheRouteTables) {
  const std::string want = Render();
  std::ifstream in(std::filesystem::path(TORVANE_SOURCE_DIR) / "docs" / "rest-routes.md");
  std::stringstream have;
  have << in.rdbuf();
  if (have.str() != want) {
    std::ofstream("rest-routes.md") << want;
    FAIL() << "docs/rest-routes.md differs from the route table; the expected file is "
           << (std::filesystem::current_path() / "rest-routes.md").string() << ":\n"
           << want;
  }
  size_t routes = 0;
  for (const auto& g : ApiRouteGroups()) routes += g.rows.size();
  EXPECT_EQ(routes, 81u);
}

}  // namespace
}  // namespace torvane::restful::web
