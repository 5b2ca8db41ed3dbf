// Builds meta records for the store's tests, the independent-reader fixture
// and the benchmarks: the producer side of the record that parseMeta reads.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "controller/outputs/model.hpp"

namespace torvane::outputs::pbstore::testmeta {

struct MetaFields {
  std::string prefix;
  double bps = 0, pps = 0, bw = 0, maxinpps = 0;
  std::array<uint8_t, 4> ip{};
  uint32_t count = 0;
  std::vector<uint8_t> payload;
};

inline void PutLE(std::vector<uint8_t>& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

inline std::vector<uint8_t> EncodeMeta(const MetaFields& f) {
  std::vector<uint8_t> m;
  m.reserve(2 + f.prefix.size() + 40 + f.payload.size());
  PutLE(m, f.prefix.size(), 2);
  m.insert(m.end(), f.prefix.begin(), f.prefix.end());
  for (double d : {f.bps, f.pps, f.bw, f.maxinpps}) {
    uint64_t u;
    std::memcpy(&u, &d, 8);
    PutLE(m, u, 8);
  }
  m.insert(m.end(), f.ip.begin(), f.ip.end());
  PutLE(m, f.count, 4);
  m.insert(m.end(), f.payload.begin(), f.payload.end());
  return m;
}

// A realtime model whose metric carries `meta` in its field "meta".
inline RealtimeModel ModelWithMeta(std::vector<uint8_t> meta) {
  auto metric = std::make_shared<Metric>();
  metric->Name = "traffic";
  metric->Fields["meta"] = std::move(meta);
  RealtimeModel m;
  m.Model_ = metric;
  m.FieldName = "meta";
  return m;
}

}  // namespace torvane::outputs::pbstore::testmeta
