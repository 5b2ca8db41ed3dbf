#include "controller/service_controller.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "controller/config/config.hpp"
#include "controller/server/master.hpp"
#include "tests/kit/fake_seams.hpp"
#include "tests/kit/stand_in.hpp"

namespace torvane::controller {
namespace {

using testkit::FakeSeams;

// The order is the way up: Bring walks a new controller through Init and then Start, and Probe
// maps a live controller back onto these values.
enum class State { New, Initialised, Started };

// The table compares two results of this function with EXPECT_EQ, which compares const char
// pointers by address, so each state has to keep its one literal here.
const char* Name(State s) {
  switch (s) {
    case State::New: return "New";
    case State::Initialised: return "Initialised";
    case State::Started: return "Started";
  }
  return "?";
}

// The state as the platform can see it: the metrics guards tell all three apart.
State Probe(ServiceController& c) {
  // A started controller answers this target, so an error here can only come from a state guard.
  auto r = c.GetMetrics({"net", ""}, "24h");
  if (r.ok()) return State::Started;
  // Anything but the not-started text counts as New, so rewording that guard would make
  // initialised controllers look new in every row that probes them.
  return r.error().Text() == "serviceController is not started" ? State::Initialised : State::New;
}

// One controller with its own platform and seams, so no row sees another's calls or injected
// failures. The order of the members matters: platform is taken from kit and ctrl is built from
// seams. Destruction runs the other way, so the controller goes first, while what it was given
// still exists.
struct Fixture {
  testkit::StandIn kit;
  std::shared_ptr<host::StandInPlatform> platform = kit.platform;
  std::shared_ptr<FakeSeams> seams = std::make_shared<FakeSeams>();
  std::unique_ptr<ServiceController> ctrl = std::make_unique<ServiceController>(seams->Make());

