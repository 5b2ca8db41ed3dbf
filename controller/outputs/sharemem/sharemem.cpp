#include "controller/outputs/sharemem/sharemem.hpp"

namespace torvane::outputs::sharemem {

quor::Err ShareMem::Close() { return nullptr; }

quor::Err ShareMem::Connect() { return quor::MakeError("[sharemem] the shared-memory writer is not part of this build"); }

quor::Err ShareMem::Write(const RealtimeModel&) {
  return quor::MakeError("[sharemem] the shared-memory writer is not part of this build");
}

quor::Err ShareMem::Configure(const SettingsSection& s) {
  for (auto [key, field] : {std::pair{"share_key", &ShareKey}, std::pair{"memory_size", &MemorySize},
                            std::pair{"slot_size", &SlotSize}}) {
    auto v = s.Int(key);
    if (!v) return v.error();
    if (*v) *field = **v;
  }
  return nullptr;
}

}  // namespace torvane::outputs::sharemem
