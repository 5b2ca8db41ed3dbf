/*
 * Decodes one binary meta record into a PktRecord, and serves a span of such rows to the Parquet
 * writer cell by cell. parseMeta checks the lengths, repairs the prefix text and passes it to
 * SplitPrefix, which cuts from the right: timestamp first, then direction, then interface, since
 * each cut needs the one before. On the way out, WritePktFile pairs Schema with a PktRows view,
 * whose switches pick the field by column index. Schema, Column and those switches therefore have
 * to agree on the order.
 */
#include "controller/outputs/pbstore/record.hpp"

#include "controller/outputs/little_endian.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"

namespace torvane::outputs::pbstore {
namespace {

// A non-empty ts must be the one SplitPrefix took from this same prefix, because the subtraction
// relies on "_" + ts being there. For "sw1_eth0-in_T" and "T", 13 - 1 - 1 keeps the 11 characters
// "sw1_eth0-in".
std::string_view WithoutTimestamp(std::string_view prefix, std::string_view ts) {
  if (ts.empty()) return prefix;
  // The timestamp is the text after the last "_", so the prefix ends in "_" + ts.
  return prefix.substr(0, prefix.size() - ts.size() - 1);
}

// Each value is the index of its column in Schema, so a new column goes in at the same position in
// both.
enum Column { kTs, kDevice, kInterface, kDirection, kBps, kPps, kBw, kMaxInpps, kSrcIP, kPktCount, kPayload };

const std::vector<parquet::ColumnSpec>& Schema() {
  using parquet::Annotation;
  using parquet::PhysicalType;
  // Parquet has no unsigned physical type: the kUint32 annotation is what makes a reader show the
  // bits 0xFFFFFFFE as 4294967294 and not as -2. raw_payload has no annotation because its bytes
  // need not be text.
  static const std::vector<parquet::ColumnSpec> schema = {
      {"ts", PhysicalType::kByteArray, Annotation::kString},
      {"device_name", PhysicalType::kByteArray, Annotation::kString},
      {"interface", PhysicalType::kByteArray, Annotation::kString},
      {"direction", PhysicalType::kByteArray, Annotation::kString},
      {"bps", PhysicalType::kDouble},
      {"pps", PhysicalType::kDouble},
      {"bw", PhysicalType::kDouble},
      {"maxinpps", PhysicalType::kDouble},
      {"src_ip", PhysicalType::kByteArray, Annotation::kString},
      {"pkt_count", PhysicalType::kInt32, Annotation::kUint32},
      {"raw_payload", PhysicalType::kByteArray},
  };
  return schema;
}

class PktRows final : public parquet::RowSource {
 public:
  explicit PktRows(std::span<const PktRecord> rows) : rows_(rows) {}
  size_t Rows() const override { return rows_.size(); }

  // Has to match the bytes AppendValue adds for the same cell. Byte arrays count 4 bytes of length
  // ahead of their content, so the device "sw1" takes 7.
  size_t ValueSize(size_t c, size_t r) const override {
    const PktRecord& row = rows_[r];
    switch (c) {
      case kBps:
      case kPps:
      case kBw:
      case kMaxInpps:
        return 8;
      case kPktCount:
        return 4;
      case kPayload:
        return 4 + row.Payload.size();
      default:
        return 4 + Text(c, row).size();
    }
  }

  void AppendValue(size_t c, size_t r, std::string* out) const override {
    const PktRecord& row = rows_[r];
    switch (c) {
      case kBps: return parquet::AppendDouble(row.Bps, out);
      case kPps: return parquet::AppendDouble(row.Pps, out);
      case kBw: return parquet::AppendDouble(row.Bw, out);
      case kMaxInpps: return parquet::AppendDouble(row.MaxInpps, out);
      case kPktCount: return parquet::AppendInt32(row.PktCount, out);
      case kPayload: return parquet::AppendByteArray(row.Payload.data(), row.Payload.size(), out);
      default: {
        const std::string& s = Text(c, row);
        return parquet::AppendByteArray(s.data(), s.size(), out);
      }
    }
  }