  // An Err is true when it holds an error, so ASSERT_FALSE means the call succeeded. A failing
  // ASSERT leaves only this function: the failure is recorded, but the calling test carries on
  // with the controller in an earlier state.
  void Bring(State s) {
    if (s == State::New) return;
    ASSERT_FALSE(ctrl->Init(platform));
    if (s == State::Started) {
      ASSERT_FALSE(ctrl->Start(""));
    }
  }
  // Without a Master this is false, so a check may ask it in any state, also after Finish.
  bool LoopRunning() {
    auto m = ctrl->CurrentMaster();
    return m && m->MirrorLoopRunning();
  }
};

// One transition of the state table. The steps are functions taking a Fixture because the rows are
// built first, and the loop makes each row's Fixture later.
struct Row {
  const char* name;
  State from;
  std::function<void(Fixture&)> before;  // optional arrangement after reaching `from`
  std::function<quor::Err(Fixture&)> op;
  const char* error;  // exact text; "" for success
  State to;
  std::function<void(Fixture&)> after;  // optional checks of effects
};

// Shared by the three node message rows, so only the state differs between them and a differing
// error comes from the guard.
quor::Err NodeMessage(Fixture& f) { return f.ctrl->HandleMessageFromNode("node1", "report_event_points", "[]"); }
// The error is read on success too; the started row relies on it then being an empty Err.
quor::Err Metrics(Fixture& f) { return f.ctrl->GetMetrics({"net", ""}, "1h").error(); }
quor::Err Template(Fixture& f) { return f.ctrl->GetMetricsTemplate({"net", ""}).error(); }

TEST(LifeCycle, EveryRowOfTheStateTable) {
  const char* kNotInit = "serviceController is not initialized";
  // Probe compares against this same text, so the two have to change together.
  const char* kNotStarted = "serviceController is not started";
  std::vector<Row> rows = {
      {"Init succeeds", State::New, nullptr, [](Fixture& f) { return f.ctrl->Init(f.platform); }, "",
       State::Initialised,
       [](Fixture& f) {
         EXPECT_TRUE(f.kit.log->Has("INFO Init Torvane controller successfully"));
         EXPECT_NE(f.ctrl->CurrentMaster(), nullptr);
       }},
      {"Init fails at the logger", State::New, [](Fixture& f) { f.platform->SetFailure("InitLogger", quor::MakeError("no logger")); },
       [](Fixture& f) { return f.ctrl->Init(f.platform); }, "init logger failed: no logger", State::New, nullptr},
      {"Init fails at the document database", State::New,
       [](Fixture& f) { f.platform->SetFailure("InitDocDB", quor::MakeError("docdb down")); },
       [](Fixture& f) { return f.ctrl->Init(f.platform); }, "init manager config err: init docdb err: docdb down",
       State::New, nullptr},
      {"Init fails at the time-series database", State::New,
       [](Fixture& f) { f.platform->SetFailure("InitTSDB", quor::MakeError("tsdb down")); },
       [](Fixture& f) { return f.ctrl->Init(f.platform); }, "init manager config err: init tsdb err: tsdb down",
       State::New, nullptr},
      {"Init fails at the Master", State::New, [](Fixture& f) { f.platform->SetFailure("GetIAM", quor::MakeError("iam down")); },
       [](Fixture& f) { return f.ctrl->Init(f.platform); }, "init master error: get iam instance failed: iam down",
       State::New, nullptr},
      {"Init when initialised", State::Initialised, nullptr, [](Fixture& f) { return f.ctrl->Init(f.platform); },
       "serviceController is already initialized", State::Initialised, nullptr},
      {"Init when started", State::Started, nullptr, [](Fixture& f) { return f.ctrl->Init(f.platform); },
       "serviceController is already initialized", State::Started, nullptr},
      {"Start when new", State::New, nullptr, [](Fixture& f) { return f.ctrl->Start(""); }, kNotInit, State::New,
       nullptr},
      {"Start succeeds", State::Initialised, nullptr,
       [](Fixture& f) { return f.ctrl->Start("api: {grpc: {addr: '127.0.0.1:9100'}}"); }, "", State::Started,
       [](Fixture& f) {
         EXPECT_EQ(f.seams->servers.load(), 1);
         EXPECT_EQ(f.seams->server_addrs, std::vector<std::string>{"127.0.0.1:9100"});
         // GrpcAddr takes no controller: its value outlives a row's Fixture, so it is checked only
         // after a Start in the same row has set it.
         EXPECT_EQ(GrpcAddr(), "127.0.0.1:9100");
         EXPECT_TRUE(f.LoopRunning());
         // This call is the trace a Master start leaves. The rows count it: 0 when the
         // configuration is refused, 1 after one Start, 2 after Stop and a second Start.
         EXPECT_EQ(f.platform->CallsOf("ListAvailableServices").size(), 1u);
         EXPECT_TRUE(f.kit.log->Has("INFO torvane server's gRPC server started successfully"));
         EXPECT_TRUE(f.seams->WebCalls().empty());  // no static path yet
       }},
      {"Start fails at the configuration", State::Initialised, nullptr,
       [](Fixture& f) { return f.ctrl->Start("alert_response: {history_retention: 7d}"); },
       R"(alert_response.history_retention: time: unknown unit "d" in duration "7d")", State::Initialised,
       [](Fixture& f) {
         // A refused configuration must stop Start before it has effects: no server address is
         // requested, no loop runs and no services are listed.
         EXPECT_EQ(f.seams->server_addrs.size(), 0u);
         EXPECT_FALSE(f.LoopRunning());
         EXPECT_EQ(f.platform->CallsOf("ListAvailableServices").size(), 0u);
       }},
      {"Start fails at the gRPC server", State::Initialised,
       [](Fixture& f) { f.seams->listen_error = "listen tcp 127.0.0.1:9069: bind: address already in use"; },
       [](Fixture& f) { return f.ctrl->Start(""); }, "listen tcp 127.0.0.1:9069: bind: address already in use",
       State::Initialised,
       [](Fixture& f) {
         // A failed listen must leave no loop behind. The state is back at Initialised, so a
         // further Start is a real attempt and not ignored as a repeat.
         EXPECT_FALSE(f.LoopRunning());
         EXPECT_EQ(GrpcAddr(), "localhost:9069");  // kept even though it failed
       }},
      {"Start fails at the web handler", State::Initialised,
       [](Fixture& f) {
         // The path has to be registered before Start; otherwise Start builds no web handler and
         // web_error is never met. The call succeeds here because nothing is built until Start.
         ASSERT_TRUE(f.ctrl->StaticResource()->WebHandler("/srv/static").ok());
         f.seams->web_error = "bad address";
       },
       [](Fixture& f) { return f.ctrl->Start(""); }, "build web handler failed: bad address", State::Started,
       [](Fixture& f) {
         // The only failing row whose state moves on. The gRPC server is already up when the web
         // build fails, so the controller counts as started although Start returns an error, and
         // only the loop is down.
         EXPECT_FALSE(f.LoopRunning());
         EXPECT_EQ(f.seams->servers.load(), 1);
         EXPECT_EQ(f.seams->finished.load(), 0);  // the gRPC server keeps serving
         // A later Start does nothing: the loop stays stopped.
         EXPECT_FALSE(f.ctrl->Start(""));
         EXPECT_FALSE(f.LoopRunning());
       }},
      {"Start when started", State::Started, nullptr, [](Fixture& f) { return f.ctrl->Start("bad: [yaml"); }, "",
       State::Started,
       [](Fixture& f) {
         // The text passed to this second Start is broken YAML, yet no error comes back, so a
         // repeated Start returns before parsing. The unchanged counts show that nothing ran
         // twice.
         EXPECT_EQ(f.seams->servers.load(), 1);
         EXPECT_EQ(f.platform->CallsOf("ListAvailableServices").size(), 1u);
       }},
      {"Stop when started", State::Started, nullptr, [](Fixture& f) { return f.ctrl->Stop(); }, "",
       State::Initialised,
       [](Fixture& f) {
         EXPECT_EQ(f.seams->finished.load(), 1);
         EXPECT_TRUE(f.LoopRunning());  // the reconcile loop keeps running
         // Start again: a new server, and the Master started again.
         EXPECT_FALSE(f.ctrl->Start(""));
         // The counter holds servers ever made and does not fall on Stop: one from Bring and one
         // from this Start give 2.
         EXPECT_EQ(f.seams->servers.load(), 2);
         EXPECT_EQ(f.platform->CallsOf("ListAvailableServices").size(), 2u);
       }},
      {"Stop when new", State::New, nullptr, [](Fixture& f) { return f.ctrl->Stop(); }, "", State::New, nullptr},
      {"Stop when initialised", State::Initialised, nullptr, [](Fixture& f) { return f.ctrl->Stop(); }, "",
       State::Initialised, [](Fixture& f) { EXPECT_EQ(f.seams->finished.load(), 0); }},
      {"Finish when started", State::Started, nullptr,
       [](Fixture& f) {
         // Finish returns nothing, so an empty Err is returned to fit the type of op.
         f.ctrl->Finish();
         return quor::Err();
       },
       "", State::New,
       [](Fixture& f) {
         // Finish alone also ends the gRPC server; no Stop is needed before it.
         EXPECT_EQ(f.seams->finished.load(), 1);
         EXPECT_EQ(f.ctrl->CurrentMaster(), nullptr);
       }},
      {"Finish when initialised", State::Initialised, nullptr,
       [](Fixture& f) {
         // Finish makes the controller drop its Master, so this pointer is taken first. It keeps
         // the object alive to be asked whether its loop has ended.
         auto m = f.ctrl->CurrentMaster();
         f.ctrl->Finish();
         EXPECT_FALSE(m->MirrorLoopRunning());
         return quor::Err();
       },
       "", State::New, nullptr},
      {"Finish when new", State::New, nullptr,
       [](Fixture& f) {
         f.ctrl->Finish();
         return quor::Err();
       },
       "", State::New, nullptr},
      {"Init after Finish creates a new Master", State::Started,
       [](Fixture& f) { f.ctrl->Finish(); },
       [](Fixture& f) { return f.ctrl->Init(f.platform); }, "", State::Initialised,
       [](Fixture& f) { EXPECT_EQ(f.platform->CallsOf("GetIAM").size(), 2u); }},
      {"node message when new", State::New, nullptr, NodeMessage, kNotInit, State::New, nullptr},
      {"node message when initialised", State::Initialised, nullptr, NodeMessage, kNotStarted, State::Initialised,
       nullptr},
      {"node message when started", State::Started, nullptr, NodeMessage, "", State::Started, nullptr},
      {"metrics when new", State::New, nullptr, Metrics, kNotInit, State::New, nullptr},
      {"metrics when initialised", State::Initialised, nullptr, Metrics, kNotStarted, State::Initialised, nullptr},
      {"metrics when started", State::Started, nullptr, Metrics, "", State::Started, nullptr},
      {"template when new", State::New, nullptr, Template, kNotInit, State::New, nullptr},
      {"template when initialised", State::Initialised, nullptr, Template, kNotStarted, State::Initialised, nullptr},
      {"template when started", State::Started, nullptr, Template, "", State::Started, nullptr},
  };
  // These operations have no state guard, so one row per state is added, expecting success and an
  // unchanged state.
  for (State s : {State::New, State::Initialised, State::Started}) {
    rows.push_back({"OnDataDemand and config operations", s, nullptr,
                    [](Fixture& f) -> quor::Err {
                      // The first call to return an error ends the chain, and its text then fails
                      // the row's comparison.
                      if (auto e = f.ctrl->OnDataDemand({{"item", {"n1"}, {}}})) return e;
                      if (auto e = f.ctrl->AddConfigOps(quor::ServiceScope::kNode, "n1", {"x"})) return e;
                      if (auto e = f.ctrl->UpdateConfigOp(quor::ServiceScope::kNode, "n1", "1", "x")) return e;
                      return f.ctrl->DeleteConfigOps(quor::ServiceScope::kNode, "n1", {"1"});
                    },
                    "", s, nullptr});
  }
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + " (from " + Name(row.from) + ")");
    // The rows check absolute counts, such as one server or two GetIAM calls, which hold only
    // because the counters start afresh for each row.
    Fixture f;
    f.Bring(row.from);
    if (row.before) row.before(f);
    quor::Err err = row.op(f);
    EXPECT_EQ(err.Text(), row.error);
    EXPECT_EQ(Name(Probe(*f.ctrl)), Name(row.to));
    // Runs after the state check, so it may move the state itself, as the Stop row does when it
    // starts the controller again.
    if (row.after) row.after(f);
    // Also reached in state New, for instance after a failed Init; the table's own row shows that
    // Finish is accepted there.
    f.ctrl->Finish();
  }
}

