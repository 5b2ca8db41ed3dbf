// Outside bytes read as syslog: one message as a datagram, and the same bytes
// as a TCP stream cut at every possible point, which must frame alike.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/syslog_parse.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const quor::Time received = quor::Time::Unix(1'700'000'000);
  auto m = host::syslog::Parse(text, received);
  if (m.facility < 0 || m.facility > 23 || m.severity < 0 || m.severity > 7) __builtin_trap();
  if (m.text.size() > host::syslog::kMaxMessageBytes) __builtin_trap();
  auto rec = host::syslog::ToRecord(m, "node", "root", received);
  if (rec.Fields.count("message") != 1) __builtin_trap();

  // Whole stream versus the same bytes in two pieces: the same messages.
  std::vector<std::string> whole, split;
  host::syslog::StreamFramer a(256), b(256);
  a.Feed(text, [&](std::string_view s) { whole.emplace_back(s); });
  size_t cut = size ? data[0] % (size + 1) : 0;
  b.Feed(text.substr(0, cut), [&](std::string_view s) { split.emplace_back(s); });
  b.Feed(text.substr(cut), [&](std::string_view s) { split.emplace_back(s); });
  if (whole != split || a.oversized() != b.oversized()) __builtin_trap();
  for (const auto& s : whole)
    if (s.size() > 256) __builtin_trap();
  return 0;
}
