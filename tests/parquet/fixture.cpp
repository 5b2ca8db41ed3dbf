// Writes Parquet files through the packet store for check.mjs to read with
// an independent reader, and expected.json with the rows that went in.
//
//   parquet_fixture OUTDIR
//
// "mix": rows with edge values (NaN, infinities, -0, the largest count,
// empty and non-ASCII texts, bytes that are not UTF-8, records too short for
// the numbers), through a connected store. "mix-small-pages": the same rows
// written uncompressed with tiny pages and row groups. "big": 10,000 rows of 300 KiB payloads (about
// 3 GB), whose payloads check.mjs rebuilds from the seed.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>

#include <nlohmann/json.hpp>

#include "controller/outputs/pbstore/pbstore.hpp"
#include "controller/outputs/pbstore/test_meta.hpp"

namespace fs = std::filesystem;
using torvane::outputs::pbstore::PBStore;
using torvane::outputs::pbstore::PktRecord;
using torvane::outputs::pbstore::testmeta::EncodeMeta;
using torvane::outputs::pbstore::testmeta::MetaFields;
using torvane::outputs::pbstore::testmeta::ModelWithMeta;

namespace {

constexpr size_t kBigRows = 10000;
constexpr size_t kBigPayload = 300 * 1024;
constexpr uint32_t kSeed = 12345;

std::string Bits(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(u));
  return buf;
}

std::string Hex(const std::vector<uint8_t>& b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) s += {kHex[c >> 4], kHex[c & 15]};
  return s;
}

nlohmann::json RowJson(const std::string& ts, const std::string& device, const std::string& interface,
                       const std::string& direction, const MetaFields& f, bool numbers) {
  const double zero = 0;
  return {
      {"ts", ts},
      {"device_name", device},
      {"interface", interface},
      {"direction", direction},
      {"bps", Bits(numbers ? f.bps : zero)},
      {"pps", Bits(numbers ? f.pps : zero)},
      {"bw", Bits(numbers ? f.bw : zero)},
      {"maxinpps", Bits(numbers ? f.maxinpps : zero)},
      {"src_ip", numbers ? std::to_string(f.ip[0]) + "." + std::to_string(f.ip[1]) + "." + std::to_string(f.ip[2]) +
                               "." + std::to_string(f.ip[3])
                         : ""},
      {"pkt_count", numbers ? f.count : 0},
      {"raw_payload", numbers ? Hex(f.payload) : ""},
  };
}

// The big rows' payload: a pseudo-random block (xorshift32) turned left by
// 7919 bytes per row, with the row number in its first four bytes.
std::vector<uint8_t> BigPayload(const std::vector<uint8_t>& block, size_t row) {
  std::vector<uint8_t> p(block.size());
  const size_t turn = (row * 7919) % block.size();
  std::memcpy(p.data(), block.data() + turn, block.size() - turn);
  std::memcpy(p.data() + block.size() - turn, block.data(), turn);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(row >> (8 * i));
  return p;
}

