// The Parquet file store output kind ("pbstore"): its settings. The writer
// itself (row queue, flush task, Parquet files) is not built yet; until it
// is, Connect and Write say so instead of pretending to store rows.
#pragma once

#include <cstdint>
#include <string>

#include "controller/outputs/output.hpp"

namespace torvane::outputs::pbstore {

class PBStore final : public RealtimeOutput {
 public:
  std::string Dir;       // "dir": base directory, required
  int64_t Interval = 0;  // "interval": seconds between flushes; 60 when below 1
  int64_t QueueLen = 0;  // "queue_len": queue capacity; 10000 when below 1

  quor::Err Close() override;
  quor::Err Connect() override;
  quor::Err Write(const RealtimeModel& model) override;
  quor::Err Configure(const SettingsSection& settings) override;
};

}  // namespace torvane::outputs::pbstore
