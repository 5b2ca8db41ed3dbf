// The HTTP server's request reader over any bytes: the first byte sets the
// size of the pieces the bytes arrive in, as reads off a socket would split
// them; the rest is what the client sent. Whatever it is, the reader ends in
// a request within its limits or a refusal, and never throws.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/http_reader.hpp"

namespace {
constexpr size_t kBodyLimit = 4096;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const size_t piece = 1 + data[0] % 64 * (data[0] >= 128 ? 1024 : 1);
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  host::RequestReader reader(host::kMaxHeaderBytes, kBodyLimit);
  using S = host::RequestReader::Step;
  S step = S::kNeedMore;
  size_t at = 0;
  while (true) {
    step = reader.Parse();
    if (step == S::kHeaderDone) {
      (void)reader.ExpectsContinue();
      reader.Continue();
      continue;
    }
    if (step != S::kNeedMore) break;
    if (at >= in.size()) return 0;  // the client waits; nothing more to check
    size_t room = reader.ReadRoom();
    if (room == 0) std::abort();  // Parse refuses before the buffer is full
    size_t n = std::min({piece, room, in.size() - at});
    auto buf = reader.Buffer().prepare(n);
    std::memcpy(buf.data(), in.data() + at, n);
    reader.Buffer().commit(n);
    at += n;
  }
  if (reader.Buffer().size() > reader.Buffer().max_size()) std::abort();
  if (step == S::kRefused) {
    int st = reader.RefusalStatus();
    if ((st != 400 && st != 431) || reader.RefusalText().empty()) std::abort();
    return 0;
  }
  quor::HttpRequest req;
  if (!reader.Take("127.0.0.1:1", &req)) return 0;  // answered 400
  size_t header_bytes = req.raw_path.size() + req.query.size();
  for (const auto& [k, v] : req.headers) {
    header_bytes += k.size() + v.size();
    for (char c : k)
      if (c >= 'A' && c <= 'Z') std::abort();  // names are lower-case
  }
  if (header_bytes > host::kMaxHeaderBytes) std::abort();
  if (req.body.size() > kBodyLimit) std::abort();
  if (req.body_state != quor::BodyState::kOk && !req.body.empty()) std::abort();
  if (req.path.empty() || req.raw_path.empty()) std::abort();
  return 0;
}