TEST(LifeCycle, MetricsAndTemplateForTargets) {
  Fixture f;
  f.Bring(State::Started);
  // The window is not a duration and is still accepted: the answer for this target does not depend
  // on it.
  auto net = f.ctrl->GetMetrics({"net", ""}, "anything");
  ASSERT_TRUE(net.ok());
  EXPECT_EQ(*net, (quor::MetricValues{{"scan_failed", 0}, {"tamper_events", 0}}));
  auto node = f.ctrl->GetMetrics({"net", "node"}, "24h");
  ASSERT_TRUE(node.ok());
  // A target without metrics is not an error: the values are empty here, and the template for the
  // same target below is null.
  EXPECT_TRUE(node->empty());
  auto tpl = f.ctrl->GetMetricsTemplate({"", ""});
  ASSERT_TRUE(tpl.ok());
  ASSERT_NE(*tpl, nullptr);
  EXPECT_EQ((*tpl)->DefaultWindow, "24h");
  auto none = f.ctrl->GetMetricsTemplate({"net", "node"});
  ASSERT_TRUE(none.ok());
  // Success and a null pointer at once, so a caller has to test the result first and then the
  // pointer.
  EXPECT_EQ(*none, nullptr);
}

// Calls the handler directly, with no server or socket in between. Callers pass a double
// dereference, first of the Result and then of the shared pointer in it.
quor::HttpResponse Get(quor::HttpHandler& h) {
  quor::HttpRequest req;
  req.method = "GET";
  req.path = "/manager/";
  quor::HttpResponse resp;
  h.ServeHTTP(req, resp);
  return resp;
}