std::string OnlyFile(const fs::path& dir) {
  std::string found;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    if (!found.empty()) throw std::runtime_error("more than one file under " + dir.string());
    found = e.path().string();
  }
  if (found.empty()) throw std::runtime_error("no file under " + dir.string());
  return found;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTDIR\n", argv[0]);
    return 2;
  }
  const fs::path out = argv[1];
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();

  struct MixRow {
    MetaFields f;
    size_t keep;  // bytes of the record kept (0: all)
    const char *ts, *interface, *direction;
  };
  std::vector<MixRow> mix = {
      {{"mix_port_eth0-in_20240101T000000", 1.5, 2.25, 1e9, 42, {10, 0, 0, 1}, 7, {1, 2, 3}}, 0, "20240101T000000",
       "eth0", "in"},
      {{"mix_x_\xE7\xAB\xAF\xE5\x8F\xA3" "1-out_T", nan, inf, -inf, -0.0, {255, 255, 255, 255}, 0xFFFFFFFF, {}}, 0,
       "T", "\xE7\xAB\xAF\xE5\x8F\xA3" "1", "out"},
      {{"mix_eth1-in_", 5e-324, std::numeric_limits<double>::max(), -1, 0, {0, 0, 0, 0}, 0x80000000, {0, 255, 0}}, 0, "",
       "eth1", "in_"},
      {{"mix_prefix-only_T", 9, 9, 9, 9, {1, 1, 1, 1}, 9, {9}}, 2 + 17, "T", "prefix", "only"},
      {{"mix_a-b_T", 9, 9, 9, 9, {1, 1, 1, 1}, 9, {9}}, 2 + 9 + 39, "T", "a", "b"},
      {{"mix_long-in_T", 3, 4, 5, 6, {8, 8, 4, 4}, 1, std::vector<uint8_t>(5000, 0xAB)}, 0, "T", "long", "in"},
      // Bytes that are not UTF-8 are stored as U+FFFD, so the file stays valid.
      {{"mix_bad\xC3-in_T\xFF", 1, 1, 1, 1, {1, 2, 3, 4}, 1, {}}, 0, "T\xEF\xBF\xBD", "bad\xEF\xBF\xBD", "in"},
  };

  PBStore store;
  store.Dir = (out / "store").string();
  store.Interval = 3600;
  store.QueueLen = static_cast<int64_t>(kBigRows + mix.size());
  if (auto err = store.Connect()) {
    std::fprintf(stderr, "connect: %s\n", err.Text().c_str());
    return 1;
  }

  nlohmann::json expected;
  nlohmann::json mix_rows = nlohmann::json::array();
  std::vector<PktRecord> mix_records;
  for (const auto& r : mix) {
    auto meta = EncodeMeta(r.f);
    if (r.keep) meta.resize(r.keep);
    const bool numbers = r.keep == 0;
    mix_rows.push_back(RowJson(r.ts, "mix", r.interface, r.direction, r.f, numbers));
    if (auto err = store.Write(ModelWithMeta(meta))) return 1;
    mix_records.push_back(*torvane::outputs::pbstore::parseMeta(meta));
  }
  expected["mix"] = {{"rows", mix_rows}};

  // The big device: generated rows, checked against the same generator.
  std::vector<uint8_t> block(kBigPayload);
  uint32_t x = kSeed;
  for (auto& b : block) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<uint8_t>(x);
  }
  for (size_t i = 0; i < kBigRows; ++i) {
    MetaFields f{"big_port_eth" + std::to_string(i % 4) + (i % 2 ? "-out_" : "-in_") + std::to_string(1700000000 + i),
                 i * 1.5,
                 double(i),
                 1e9,
                 -double(i),
                 {10, uint8_t(i >> 8), uint8_t(i), 1},
                 uint32_t(i * 3),
                 BigPayload(block, i)};
    if (auto err = store.Write(ModelWithMeta(EncodeMeta(f)))) return 1;
  }
  expected["big"] = {{"rows", kBigRows}, {"payload_bytes", kBigPayload}, {"seed", kSeed}};

  (void)store.Close();  // flushes: one file per device
  if (store.FilesWritten() != 2) {
    std::fprintf(stderr, "expected 2 files, the store wrote %llu\n",
                 static_cast<unsigned long long>(store.FilesWritten()));
    return 1;
  }
  try {
    expected["mix"]["file"] = OnlyFile(out / "store" / "mix");
    expected["big"]["file"] = OnlyFile(out / "store" / "big");
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }

  // The mixed rows again, uncompressed, a few values per page and row group.
  const fs::path small = out / "mix-small-pages.parquet";
  const int fd = ::open(small.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  torvane::outputs::parquet::WriterOptions tiny;
  tiny.codec = torvane::outputs::parquet::Codec::kUncompressed;
  tiny.page_bytes = 16;
  tiny.row_group_bytes = 120;
  if (fd < 0 || torvane::outputs::pbstore::WritePktFile(fd, mix_records, tiny) || ::close(fd) != 0) {
    std::fprintf(stderr, "cannot write %s\n", small.c_str());
    return 1;
  }
  expected["mix-small-pages"] = {{"rows", mix_rows}, {"file", small.string()}, {"min_row_groups", 3}};

  std::ofstream(out / "expected.json") << expected.dump(2) << "\n";
  return 0;
}
