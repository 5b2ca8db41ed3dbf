// Throughput of the Version RPC through the whole server (every override,
// the pipeline with validation, error conversion and the Trace check, the
// handler) against a trivial server that answers the same method with an
// empty reply and no pipeline, both configured alike and measured in the
// same run by the same multi-threaded client. The last line prints the ratio.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/api/grpc/server.hpp"
#include "controller/api/grpc/serving.hpp"
#include "proto/master/master.grpc.pb.h"

namespace {

using torvane::grpcapi::Serving;
using torvane::grpcapi::ServerSettings;
using torvane::grpcapi::TorvaneServer;

class TrivialService final : public master::TorvaneMaster::Service {
 public:
  grpc::Status GetMasterVersion(grpc::ServerContext*, const master::Empty*, master::Version*) override {
    return grpc::Status::OK;
  }
};

struct Servers {
  std::shared_ptr<TorvaneServer> full;
  TrivialService trivialService;
  std::unique_ptr<Serving> trivial;

  Servers() {
    auto f = TorvaneServer::Init("127.0.0.1:0", nullptr, nullptr, ServerSettings{});
    if (!f.ok()) {
      std::fprintf(stderr, "cannot start the server: %s\n", f.error().Text().c_str());
      std::abort();
    }
    full = *f;
    auto t = Serving::Start("127.0.0.1:0", ServerSettings{}, &trivialService, nullptr);
    if (!t.ok()) std::abort();
    trivial = std::move(t).value();
  }
};

Servers& TheServers() {
  static Servers* s = new Servers();  // lives until exit; the servers stop with the process
  return *s;
}

// One connection per client thread, so that the client side scales alike for both.
std::unique_ptr<master::TorvaneMaster::Stub> NewStub(int port, int thread) {
  grpc::ChannelArguments args;
  args.SetInt("bench.thread", thread);  // distinct arguments: a connection of its own
  args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  auto ch = grpc::CreateCustomChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials(), args);
  return master::TorvaneMaster::NewStub(ch);
}

void Drive(benchmark::State& state, int port) {
  auto stub = NewStub(port, state.thread_index());
  master::Empty req;
  master::Version reply;
  {  // connect before timing
    grpc::ClientContext ctx;
    if (!stub->GetMasterVersion(&ctx, req, &reply).ok()) state.SkipWithError("warm-up call failed");
  }
  for (auto _ : state) {
    grpc::ClientContext ctx;
    grpc::Status s = stub->GetMasterVersion(&ctx, req, &reply);
    if (!s.ok()) {
      state.SkipWithError(s.error_message().c_str());
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_VersionFullPipeline(benchmark::State& state) { Drive(state, TheServers().full->port()); }
void BM_TrivialServer(benchmark::State& state) { Drive(state, TheServers().trivial->port()); }

// Alternating, so that a slow phase of the machine weighs on both alike.
BENCHMARK(BM_TrivialServer)->Threads(1)->UseRealTime();
BENCHMARK(BM_VersionFullPipeline)->Threads(1)->UseRealTime();
BENCHMARK(BM_TrivialServer)->Threads(8)->UseRealTime();
BENCHMARK(BM_VersionFullPipeline)->Threads(8)->UseRealTime();
BENCHMARK(BM_TrivialServer)->Threads(32)->UseRealTime();
BENCHMARK(BM_VersionFullPipeline)->Threads(32)->UseRealTime();

// Keeps the throughput of each run and prints full/trivial per thread count.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const auto& r : runs) {
      auto it = r.counters.find("items_per_second");
      if (it == r.counters.end() || r.error_occurred) continue;
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name != "mean") continue;
      std::string name = r.benchmark_name();
      bool full = name.find("Full") != std::string::npos;
      (full ? full_ : trivial_)[r.threads] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    for (const auto& [threads, t] : trivial_) {
      auto f = full_.find(threads);
      if (f == full_.end() || t <= 0) continue;
      std::printf("threads=%d trivial=%.0f/s full=%.0f/s ratio=%.3f\n", threads, t, f->second, f->second / t);
    }
  }

 private:
  std::map<int, double> full_, trivial_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  TheServers();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
