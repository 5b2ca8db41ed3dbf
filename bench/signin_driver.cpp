// Password sign-in under load at the host's real hashing cost (Argon2id,
// 64 MiB, 2 passes): raw verifications per second on the same threads as the
// baseline, sign-ins per second through the identity service at 6 and 12
// concurrent callers, and the process's peak memory after a burst of many
// more concurrent callers than hashing slots, against the configured bound.
//
//   bench/signin_driver [seconds per measurement, default 3] [burst callers, default 96]
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "host/docdb_sqlite.hpp"
#include "host/identity/password.hpp"
#include "host/identity/service.hpp"

namespace {

using Clock = std::chrono::steady_clock;
constexpr const char* kPassword = "bench-Admin-pw-1";

long VmHwmKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// Runs `op` on `threads` threads for `seconds`; operations per second (failures counted apart).
template <class Op>
double PerSecond(int threads, double seconds, Op op, std::atomic<long>* failures) {
  std::atomic<long> done{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> pool;
  auto start = Clock::now();
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&, i] {
      while (!stop.load()) {
        if (op(i)) ++done;
        else ++*failures;
      }
    });
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& t : pool) t.join();
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  return static_cast<double>(done.load()) / elapsed;
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 3.0;
  int burst = argc > 2 ? std::atoi(argv[2]) : 96;
  std::string tmpl = "/tmp/signin-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl.data());

  host::identity::IdentityOptions o;
  o.data_dir = dir;
  o.flows_per_source = 1000000;  // one process stands for many clients here
  auto db = host::SqliteDocDB::Open(":memory:", "iam");
  auto svc = host::identity::IdentityService::Create(*db, o);
  if (!svc) {
    std::fprintf(stderr, "identity: %s\n", svc.error().Text().c_str());
    return 1;
  }
  // One account per caller: many sign-ins of one account at once would push out each other's flows.
  for (int i = 0; i < 12; ++i)
    if (!(*svc)->AccountCreate({"bench-" + std::to_string(i), "", kPassword, "", "", true, std::nullopt, "", true}))
      return 1;
  const long base_kib = VmHwmKiB();
  std::printf("cores %u, hashing slots %zu, hash memory bound %zu MiB (%zu MiB per hash), baseline VmHWM %ld MiB\n",
              std::thread::hardware_concurrency(), (*svc)->hash_slots(), o.hash_memory >> 20,
              o.password_cost.mem >> 20, base_kib >> 10);

  // Peak memory first, while the high-water mark still shows only this.
  {
    std::atomic<long> ok{0}, busy{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < burst; ++i)
      callers.emplace_back([&] {
        // An unknown name costs the same hash and leaves the administrator's back-off alone.
        auto init =
            (*svc)->AuthFlowInit({{}, "", {}, {}, false, quor::CredentialUsernamePassword, "nobody", std::nullopt, ""});
        if (!init) return;
        auto r = (*svc)->AuthFlowVerify({init->FlowToken, "wrong password", "", "", "", "", "", ""});
        if (!r && r.error().Text().find("shared.system.unavailable") != std::string::npos) ++busy;
        else ++ok;
      });
    for (auto& t : callers) t.join();
    const long peak = VmHwmKiB();
    std::printf("burst of %d concurrent wrong passwords: %ld checked, %ld answered unavailable; VmHWM %ld MiB "
                "(%ld MiB above the baseline; bound %zu MiB)\n",
                burst, ok.load(), busy.load(), peak >> 10, (peak - base_kib) >> 10,
                (*svc)->hash_slots() * (o.password_cost.mem >> 20));
  }

  host::identity::PasswordHasher hasher(o.password_cost);
  const std::string hash = *hasher.Hash(kPassword);
  for (int threads : {6, 12}) {
    std::atomic<long> failures{0};
    double raw = PerSecond(threads, seconds, [&](int) { return hasher.Verify(hash, kPassword); }, &failures);
    double signins = PerSecond(
        threads, seconds,
        [&](int caller) {
          auto init = (*svc)->AuthFlowInit({{}, "", {}, {}, false, quor::CredentialUsernamePassword, "bench-" + std::to_string(caller), std::nullopt, ""});
          if (!init) return false;
          auto r = (*svc)->AuthFlowVerify({init->FlowToken, kPassword, "", "", "", "", "", ""});
          return r.ok() && r->Step.Tokens.has_value();
        },
        &failures);
    std::printf("%2d threads: raw verifications %.1f/s, sign-ins %.1f/s, ratio %.2f, failed or refused %ld\n", threads,
                raw, signins, raw > 0 ? signins / raw : 0.0, failures.load());
  }
  // The raw runs hash without the gate, so this mark shows what the gate saves.
  std::printf("VmHWM after the ungated raw runs: %ld MiB\n", VmHwmKiB() >> 10);
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
