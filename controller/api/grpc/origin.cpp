/*
 * Decides which address a call is attributed to. The gateway's value is a per-process random key,
 * a space and the peer's IP; callerAddress takes the IP from it when the key matches, and
 * otherwise cuts the host out of the gRPC peer string.
 */
#include "controller/api/grpc/origin.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace torvane::grpcapi {
namespace {

// Made once per process, never shown; only the gateway of this process holds it.
const std::string& processKey() {
  // The static is initialised once even if the first calls come together, so writer and reader
  // share one key: 24 bytes as 48 hex characters.
  static const std::string key = [] {
    unsigned char raw[24];
    if (RAND_bytes(raw, sizeof raw) != 1) std::abort();  // no randomness: nothing about this process is safe
    std::string hex;
    char two[3];
    for (unsigned char b : raw) {
      std::snprintf(two, sizeof two, "%02x", b);
      hex += two;
    }
    return hex;
  }();
  return key;
}

std::string grpcPeerHost(std::string_view peer) {
  std::string_view rest = peer;
  if (rest.rfind("ipv4:", 0) == 0 || rest.rfind("ipv6:", 0) == 0) rest.remove_prefix(5);
  else return std::string(peer);
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close != std::string_view::npos) return std::string(rest.substr(1, close - 1));
    return std::string(peer);
  }
  size_t colon = rest.rfind(':');
  return std::string(colon == std::string_view::npos ? rest : rest.substr(0, colon));
}

}  // namespace

std::string gatewayPeerValue(std::string_view peerIP) { return processKey() + " " + std::string(peerIP); }

std::string callerAddress(std::string_view grpcPeer, std::string_view gatewayValue) {
  const std::string& key = processKey();
  // The size test must come first: it makes index 48 valid and lets the comparison read 48 bytes.
  // CRYPTO_memcmp's running time does not tell where the bytes differ.
  if (gatewayValue.size() > key.size() && gatewayValue[key.size()] == ' ' &&
      CRYPTO_memcmp(gatewayValue.data(), key.data(), key.size()) == 0)
    return std::string(gatewayValue.substr(key.size() + 1));
  return grpcPeerHost(grpcPeer);
}

}  // namespace torvane::grpcapi
