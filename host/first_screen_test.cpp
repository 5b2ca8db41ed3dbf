/*
 * Checks the administrator's row against its exact wording for each password source, and the gRPC
 * address against good, incomplete and broken YAML. Both functions are pure text in, text out, so
 * no server is started.
 */
#include "host/first_screen.hpp"

#include <gtest/gtest.h>

namespace host {
namespace {

// The administrator's row for each place a password comes from, and once a
// change or reset has outdated it.
TEST(FirstScreen, SaysWhereTheAdministratorsPasswordIsOnlyWhileItStands) {
  using S = AdminPassword::Source;
  // The environment cases leave the place empty because the renderer supplies the variable's name
  // itself.
  struct Case {
    AdminPassword password;
    std::string row;
  } cases[] = {
      {{S::kFile, "var/admin-password", true}, "admin, password: in var/admin-password\n"},
      {{S::kFile, "var/admin-password", false},
       "admin, password: the one set last; var/admin-password no longer holds it (it was changed or reset)\n"},
      {{S::kEnvironment, "", true}, "admin, password: the value of TORVANE_ADMIN_PASSWORD\n"},
      {{S::kEnvironment, "", false},
       "admin, password: the one set last; TORVANE_ADMIN_PASSWORD no longer holds it (it was changed or reset)\n"},
      {{S::kSeedFile, "seed.yaml", true}, "admin, password: the value of admin.password in seed.yaml\n"},
      {{S::kNone, "", false}, "admin, password: the one it has (no password was given to this start)\n"},
  };
  for (const auto& c : cases) {
    FirstScreen s;
    s.admin = "admin";
    s.password = c.password;
    const std::string text = RenderFirstScreen(s);
    // "administrator" has 13 letters, so three spaces fill the column of 16.
    EXPECT_NE(text.find("  administrator   " + c.row), std::string::npos) << text;
    // 18 is the length of the closing line with its newline, which has to end the text.
    EXPECT_EQ(text.substr(text.size() - 18), "Stop with Ctrl-C.\n") << text;
  }
}

TEST(FirstScreen, TakesTheGrpcAddressFromTheConfigurationOrTheControllersDefault) {
  EXPECT_EQ(GrpcAddress("api:\n  grpc:\n    addr: 127.0.0.1:7000\n"), "127.0.0.1:7000");
  // An address without a host is passed on unchanged.
  EXPECT_EQ(GrpcAddress("api:\n  grpc:\n    addr: \":9070\"\n"), ":9070");
  // Empty text, a key missing at each depth, an unrelated section, a list left open and a scalar
  // in place of a map.
  for (const char* text : {"", "api: {}\n", "api:\n  grpc: {}\n", "metric: {max_metrics: 0}\n", "api: [\n", "api: 3\n"})
    EXPECT_EQ(GrpcAddress(text), "localhost:9069") << text;
}

}  // namespace
}  // namespace host
