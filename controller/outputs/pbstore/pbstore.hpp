// The Parquet file store output kind ("pbstore"). Write decodes a metric's
// meta record into a packet row and offers it to a bounded queue without
// waiting (a full queue drops the row); one write task gathers the rows and,
// every Interval seconds and at Close, writes one Parquet file per device:
// Dir/<device>/<YYYYMMDD>/part-YYYYMMDD-HHMMSS-<n>.parquet.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "controller/outputs/output.hpp"
#include "controller/outputs/pbstore/record.hpp"

namespace torvane::outputs::pbstore {

class PBStore final : public RealtimeOutput {
 public:
  std::string Dir;       // "dir": base directory, required
  int64_t Interval = 0;  // "interval": seconds between flushes; 60 when below 1
  int64_t QueueLen = 0;  // "queue_len": queue capacity; 10000 when below 1

  PBStore();
  // Stops the write task as Close does, so that it never outlives the store.
  ~PBStore() override;

  quor::Err Close() override;
  quor::Err Connect() override;
  quor::Err Write(const RealtimeModel& model) override;
  quor::Err Configure(const SettingsSection& settings) override;

  // Files written so far; the last file's number.
  uint64_t FilesWritten() const;

  // Writes the rows of one device as one file under `dir` (what a flush does
  // per device); the path of the file, or the error.
  static quor::Result<std::string> WriteParquet(const std::string& dir, const std::string& device,
                                                std::span<const PktRecord> rows, std::atomic<uint64_t>& file_n);

 private:
  struct Shared;

  std::mutex mu_;
  std::shared_ptr<Shared> shared_;  // the queue and the stop signal, from the first Connect on
  std::thread task_;                // the write task; started once in the store's life
  bool closed_ = false;
  std::shared_ptr<std::atomic<uint64_t>> file_n_;
};

}  // namespace torvane::outputs::pbstore
