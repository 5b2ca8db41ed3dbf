// A bare HTTP/2 client over a loopback socket, for sending what no well-
// behaved gRPC client sends: a header list larger than the peer allows, a
// compressed message of the attacker's making, a length prefix larger than
// the data behind it. It keeps the protocol's flow control and answers the
// peer's SETTINGS and PING, and reports per stream how it ended: the status
// of its trailers, a reset, or the connection's end.
//
// Header blocks are sent as HPACK literals without indexing or Huffman
// coding; of the peer's header blocks it reads "grpc-status" and
// "grpc-message".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace torvane::testkit {

class RawH2 {
 public:
  struct Stream {
    bool ended = false;        // trailers with END_STREAM, or a reset
    bool reset = false;        // RST_STREAM from the peer
    uint32_t reset_code = 0;
    std::string headers;       // the raw header blocks received
    std::optional<int> grpc_status;
    std::string grpc_message;
    int64_t send_window = 65535;
    uint64_t sent = 0;         // DATA bytes sent on it
  };

  ~RawH2() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects and sends the preface and empty SETTINGS; false when it cannot.
  bool Connect(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd_ < 0) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string out = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
    Frame(&out, 0x4, 0, 0, "");
    if (!SendAll(out)) return false;
    // The peer applies its SETTINGS (its header list limit among them) once
    // they are acknowledged: take them before anything is sent.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!settled_ && !closed_ && std::chrono::steady_clock::now() < deadline) Pump(std::chrono::milliseconds(50));
    return settled_;
  }

  // Opens a stream with a unary gRPC call's headers and `extra` ones, those
  // with incremental indexing when `index_extra` (as gRPC's own client does).
  uint32_t Open(const std::string& path, const std::vector<std::pair<std::string, std::string>>& extra,
                bool index_extra = false) {
    uint32_t id = next_id_;
    next_id_ += 2;
    std::string block;
    auto lit = [&](std::string_view n, std::string_view v, bool index = false) {
      block.push_back(index ? 0x40 : 0x00);  // literal, new name
      Int(&block, 7, 0x00, n.size());
      block += n;
      Int(&block, 7, 0x00, v.size());
      block += v;
    };
    lit(":method", "POST");
    lit(":scheme", "http");
    lit(":path", path);
    lit(":authority", "localhost");
    lit("content-type", "application/grpc");
    lit("te", "trailers");
    for (const auto& [n, v] : extra) lit(n, v, index_extra);
    std::string out;
    // The block in one HEADERS frame and CONTINUATION frames as needed.
    size_t at = 0;
    bool first = true;
    do {
      size_t n = std::min(block.size() - at, max_frame_);
      bool last = at + n == block.size();
      Frame(&out, first ? 0x1 : 0x9, last ? 0x4 : 0, id, std::string_view(block).substr(at, n));
      at += n;
      first = false;
    } while (at < block.size());
    streams_[id].send_window = initial_window_;
    SendAll(out);
    return id;
  }

  // The 5-byte gRPC message prefix: compressed flag and length.
  static std::string Prefix(bool compressed, uint32_t length) {
    std::string p(5, '\0');
    p[0] = compressed ? 1 : 0;
    p[1] = static_cast<char>(length >> 24);
    p[2] = static_cast<char>(length >> 16);
    p[3] = static_cast<char>(length >> 8);
    p[4] = static_cast<char>(length);
    return p;
  }

  // Sends `data` on the stream as flow control allows; false when the stream
  // or connection ended first or the peer gave no window within `patience`.
  bool Send(uint32_t id, std::string_view data, bool end_stream,
            std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (true) {
      Stream& s = streams_[id];
      if (s.ended || closed_) return false;
      size_t n = std::min<int64_t>({static_cast<int64_t>(data.size()), s.send_window, conn_window_,
                                    static_cast<int64_t>(max_frame_)});
      if (n > 0 || (data.empty())) {
        bool last = n == data.size();
        std::string out;
        Frame(&out, 0x0, last && end_stream ? 0x1 : 0, id, data.substr(0, n));
        if (!SendAll(out)) return false;
        s.send_window -= n;
        s.sent += n;
        conn_window_ -= n;
        data.remove_prefix(n);
        if (data.empty()) return true;
        Pump(std::chrono::milliseconds(0));
        continue;
      }
      if (std::chrono::steady_clock::now() > deadline) return false;
      Pump(std::chrono::milliseconds(50));
    }
  }

  // Reads frames until the stream ends or `patience` passes.
  const Stream& Await(uint32_t id, std::chrono::milliseconds patience = std::chrono::seconds(10)) {
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!streams_[id].ended && !closed_ && std::chrono::steady_clock::now() < deadline)
      Pump(std::chrono::milliseconds(50));
    return streams_[id];
  }

  const Stream& Of(uint32_t id) { return streams_[id]; }
  bool Closed() const { return closed_; }   // GOAWAY or end of the connection
  uint32_t GoAwayCode() const { return goaway_code_; }
  bool GotGoAway() const { return goaway_; }

  // Reads and handles what has arrived, waiting up to `wait` for the first.
  void Pump(std::chrono::milliseconds wait) {
    if (closed_) return;
    pollfd p{fd_, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      char buf[65536];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        closed_ = true;
        for (auto& [id, s] : streams_) s.ended = true;
        return;
      }
      in_.append(buf, static_cast<size_t>(n));
      Parse();
      timeout = 0;
    }
  }

 private:
  static void Int(std::string* out, int prefix_bits, uint8_t first, uint64_t v) {
    uint64_t max = (1u << prefix_bits) - 1;
    if (v < max) {
      out->push_back(static_cast<char>(first | v));
      return;
    }
    out->push_back(static_cast<char>(first | max));
    v -= max;
    while (v >= 128) {
      out->push_back(static_cast<char>((v & 0x7F) | 0x80));
      v >>= 7;
    }
    out->push_back(static_cast<char>(v));
  }

  static void Frame(std::string* out, uint8_t type, uint8_t flags, uint32_t stream, std::string_view payload) {
    uint32_t len = static_cast<uint32_t>(payload.size());
    char h[9] = {static_cast<char>(len >> 16), static_cast<char>(len >> 8), static_cast<char>(len),
                 static_cast<char>(type), static_cast<char>(flags), static_cast<char>((stream >> 24) & 0x7F),
                 static_cast<char>(stream >> 16), static_cast<char>(stream >> 8), static_cast<char>(stream)};
    out->append(h, 9);
    out->append(payload);
  }

  static uint32_t U32(const char* p) {
    return (uint32_t(uint8_t(p[0])) << 24) | (uint32_t(uint8_t(p[1])) << 16) | (uint32_t(uint8_t(p[2])) << 8) |
           uint32_t(uint8_t(p[3]));
  }

  bool SendAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) {
        closed_ = true;
        return false;
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }

  // HPACK decoding of the peer's header blocks: the static and dynamic
  // tables; a Huffman-coded string is kept as "<huffman>" (gRPC codes none
  // of the fields read here).
  bool ReadInt(const std::string& b, size_t* at, int bits, uint64_t* v) {
    if (*at >= b.size()) return false;
    uint64_t max = (1u << bits) - 1;
    *v = static_cast<uint8_t>(b[(*at)++]) & max;
    if (*v < max) return true;
    int shift = 0;
    while (*at < b.size()) {
      uint8_t c = static_cast<uint8_t>(b[(*at)++]);
      *v += uint64_t(c & 0x7F) << shift;
      shift += 7;
      if (!(c & 0x80)) return true;
    }
    return false;
  }
  bool ReadString(const std::string& b, size_t* at, std::string* out) {
    if (*at >= b.size()) return false;
    bool huffman = static_cast<uint8_t>(b[*at]) & 0x80;
    uint64_t len;
    if (!ReadInt(b, at, 7, &len) || *at + len > b.size()) return false;
    *out = huffman ? std::string("<huffman>") : b.substr(*at, len);
    *at += len;
    return true;
  }
  std::pair<std::string, std::string> Entry(uint64_t index) {
    static const char* kStatic[] = {
        "", ":authority", ":method", ":method", ":path", ":path", ":scheme", ":scheme", ":status", ":status",
        ":status", ":status", ":status", ":status", ":status", "accept-charset", "accept-encoding",
        "accept-language", "accept-ranges", "accept", "access-control-allow-origin", "age", "allow",
        "authorization", "cache-control", "content-disposition", "content-encoding", "content-language",
        "content-length", "content-location", "content-range", "content-type", "cookie", "date", "etag", "expect",
        "expires", "from", "host", "if-match", "if-modified-since", "if-none-match", "if-range",
        "if-unmodified-since", "last-modified", "link", "location", "max-forwards", "proxy-authenticate",
        "proxy-authorization", "range", "referer", "refresh", "retry-after", "server", "set-cookie",
        "strict-transport-security", "transfer-encoding", "user-agent", "vary", "via", "www-authenticate"};
    if (index >= 1 && index <= 61) return {kStatic[index], ""};
    size_t d = index - 62;
    if (d < dynamic_.size()) return dynamic_[d];
    return {"", ""};
  }
  void Decode(Stream& s, const std::string& b) {
    size_t at = 0;
    while (at < b.size()) {
      uint8_t c = static_cast<uint8_t>(b[at]);
      std::pair<std::string, std::string> h;
      uint64_t idx;
      if (c & 0x80) {
        if (!ReadInt(b, &at, 7, &idx)) return;
        h = Entry(idx);
      } else if ((c & 0xE0) == 0x20) {
        if (!ReadInt(b, &at, 5, &idx)) return;
        continue;
      } else {
        int bits = (c & 0xC0) == 0x40 ? 6 : 4;
        bool index_it = bits == 6;
        if (!ReadInt(b, &at, bits, &idx)) return;
        if (idx == 0) {
          if (!ReadString(b, &at, &h.first)) return;
        } else {
          h.first = Entry(idx).first;
        }
        if (!ReadString(b, &at, &h.second)) return;
        if (index_it) dynamic_.insert(dynamic_.begin(), h);
      }
      if (h.first == "grpc-status") s.grpc_status = std::atoi(h.second.c_str());
      if (h.first == "grpc-message") s.grpc_message = h.second;
    }
  }

  void Parse() {
    while (in_.size() >= 9) {
      uint32_t len = (uint32_t(uint8_t(in_[0])) << 16) | (uint32_t(uint8_t(in_[1])) << 8) | uint8_t(in_[2]);
      if (in_.size() < 9 + len) return;
      uint8_t type = static_cast<uint8_t>(in_[3]), flags = static_cast<uint8_t>(in_[4]);
      uint32_t id = U32(in_.data() + 5) & 0x7FFFFFFF;
      std::string payload = in_.substr(9, len);
      in_.erase(0, 9 + len);
      std::string out;
      switch (type) {
        case 0x0:  // DATA: give the window back at once
          if (len > 0) {
            std::string inc(4, '\0');
            inc[0] = static_cast<char>(len >> 24);
            inc[1] = static_cast<char>(len >> 16);
            inc[2] = static_cast<char>(len >> 8);
            inc[3] = static_cast<char>(len);
            Frame(&out, 0x8, 0, 0, inc);
            Frame(&out, 0x8, 0, id, inc);
          }
          if (flags & 0x1) streams_[id].ended = true;
          break;
        case 0x1:  // HEADERS
        case 0x9: {  // CONTINUATION
          Stream& s = streams_[id];
          size_t skip = 0, pad = 0;
          if (type == 0x1 && (flags & 0x8) && !payload.empty()) {
            pad = static_cast<uint8_t>(payload[0]);
            skip = 1;
          }
          if (type == 0x1 && (flags & 0x20)) skip += 5;
          if (skip + pad <= payload.size()) block_ += payload.substr(skip, payload.size() - skip - pad);
          if (flags & 0x4) {  // END_HEADERS: the whole block is in
            s.headers += block_;
            Decode(s, block_);
            block_.clear();
          }
          if (flags & 0x1) s.ended = true;
          break;
        }
        case 0x3:  // RST_STREAM
          streams_[id].ended = streams_[id].reset = true;
          if (payload.size() >= 4) streams_[id].reset_code = U32(payload.data());
          break;
        case 0x4:  // SETTINGS
          if (!(flags & 0x1)) {
            for (size_t i = 0; i + 6 <= payload.size(); i += 6) {
              uint16_t key = static_cast<uint16_t>((uint8_t(payload[i]) << 8) | uint8_t(payload[i + 1]));
              uint32_t value = U32(payload.data() + i + 2);
              if (key == 0x4) {
                for (auto& [sid, s] : streams_) s.send_window += int64_t(value) - initial_window_;
                initial_window_ = value;
              }
              if (key == 0x5) max_frame_ = value;
            }
            Frame(&out, 0x4, 0x1, 0, "");
            settled_ = true;
          }
          break;
        case 0x6:  // PING
          if (!(flags & 0x1)) Frame(&out, 0x6, 0x1, 0, payload);
          break;
        case 0x7:  // GOAWAY
          goaway_ = true;
          if (payload.size() >= 8) goaway_code_ = U32(payload.data() + 4);
          {
            uint32_t last = payload.size() >= 4 ? U32(payload.data()) & 0x7FFFFFFF : 0;
            for (auto& [sid, s] : streams_)
              if (sid > last) s.ended = true;
          }
          break;
        case 0x8:  // WINDOW_UPDATE
          if (payload.size() >= 4) {
            uint32_t inc = U32(payload.data()) & 0x7FFFFFFF;
            if (id == 0) conn_window_ += inc;
            else streams_[id].send_window += inc;
          }
          break;
        default:
          break;
      }
      if (!out.empty()) SendAll(out);
    }
  }

  int fd_ = -1;
  uint32_t next_id_ = 1;
  std::string in_;
  std::string block_;
  std::vector<std::pair<std::string, std::string>> dynamic_;
  std::map<uint32_t, Stream> streams_;
  int64_t conn_window_ = 65535;
  int64_t initial_window_ = 65535;
  size_t max_frame_ = 16384;
  bool closed_ = false;
  bool settled_ = false;
  bool goaway_ = false;
  uint32_t goaway_code_ = 0;
};

}  // namespace torvane::testkit
