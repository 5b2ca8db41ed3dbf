// "host:port" and "[v6 address]:port" as the host's listeners take them.
#pragma once

#include <string>

namespace host {

// Splits the address; false when it has no port, a port that is not a number
// from 0 to 65535, or an IPv6 address without brackets. The host may be empty
// (every interface).
inline bool SplitHostPort(const std::string& address, std::string* host, std::string* port) {
  if (!address.empty() && address.front() == '[') {
    size_t close = address.find(']');
    if (close == std::string::npos || close + 1 >= address.size() || address[close + 1] != ':') return false;
    *host = address.substr(1, close - 1);
    *port = address.substr(close + 2);
  } else {
    size_t colon = address.rfind(':');
    if (colon == std::string::npos) return false;
    *host = address.substr(0, colon);
    *port = address.substr(colon + 1);
    if (host->find(':') != std::string::npos) return false;
  }
  if (port->empty() || port->size() > 5) return false;
  for (char c : *port)
    if (c < '0' || c > '9') return false;
  return std::stoi(*port) <= 65535;
}

}  // namespace host
