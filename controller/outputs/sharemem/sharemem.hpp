// The System V shared-memory ring output kind ("sharemem"): its settings.
// The ring writer itself is not built yet; until it is, Connect and Write
// say so instead of pretending to write slots.
#pragma once

#include <cstdint>

#include "controller/outputs/output.hpp"

namespace torvane::outputs::sharemem {

class ShareMem final : public RealtimeOutput {
 public:
  int64_t ShareKey = 0;    // "share_key": System V IPC key
  int64_t MemorySize = 0;  // "memory_size": bytes of the data area
  int64_t SlotSize = 0;    // "slot_size": bytes between slot starts; 20 MiB when below 1

  quor::Err Close() override;
  quor::Err Connect() override;
  quor::Err Write(const RealtimeModel& model) override;
  quor::Err Configure(const SettingsSection& settings) override;
};

}  // namespace torvane::outputs::sharemem