 private:
  static const std::string& Text(size_t c, const PktRecord& row) {
    switch (c) {
      case kTs: return row.Ts;
      case kDevice: return row.Device;
      case kInterface: return row.Interface;
      case kDirection: return row.Direction;
      // Stands for kSrcIP, but would also catch a numeric column, so both callers handle those and
      // the payload before they come here.
      default: return row.SrcIP;
    }
  }

  // Borrowed: the caller's rows must outlive this object.
  std::span<const PktRecord> rows_;
};

}  // namespace

// The timestamp is cut off first, so a "-" inside it is not taken for the separator.
std::string extractDirection(std::string_view prefix, std::string_view ts) {
  std::string_view rest = WithoutTimestamp(prefix, ts);
  const size_t dash = rest.rfind('-');
  return dash == std::string_view::npos ? std::string() : std::string(rest.substr(dash + 1));
}

std::string_view restBeforeDirection(std::string_view prefix, std::string_view ts, std::string_view direction) {
  std::string_view rest = WithoutTimestamp(prefix, ts);
  // The size test comes first so that the index of the "-" cannot go below zero when the direction
  // is the whole text.
  if (rest.size() > direction.size() && rest.ends_with(direction) && rest[rest.size() - direction.size() - 1] == '-') {
    rest.remove_suffix(direction.size() + 1);
  }
  return rest;
}

// Only the final "-direction" has been removed, so an interface keeps its own dashes:
// "sw1_a_b_ge-0/0/1-in_T" gives "ge-0/0/1".
std::string extractInterface(std::string_view prefix, std::string_view ts, std::string_view direction) {
  std::string_view left = restBeforeDirection(prefix, ts, direction);
  const size_t us = left.rfind('_');
  return us == std::string_view::npos ? std::string() : std::string(left.substr(us + 1));
}

PrefixParts SplitPrefix(std::string_view prefix) {
  PrefixParts p;
  if (size_t last = prefix.rfind('_'); last != std::string_view::npos) p.Ts = prefix.substr(last + 1);
  if (size_t first = prefix.find('_'); first != std::string_view::npos) p.Device = prefix.substr(0, first);
  p.Direction = extractDirection(prefix, p.Ts);
  // Without a direction nothing marks where the interface ends, so "sw1_eth0_T" yields a device
  // and a timestamp only.
  if (!p.Direction.empty()) p.Interface = extractInterface(prefix, p.Ts, p.Direction);
  return p;
}

std::optional<PktRecord> parseMeta(std::span<const uint8_t> meta) {
  if (meta.size() < 2) return std::nullopt;
  const size_t n = LoadU16LE(meta.data());
  if (meta.size() < n + 2) return std::nullopt;
  // The parts go to UTF-8 string columns, and strict readers refuse a whole
  // file over one invalid byte: such bytes become U+FFFD.
  PrefixParts parts = SplitPrefix(util::ValidUtf8(std::string_view(reinterpret_cast<const char*>(meta.data() + 2), n)));
  PktRecord row;
  row.Ts = std::move(parts.Ts);
  row.Device = std::move(parts.Device);
  row.Interface = std::move(parts.Interface);
  row.Direction = std::move(parts.Direction);
  if (meta.size() < n + 2 + kFixedPartBytes) return row;
  // From here offsets count from the end of the prefix: p + 32 is the record's N + 34, and p + 36
  // its N + 38.
  const uint8_t* p = meta.data() + n + 2;
  row.Bps = LoadF64LE(p);
  row.Pps = LoadF64LE(p + 8);
  row.Bw = LoadF64LE(p + 16);
  row.MaxInpps = LoadF64LE(p + 24);
  row.SrcIP = std::to_string(p[32]) + '.' + std::to_string(p[33]) + '.' + std::to_string(p[34]) + '.' +
              std::to_string(p[35]);
  row.PktCount = LoadU32LE(p + 36);
  row.Payload.assign(p + kFixedPartBytes, meta.data() + meta.size());
  return row;
}

quor::Err WritePktFile(int fd, std::span<const PktRecord> rows, const parquet::WriterOptions& options) {
  return parquet::WriteFile(fd, Schema(), PktRows(rows), options);
}

}  // namespace torvane::outputs::pbstore
