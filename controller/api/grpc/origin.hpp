// Where a call comes from, for the identity service's limits on guessing and
// code sending. "client-ip" cannot serve: the gateway fills it from
// forwarding headers that any HTTP client sets. The REST gateway and the gRPC
// server run in one process, so the gateway passes its HTTP peer's address
// under a key only this process knows; the server believes that value and
// otherwise takes the gRPC peer's own address.
#pragma once

#include <string>
#include <string_view>

namespace torvane::grpcapi {

// The metadata that carries the gateway's HTTP peer.
inline constexpr const char* kGatewayPeerMetadata = "torvane-gateway-peer";

// The metadata value for the gateway's HTTP peer address.
std::string gatewayPeerValue(std::string_view peerIP);

// The client address of a call: the peer that a value of this process's
// gateway names, else the host part of the gRPC peer ("ipv4:1.2.3.4:5" gives
// "1.2.3.4"; an address of another form is taken whole).
std::string callerAddress(std::string_view grpcPeer, std::string_view gatewayValue);

}  // namespace torvane::grpcapi
