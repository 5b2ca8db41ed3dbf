// AuditQuery over 1,000,000 stored audit records: one day of one root,
// through the handler (session, filter, platform call, names) and through the
// host's store alone. The records span 50 days and two roots, so one day of
// one root matches 10,000 of them; the index on service, root and time keeps
// the page and the total to that day's range instead of a scan.
//
// The store is a file in a temporary folder, as the host keeps it.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "controller/api/grpc/audit.hpp"
#include "controller/api/grpc/account.hpp"
#include "host/identity/attach.hpp"
#include "controller/server/master_identity.hpp"

namespace {

constexpr int64_t kRecords = 1000000;
constexpr int64_t kDays = 50;
constexpr int64_t kDayMs = 86400000;

struct World {
  std::filesystem::path dir;
  std::shared_ptr<host::StandInPlatform> platform;
  std::shared_ptr<host::identity::IdentityService> iam;
  std::shared_ptr<torvane::server::MasterIdentity> identity;
  std::unique_ptr<torvane::grpcapi::AuditHandlers> handlers;
  std::string token;
  int64_t end = 0;  // the newest record's time

  World() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "audit-bench-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto seed = host::ParseSeed(
        "networks:\n  - {id: r1, name: One, default: true}\n  - {id: r2, name: Two}\n"
        "admin: {username: admin, email: admin@example.org, password: Bench-pw-1}\n");
    host::PlatformOptions po;
    po.docdb_path = (dir / "torvane.db").string();
    po.log_sink = std::make_shared<host::LogSink>();
    po.log_sink->SetEcho(false);
    platform = *host::StandInPlatform::Create(*seed, po);
    host::identity::IdentityOptions io;
    io.data_dir = dir.string();
    io.password_cost = host::identity::PasswordCost::Minimum();
    iam = *host::identity::AttachIdentity(*platform, io);
    auto init = iam->AuthFlowInit({quor::DeviceInfo{}, "", std::chrono::hours(1), std::chrono::hours(2), false, "username_password", "admin", std::nullopt, ""});
    token = iam->AuthFlowVerify({init->FlowToken, "Bench-pw-1", "", "", "", "", "", ""})->Step.Tokens->AccessToken;

    torvane::server::MasterIdentityDeps deps;
    deps.Iam = iam;
    deps.Quorc = platform;
    identity = std::make_shared<torvane::server::MasterIdentity>(deps);
    handlers = std::make_unique<torvane::grpcapi::AuditHandlers>(torvane::grpcapi::AuditDeps{
        torvane::grpcapi::identitySessionSource(identity, [] { return false; }), platform,
        torvane::grpcapi::identityAccountLister(identity)});

    // Evenly spread over the days and the two roots, written in batches.
    end = quor::Time::Now().ToUnixMilli();
    const int64_t step = kDays * kDayMs / kRecords;
    std::vector<quor::AuditRecord> batch;
    for (int64_t i = 0; i < kRecords; ++i) {
      quor::AuditRecord r;
      r.Service = "torvane";
      r.RootID = i % 2 ? "r2" : "r1";
      auto& e = r.Event;
      e.Time_ = quor::Time::UnixMilli(end - (kRecords - 1 - i) * step);
      e.SubjectType = "account";
      e.SubjectID = "subject-" + std::to_string(i % 97);
      e.EventType = "torvane.identity";
      e.Operation = 27001 + i % 9;
      e.Result = i % 13 ? "success" : "failed";
      e.RiskLevel = i % 13 ? "info" : "low";
      e.ObjectType = "torvane.account";
      e.ObjectID = e.SubjectID;
      e.Tags["Role"] = "user";
      batch.push_back(std::move(r));
      if (batch.size() == 50000) {
        if (platform->audit_store().Append(batch)) std::abort();
        batch.clear();
      }
    }
  }
  ~World() {
    handlers.reset();
    identity.reset();
    iam.reset();
    platform.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }

  ::master::AuditQueryRequest OneDay() const {
    ::master::AuditQueryRequest q;
    q.set_start_time(end - 10 * kDayMs);
    q.set_end_time(end - 9 * kDayMs);
    return q;
  }
};

World& TheWorld() {
  static World w;
  return w;
}

void BM_AuditQueryOneDay(benchmark::State& state) {
  World& w = TheWorld();
  const auto q = w.OneDay();
  const torvane::grpcapi::CallContext ctx{true, {w.token}, ""};
  int64_t total = 0;
  for (auto _ : state) {
    ::master::AuditRows rows;
    if (quor::Err e = w.handlers->AuditQuery(ctx, q, rows)) {
      state.SkipWithError(e.Text().c_str());
      break;
    }
    total = rows.total();
    benchmark::DoNotOptimize(rows);
  }
  state.counters["matches"] = static_cast<double>(total);
  state.counters["stored"] = static_cast<double>(kRecords);
}
BENCHMARK(BM_AuditQueryOneDay)->Unit(benchmark::kMillisecond);

void BM_AuditStoreListOneDay(benchmark::State& state) {
  World& w = TheWorld();
  quor::AuditFilter f = torvane::grpcapi::auditFilter(w.OneDay(), "r1");
  for (auto _ : state) {
    auto page = w.platform->audit_store().List({0, 20}, f);
    if (!page) {
      state.SkipWithError(page.error().Text().c_str());
      break;
    }
    benchmark::DoNotOptimize(page);
  }
}
BENCHMARK(BM_AuditStoreListOneDay)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
