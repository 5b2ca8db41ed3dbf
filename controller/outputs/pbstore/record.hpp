// The packet row of the Parquet store: decoded from the binary meta record
// that a metric's field "meta" carries, and written as one Parquet row.
//
// Meta record (integers little-endian, N the prefix length):
//   0 N u16 · 2 prefix (N bytes) · N+2 bps f64 · N+10 pps f64 · N+18 bw f64 ·
//   N+26 maxinpps f64 · N+34 source IPv4 (4 bytes, a.b.c.d) ·
//   N+38 packet count u32 · N+42.. raw packet bytes
// The prefix reads device "_" [more "_"] interface "-" direction "_" timestamp.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controller/outputs/pbstore/parquet.hpp"
#include "hostapi/error.hpp"

namespace torvane::outputs::pbstore {

struct PktRecord {
  std::string Ts;         // "ts"
  std::string Device;     // "device_name"
  std::string Interface;  // "interface"
  std::string Direction;  // "direction"
  double Bps = 0;         // "bps"
  double Pps = 0;         // "pps"
  double Bw = 0;          // "bw"
  double MaxInpps = 0;    // "maxinpps"
  std::string SrcIP;      // "src_ip"
  uint32_t PktCount = 0;  // "pkt_count"
  std::vector<uint8_t> Payload;  // "raw_payload"

  friend bool operator==(const PktRecord&, const PktRecord&) = default;
};

// Bytes from the start of the record to the payload, past the prefix.
inline constexpr size_t kFixedPartBytes = 40;

// The prefix parts; each is empty when its separator is missing.
struct PrefixParts {
  std::string Device, Interface, Direction, Ts;
};
PrefixParts SplitPrefix(std::string_view prefix);

// The text after the last "-" of the prefix without its "_timestamp" end.
std::string extractDirection(std::string_view prefix, std::string_view ts);
// The prefix without its "_timestamp" end and its "-direction" end.
std::string_view restBeforeDirection(std::string_view prefix, std::string_view ts, std::string_view direction);
// The text after the last "_" of restBeforeDirection.
std::string extractInterface(std::string_view prefix, std::string_view ts, std::string_view direction);

// No row for a record shorter than 2 + N bytes; the prefix parts alone up to
// N + 41 bytes; every column from N + 42 bytes on. Bytes of the prefix that
// are not UTF-8 become U+FFFD.
std::optional<PktRecord> parseMeta(std::span<const uint8_t> meta);

// Writes the rows as one Parquet file with the eleven columns to `fd`.
quor::Err WritePktFile(int fd, std::span<const PktRecord> rows, const parquet::WriterOptions& options = {});

}  // namespace torvane::outputs::pbstore