// Follows one handler, obtained before Start, through the controller's life. The caller keeps the
// same object throughout, so the change from 503 to real answers has to happen behind it.
TEST(WebHandler, AnswersStartingUntilBuiltThenStaysBound) {
  Fixture f;
  ASSERT_FALSE(f.ctrl->Init(f.platform));
  auto h = f.ctrl->StaticResource()->WebHandler("/srv/www");
  ASSERT_TRUE(h.ok());
  auto resp = Get(**h);
  EXPECT_EQ(resp.status, 503);
  EXPECT_EQ(resp.body, "torvane controller is starting\n");
  EXPECT_EQ(resp.Header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(resp.Header("X-Content-Type-Options"), "nosniff");

  ASSERT_FALSE(f.ctrl->Start("api: {grpc: {addr: 'first:1'}}"));
  resp = Get(**h);
  EXPECT_EQ(resp.status, 200);
  // The fake puts the static path and gRPC address it was built with into the body, so the text
  // shows which build is answering.
  EXPECT_EQ(resp.body, "web /srv/www first:1");
  ASSERT_EQ(f.seams->WebCalls().size(), 1u);
  EXPECT_TRUE(f.seams->WebCalls()[0].has_apple);

  // Stop, Finish, a new Init and a Start on another address keep the first handler.
  ASSERT_FALSE(f.ctrl->Stop());
  EXPECT_EQ(Get(**h).body, "web /srv/www first:1");
  f.ctrl->Finish();
  ASSERT_FALSE(f.ctrl->Init(f.platform));
  // A rebuilt handler would answer with second:2, so the old body below proves that the first
  // build is kept even across Finish and a new Init.
  ASSERT_FALSE(f.ctrl->Start("api: {grpc: {addr: 'second:2'}}"));
  // The new path is accepted but has no effect, since a web handler is already built.
  auto again = f.ctrl->StaticResource()->WebHandler("/other");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(Get(**again).body, "web /srv/www first:1");
  EXPECT_EQ(f.seams->WebCalls().size(), 1u);
  f.ctrl->Finish();
}

TEST(WebHandler, StartWithoutPathBuildsNoneUntilAPathArrives) {
  Fixture f;
  f.Bring(State::Started);
  EXPECT_TRUE(f.seams->WebCalls().empty());
  // An empty path while started still builds, with the empty path.
  auto h = f.ctrl->StaticResource()->WebHandler("");
  ASSERT_TRUE(h.ok());
  // The build happens inside the WebHandler call, since the controller is started: the count is 1
  // before any request is sent.
  ASSERT_EQ(f.seams->WebCalls().size(), 1u);
  EXPECT_EQ(f.seams->WebCalls()[0].path, "");
  EXPECT_EQ(Get(**h).status, 200);
  f.ctrl->Finish();
}

// Counterpart of the test above, with the calls in the other order. An empty path given before
// Start counts as no path when Start looks for one, so the handler keeps answering 503.
TEST(WebHandler, EmptyPathBeforeStartBuildsNothingAtStart) {
  Fixture f;
  ASSERT_FALSE(f.ctrl->Init(f.platform));
  auto h = f.ctrl->StaticResource()->WebHandler("");
  ASSERT_TRUE(h.ok());
  ASSERT_FALSE(f.ctrl->Start(""));
  EXPECT_TRUE(f.seams->WebCalls().empty());
  EXPECT_EQ(Get(**h).status, 503);
  f.ctrl->Finish();
}

// A failed build in WebHandler is only reported: the loop goes on, unlike after a failed web build
// inside Start.
TEST(WebHandler, FailedBuildReturnsTheErrorAndLeavesTheLoop) {
  Fixture f;
  f.Bring(State::Started);
  f.seams->web_error = "dial failed";
  auto h = f.ctrl->StaticResource()->WebHandler("/srv");
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().Text(), "dial failed");
  EXPECT_TRUE(f.LoopRunning());
  // With the injected error gone, the same call succeeds, so a failed attempt is not remembered
  // and can be repeated.
  f.seams->web_error.clear();
  auto ok = f.ctrl->StaticResource()->WebHandler("/srv");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(Get(**ok).status, 200);
  f.ctrl->Finish();
}

