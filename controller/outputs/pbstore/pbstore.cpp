#include "controller/outputs/pbstore/pbstore.hpp"

namespace torvane::outputs::pbstore {

quor::Err PBStore::Close() { return nullptr; }

quor::Err PBStore::Connect() { return quor::MakeError("[pbstore] the Parquet writer is not part of this build"); }

quor::Err PBStore::Write(const RealtimeModel&) {
  return quor::MakeError("[pbstore] the Parquet writer is not part of this build");
}

quor::Err PBStore::Configure(const SettingsSection& s) {
  auto dir = s.Text("dir");
  if (!dir) return dir.error();
  if (*dir) Dir = **dir;
  auto interval = s.Int("interval");
  if (!interval) return interval.error();
  if (*interval) Interval = **interval;
  auto queue = s.Int("queue_len");
  if (!queue) return queue.error();
  if (*queue) QueueLen = **queue;
  return nullptr;
}

}  // namespace torvane::outputs::pbstore
