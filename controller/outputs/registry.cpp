/*
 * Maps output kind names to their creators, with one map for realtime outputs and one for ts
 * outputs under a shared mutex, and implements the metric filter and the flush of TsOutputRuntime.
 * Every registry function goes through Get, so the built-in kinds are in place before the first
 * add or lookup.
 */
#include "controller/outputs/output.hpp"
#include "controller/outputs/pbstore/pbstore.hpp"
#include "controller/outputs/sharemem/sharemem.hpp"
#include "utils/mutex.hpp"

namespace torvane::outputs {
namespace {

struct Registries {
  util::Mutex mu;
  std::map<std::string, RealtmCreator> realtime ABSL_GUARDED_BY(mu);
  std::map<std::string, TsCreator> ts ABSL_GUARDED_BY(mu);
};

// Built with the built-in kinds on first use.
Registries& Get() {
  // Never deleted, so lookups stay valid even while other static objects are being destroyed at
  // exit.
  static Registries* r = [] {
    auto* regs = new Registries;
    util::MutexLock lock(regs->mu);
    regs->realtime["pbstore"] = [] { return std::shared_ptr<RealtimeOutput>(std::make_shared<pbstore::PBStore>()); };
    regs->realtime["sharemem"] = [] { return std::shared_ptr<RealtimeOutput>(std::make_shared<sharemem::ShareMem>()); };
    return regs;
  }();
  return *r;
}

}  // namespace

void AddRealtmOutput(const std::string& name, RealtmCreator creator) {
  auto& r = Get();
  util::MutexLock lock(r.mu);
  // A name already present is replaced, built-in kinds included.
  r.realtime[name] = std::move(creator);
}

void AddTsOutput(const std::string& name, TsCreator creator) {
  auto& r = Get();
  util::MutexLock lock(r.mu);
  r.ts[name] = std::move(creator);
}

RealtmCreator FindRealtmOutput(const std::string& name) {
  auto& r = Get();
  util::MutexLock lock(r.mu);
  auto it = r.realtime.find(name);
  // Returns a copy, so the caller runs the creator after mu is released; an unknown name gives a
  // default-constructed one.
  return it == r.realtime.end() ? RealtmCreator() : it->second;
}

TsCreator FindTsOutput(const std::string& name) {
  auto& r = Get();
  util::MutexLock lock(r.mu);
  auto it = r.ts.find(name);
  return it == r.ts.end() ? TsCreator() : it->second;
}

std::vector<std::string> RealtimeOutputNames() {
  auto& r = Get();
  util::MutexLock lock(r.mu);
  std::vector<std::string> names;
  for (const auto& [k, v] : r.realtime) names.push_back(k);
  return names;
}

void TsOutputRuntime::AddMetric(Metric m) {
  // A name on this list is kept even if exceptMetrics has it too.
  if (!Config.allowdMetrics.empty() && Config.allowdMetrics.count(m.Name)) {
    buffer->AddMetric(std::move(m));
    return;
  }
  if (!Config.exceptMetrics.empty() && Config.exceptMetrics.count(m.Name)) return;
  buffer->AddMetric(std::move(m));
}

quor::Err TsOutputRuntime::Write() {
  if (buffer->Size() == 0) return nullptr;
  auto metrics = buffer->Copy();
  if (!Output) return nullptr;
  return Output->Write(metrics);
}

}  // namespace torvane::outputs