TEST(WebHandler, OutlivesTheControllerObject) {
  auto seams = std::make_shared<FakeSeams>();
  // Declared outside the block so that the handler survives the controller, which is destroyed at
  // the closing brace.
  std::shared_ptr<quor::HttpHandler> h;
  {
    ServiceController ctrl(seams->Make());
    auto r = ctrl.StaticResource()->WebHandler("/x");
    ASSERT_TRUE(r.ok());
    h = *r;
  }
  // The handler still answers as not yet built, because it does not depend on the controller
  // object being alive.
  EXPECT_EQ(Get(*h).status, 503);
}

// Nothing here needs Init, so empty Seams are enough.
TEST(StaticResource, VersionCatalogAndCommands) {
  ServiceController ctrl(Seams{});
  auto sr = ctrl.StaticResource();
  EXPECT_NE(sr, ctrl.StaticResource());  // a new one on every call
  auto v = sr->GetVersion();
  EXPECT_EQ(v.ToString(), "v27.3.104");
  // The resource objects differ from call to call, but they share one catalogue.
  EXPECT_EQ(sr->Catalog(), ctrl.StaticResource()->Catalog());
  EXPECT_EQ(sr->Catalog()->Service, "torvane");
  auto cmds = sr->CLICommands(nullptr);
  ASSERT_EQ(cmds.size(), 1u);
  EXPECT_EQ(cmds[0].Use, "set-config");
}

}  // namespace
}  // namespace torvane::controller
