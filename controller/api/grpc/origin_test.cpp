/*
 * Runs callerAddress over a table of peers and gateway values: one value made by gatewayPeerValue,
 * the others such that the gRPC peer must be used.
 */
#include "controller/api/grpc/origin.hpp"

#include <gtest/gtest.h>

namespace torvane::grpcapi {
namespace {

TEST(CallerAddress, BelievesOnlyThisProcesssGateway) {
  const std::string ours = gatewayPeerValue("203.0.113.5");
  struct Case {
    const char* name;
    std::string peer, gateway, want;
  };
  const Case cases[] = {
      {"gateway of this process", "ipv4:127.0.0.1:40000", ours, "203.0.113.5"},
      {"no gateway value", "ipv4:198.51.100.7:5123", "", "198.51.100.7"},
      {"a forged value", "ipv4:198.51.100.7:5123", std::string(ours.size() - 12, 'a') + " 203.0.113.5",
       "198.51.100.7"},
      {"only an address", "ipv4:198.51.100.7:5123", "203.0.113.5", "198.51.100.7"},
      {"a truncated key", "ipv4:198.51.100.7:5123", ours.substr(0, 10), "198.51.100.7"},
      {"IPv6 peer", "ipv6:[2001:db8::1]:443", "", "2001:db8::1"},
      {"another kind of peer", "unix:/run/torvane.sock", "", "unix:/run/torvane.sock"},
  };
  for (const auto& c : cases) EXPECT_EQ(callerAddress(c.peer, c.gateway), c.want) << c.name;
}

}  // namespace
}  // namespace torvane::grpcapi
