// The System V shared-memory ring output kind ("sharemem"). Connect gets (or
// creates) the segment of MemorySize + 24 bytes and resets its header; Write
// copies each raw meta record to data offset `tail` and moves `tail` on by
// SlotSize, modulo MemorySize. A reader in another process polls the header:
//
//   offset 0 head (u64, the reader's) · 8 tail (u64) · 16 size (u64) · 24 data
//
// The words are native-endian; `tail` is stored with release order after the
// record's bytes, so a reader that loads it with acquire order sees them.
#pragma once

#include <cstdint>
#include <mutex>

#include "controller/outputs/output.hpp"

namespace torvane::outputs::sharemem {

inline constexpr size_t kHeaderBytes = 24;

class ShareMem final : public RealtimeOutput {
 public:
  int64_t ShareKey = 0;    // "share_key": System V IPC key
  int64_t MemorySize = 0;  // "memory_size": bytes of the data area
  int64_t SlotSize = 0;    // "slot_size": bytes between slot starts; 20 MiB when below 1

  ~ShareMem() override;  // detaches; the segment itself stays

  quor::Err Close() override;
  quor::Err Connect() override;
  quor::Err Write(const RealtimeModel& model) override;
  quor::Err Configure(const SettingsSection& settings) override;

 private:
  quor::Err write(const Metric& metric);

  std::mutex mu_;
  uint8_t* shm_ = nullptr;  // the attached segment
  size_t shm_len_ = 0;      // its length as the system reports it
  uint64_t size_ = 0;       // the header's `size` and `tail`, kept here so that
  uint64_t tail_ = 0;       // a reader writing the header cannot steer a write
  uint64_t slot_ = 0;
};

}  // namespace torvane::outputs::sharemem
