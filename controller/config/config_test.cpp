#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include "controller/config/config.hpp"
#include "controller/outputs/pbstore/pbstore.hpp"
#include "controller/outputs/sharemem/sharemem.hpp"
#include "tests/kit/stand_in.hpp"

namespace torvane::config {
namespace {

using namespace std::chrono_literals;

// Gives every test a fresh record with no controller and no databases, so the outcome does not
// depend on the order in which the tests run.
class ConfigTest : public ::testing::Test {
 protected:
  // quor::Err converts to true when it holds an error, so ASSERT_FALSE means the call succeeded.
  void SetUp() override { ASSERT_FALSE(NewConfigReader(nullptr)); }
};

// One table entry: a YAML text and the outcome expected from loading it. With both error and check
// null, the row only asserts that the load succeeds.
struct Row {
  const char* name;
  const char* yaml;
  const char* error;  // exact text, or null for success
  // Receives the snapshot after the load. A null function is allowed and skips the inspection.
  std::function<void(const Config&)> check;
};

// Runs the rows in order, each on its own record. An ASSERT that fails directly in this function
// returns from it, so the rows after the failing one are not run; one that fails inside a check
// lambda leaves only that lambda.
void RunRows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // Adds the row's name to any failure reported below, which otherwise would show only a line
    // shared by all rows.
    SCOPED_TRACE(row.name);
    // The fixture's SetUp runs once per test, not once per row. Without this reset a row would
    // inherit earlier values, and outputs would pile up because loads append them.
    ASSERT_FALSE(NewConfigReader(nullptr));
    auto err = LoadConfig(row.yaml);
    if (row.error) {
      ASSERT_TRUE(err) << "expected an error";
      // The whole text is compared, so rewording a message or changing the order of the checks in
      // the loader breaks rows here.
      EXPECT_EQ(err.Text(), row.error);
    } else {
      ASSERT_FALSE(err) << err.Text();
    }
    // The temporary shared pointer lives until the end of this statement, so the snapshot stays
    // alive for the whole check.
    if (row.check) row.check(*Current());
  }
}

TEST_F(ConfigTest, EmptyTextGivesEveryDefault) {
  ASSERT_FALSE(LoadConfig(""));
  // The reference does not own the snapshot; it stays valid only while this record is the current
  // one. Loading again in this test would require fetching it anew.
  const auto& c = *Current();
  EXPECT_EQ(GetGrpcAddress(), "localhost:9069");
  EXPECT_EQ(c.Api.Grpc.Keepalive, (KeepaliveConfig{5, 1, 5, true}));
  EXPECT_EQ(c.Api.Grpc.Connection, (ConnectionConfig{0, 0, 0}));
  EXPECT_EQ(c.Metric.FlushInterval, 1);
  EXPECT_EQ(c.Metric.MaxMetrics, 0);
  // Token lifetimes are minutes: 129600 is 90 days and 525600 is 365 days for the app, while the
  // web defaults are 1440 (1 day) and 43200 (30 days).
  EXPECT_EQ(c.User.Login.App, (TokenConfig{129600, 525600}));
  EXPECT_EQ(c.User.Login.Web, (TokenConfig{1440, 43200}));
  EXPECT_EQ(GetAppAccessTokenDuration(), 129600min);
  // With nothing configured, the general access token lasts as long as the app's.
  EXPECT_EQ(GetAccessTokenDuration(), 129600min);
  EXPECT_EQ(GetWebRefreshTokenDuration(), 43200min);
  EXPECT_FALSE(GetAutoSignup());
  EXPECT_FALSE(GetRenameEnabled());
  // Enable is an optional that stays unset here, and unset counts as enabled.
  EXPECT_TRUE(c.AlertResponse.IsEnabled());
  EXPECT_EQ(c.AlertResponse.Worker, 2);
  EXPECT_EQ(c.AlertResponse.DefaultCooldown.Text(), "10m0s");
  EXPECT_EQ(c.AlertResponse.DefaultRateLimit.Text(), "10m0s");
  EXPECT_EQ(c.AlertResponse.HistoryRetention.Text(), "168h0m0s");
  ASSERT_EQ(c.AlertEvent.size(), 6u);
  EXPECT_EQ(c.AlertEvent, DefaultAlertEvents());
  EXPECT_EQ(c.AlertEvent[0].EventName, "security scan alert");
  EXPECT_EQ(c.AlertEvent[4].Expressions[0].Tags.at("cpu"), std::vector<std::string>{"cpu-total"});
  EXPECT_TRUE(c.RltmOutputs.empty());
  EXPECT_TRUE(c.TsOutputs.empty());
}

// What counts as missing differs by field: keep_alive.time replaces 0 but keeps -1, while
// flush_interval turns both 0 and -3 into 1. Booleans accept 'true' and 1 but refuse yes.
// Duplicate keys are matched by exact spelling within one mapping, so rename beside Rename loads,
// although lookup ignores case.
TEST_F(ConfigTest, SectionDefaultsAndLenientValues) {
  RunRows({
      {"keep_alive.time 0 is missing, -1 stays", "api: {grpc: {keep_alive: {time: -1, timeout: 0, min_time: 7}}}",
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Api.Grpc.Keepalive.Time, -1);
         EXPECT_EQ(c.Api.Grpc.Keepalive.Timeout, 1);
         // The default would be 5, so 7 shows that a configured value survives next to replaced
         // ones.
         EXPECT_EQ(c.Api.Grpc.Keepalive.MinTime, 7);
       }},
      {"permit_without_stream false turns it off", "api:\n  grpc:\n    keep_alive:\n      permit_without_stream: false\n",
       nullptr, [](const Config& c) { EXPECT_FALSE(c.Api.Grpc.Keepalive.PermitWithoutStream); }},
      {"permit_without_stream empty keeps it on", "api: {grpc: {keep_alive: {permit_without_stream: ''}}}", nullptr,
       [](const Config& c) { EXPECT_TRUE(c.Api.Grpc.Keepalive.PermitWithoutStream); }},
      {"address and connection, keys in any case", "API:\n  Grpc:\n    ADDR: 0.0.0.0:1234\n    connection: {Max_Idle: 30, max_age: '60', max_age_grace: 0x10}\n",
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Api.Grpc.Addr, "0.0.0.0:1234");
         // The three values arrive as a plain number, a quoted one and a hexadecimal one: 0x10
         // gives 16.
         EXPECT_EQ(c.Api.Grpc.Connection, (ConnectionConfig{30, 60, 16}));
       }},
      {"flush_interval 0 gives 1", "metric: {flush_interval: 0, max_metrics: -4}", nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.Metric.FlushInterval, 1);
         // A negative limit of -4 is raised to 0.
         EXPECT_EQ(c.Metric.MaxMetrics, 0);
       }},
      {"flush_interval -3 gives 1", "metric: {flush_interval: -3}", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Metric.FlushInterval, 1); }},
      {"except_metrics as one comma text", "metric: {except_metrics: 'a,b'}", nullptr,
       [](const Config& c) { EXPECT_EQ(c.Metric.ExceptMetrics, (std::vector<std::string>{"a", "b"})); }},
      {"token_expiration fills app and web", "user: {login: {app: {access: 0}, token_expiration: {access: 60}}}",
       nullptr,
       [](const Config& c) {
         // An access of 0 counts as missing, so token_expiration supplies 60.
         EXPECT_EQ(c.User.Login.App.Access, 60);
         EXPECT_EQ(c.User.Login.Web.Access, 60);
         // token_expiration has no refresh value here, so the refresh times fall through to the
         // built-in defaults.
         EXPECT_EQ(c.User.Login.App.Refresh, 525600);
         EXPECT_EQ(c.User.Login.Web.Refresh, 43200);
       }},
      {"own values win over token_expiration",
       "user: {login: {web: {access: 5, refresh: 6}, token_expiration: {access: 60, refresh: 70}}, auto_signup: 'true', rename: 1}",
       nullptr,
       [](const Config& c) {
         EXPECT_EQ(c.User.Login.Web, (TokenConfig{5, 6}));
         // The app section is absent, so both of its values come from token_expiration, while web
         // keeps its own 5 and 6.
         EXPECT_EQ(c.User.Login.App, (TokenConfig{60, 70}));
         EXPECT_TRUE(c.User.AutoSignup);
         EXPECT_TRUE(c.User.Rename);
       }},
      {"bad integer", "api: {grpc: {keep_alive: {time: abc}}}",
       R"(cannot parse 'api.grpc.keep_alive.time' as int: strconv.ParseInt: parsing "abc": invalid syntax)", nullptr},
      {"bad boolean", "user: {auto_signup: yes}",
       R"(cannot parse 'user.auto_signup' as bool: strconv.ParseBool: parsing "yes": invalid syntax)", nullptr},
      {"section that is no table", "api: 5", "'api' expected a map, got 'text'", nullptr},
      {"not YAML", "api: [unclosed",
       "failed to read config from string: yaml-cpp: error at line 1, column 1: end of sequence flow not found",
       nullptr},
      {"a document that is no mapping", "- a\n- b\n",
       "failed to read config from string: yaml: the document is not a mapping", nullptr},
      {"a key twice in one mapping", "api:\n  grpc:\n    addr: 'a:1'\n    addr: 'b:2'\n",
       R"(failed to read config from string: yaml: line 4: mapping key "addr" already defined at line 3)", nullptr},
      {"a key twice in a flow mapping inside a list", "alert_event:\n  - {event_name: a, rank: x, event_name: b}\n",
       R"(failed to read config from string: yaml: line 2: mapping key "event_name" already defined at line 2)",
       nullptr},
      {"a section twice", "user: {rename: true}\nmetric: {}\nuser: {rename: false}\n",
       R"(failed to read config from string: yaml: line 3: mapping key "user" already defined at line 1)", nullptr},
      {"the same key in two mappings, and keys that differ in case", "user: {rename: false, Rename: true}\nmetric: {rename: 1}\n",
       nullptr, [](const Config& c) { EXPECT_TRUE(c.User.Rename); }},
  });
}

// Durations are parsed with the cooldown reported before the retention. Retention must lie between
// 24h and 720h, both ends included, and neither the cooldown nor the rate limit may exceed it.
// Defaults are filled in before that comparison: a blank retention becomes 168h, so a cooldown of
// 200h is refused against it.
TEST_F(ConfigTest, AlertResponseChecks) {
  RunRows({
      {"7d has no unit", "alert_response: {history_retention: 7d}",
       R"(alert_response.history_retention: time: unknown unit "d" in duration "7d")", nullptr},
      {"24h passes", "alert_response: {history_retention: 24h}", nullptr,
       [](const Config& c) { EXPECT_EQ(c.AlertResponse.HistoryRetention.Text(), "24h"); }},
      {"720h passes", "alert_response: {history_retention: 720h}", nullptr, nullptr},
      {"blanks alone mean the default", "alert_response: {history_retention: \"   \", default_cooldown: 200h}",
       "alert_response.default_cooldown: 200h0m0s exceeds alert_response.history_retention 168h0m0s; raise "
       "history_retention to allow it",
       nullptr},
      {"blank retention becomes 168h0m0s", "alert_response: {history_retention: \" \\t \"}", nullptr,
       [](const Config& c) { EXPECT_EQ(c.AlertResponse.HistoryRetention.Text(), "168h0m0s"); }},
      {"23h59m below", "alert_response: {history_retention: 23h59m}",
       "alert_response.history_retention: 23h59m0s is below the minimum 24h0m0s", nullptr},
      {"721h above", "alert_response: {history_retention: 721h}",
       "alert_response.history_retention: 721h0m0s is above the maximum 720h0m0s", nullptr},
      {"cooldown 0s becomes 10m0s", "alert_response: {default_cooldown: 0s, default_rate_limit: -1m, worker: 0}",
       nullptr,
       [](const Config& c) {
         // Zero and negative durations are replaced by the default rather than refused, and a
         // worker count of 0 likewise becomes 2.
         EXPECT_EQ(c.AlertResponse.DefaultCooldown.Text(), "10m0s");
         EXPECT_EQ(c.AlertResponse.DefaultRateLimit.Text(), "10m0s");
         EXPECT_EQ(c.AlertResponse.Worker, 2);
       }},
      {"cooldown beyond retention", "alert_response: {default_cooldown: 200h, history_retention: 168h}",
       "alert_response.default_cooldown: 200h0m0s exceeds alert_response.history_retention 168h0m0s; raise "
       "history_retention to allow it",
       nullptr},
      {"rate limit beyond retention", "alert_response: {default_rate_limit: 25h, history_retention: 24h}",
       "alert_response.default_rate_limit: 25h0m0s exceeds alert_response.history_retention 24h0m0s; raise "
       "history_retention to allow it",
       nullptr},
      {"bad cooldown checked first", "alert_response: {default_cooldown: 5x, history_retention: 7d}",
       R"(alert_response.default_cooldown: time: unknown unit "x" in duration "5x")", nullptr},
      {"bad rate limit", "alert_response: {default_rate_limit: '10'}",
       R"(alert_response.default_rate_limit: time: missing unit in duration "10")", nullptr},
      {"enable false and mail kept", "alert_response: {enable: false, mail: {host: smtp.example, port: 25}}", nullptr,
       [](const Config& c) {
         EXPECT_FALSE(c.AlertResponse.IsEnabled());
         // Turning alerts off does not discard the rest of the section; the mail settings are
         // still decoded.
         EXPECT_EQ(c.AlertResponse.Mail.Host, "smtp.example");
         EXPECT_EQ(c.AlertResponse.Mail.Port, 25);
       }},
  });
}

// An explicit empty list and a key without a value mean different things: the first switches all
// events off, the second brings back the six defaults.
TEST_F(ConfigTest, AlertEvents) {
  RunRows({
      {"empty list stays empty", "alert_event: []", nullptr,
       [](const Config& c) { EXPECT_TRUE(c.AlertEvent.empty()); }},
      {"key without value gives defaults", "alert_event:\n", nullptr,
       [](const Config& c) { EXPECT_EQ(c.AlertEvent.size(), 6u); }},
      {"events decoded",
       "alert_event:\n  - event_name: e1\n    enable: true\n    devices: d1,d2\n    expressions:\n      - item: cpu\n        expected: 80\n        tags: {cpu: [a, b]}\n",
       nullptr,
       [](const Config& c) {
         // The size is asserted first because indexing an empty vector in the next line would be
         // undefined behaviour.
         ASSERT_EQ(c.AlertEvent.size(), 1u);
         const auto& e = c.AlertEvent[0];
         EXPECT_EQ(e.EventName, "e1");
         EXPECT_TRUE(e.Enable);
         // A single comma-separated text is accepted where a list is expected: d1,d2 becomes two
         // devices.
         EXPECT_EQ(e.Devices, (std::vector<std::string>{"d1", "d2"}));
         ASSERT_EQ(e.Expressions.size(), 1u);
         // Expected is a text field, so the YAML number 80 is kept as the string "80".
         EXPECT_EQ(e.Expressions[0].Expected, "80");
         EXPECT_EQ(e.Expressions[0].Tags.at("cpu"), (std::vector<std::string>{"a", "b"}));
       }},
      {"event that is no map", "alert_event: [x]", "'alert_event[0]' expected a map, got 'text'", nullptr},
  });
}

// An unknown kind is refused only when it has entries: foo with one entry fails, foo with an empty
// table passes. time_series is a known kind, but the name influx under it is refused.
TEST_F(ConfigTest, Outputs) {
  RunRows({
      {"unsupported kind", "outputs: {foo: {one: {}}}", "unsupported output type: foo", nullptr},
      {"empty unsupported kind passes", "outputs: {foo: {}}", nullptr,
       [](const Config& c) { EXPECT_TRUE(c.RltmOutputs.empty()); }},
      {"unknown realtime name", "outputs: {realtime: {nope: {}}}", "unsupported realtime output: nope", nullptr},
      {"no time-series kind exists", "outputs: {time_series: {influx: {}}}", "unsupported time_series output: influx",
       nullptr},
      {"declared outputs with settings",
       "metric: {flush_interval: 9}\noutputs:\n  realtime:\n    pbstore: {dir: /tmp/pb, interval: 30, except_metrics: 'a b', allowed_metrics: [c]}\n    sharemem: {share_key: 4660, memory_size: 1024, slot_size: 64, flush_interval: 3}\n",
       nullptr,
       [](const Config& c) {
         ASSERT_EQ(c.RltmOutputs.size(), 2u);
         // The branch goes by name, so the test does not rely on the order in which the outputs
         // were created.
         for (const auto& rt : c.RltmOutputs) {
           if (rt.Config.Name == "pbstore") {
             auto* pb = dynamic_cast<outputs::pbstore::PBStore*>(rt.Output.get());
             // dynamic_cast gives null for a different output class, so this must stop the check
             // before the pointer is used.
             ASSERT_NE(pb, nullptr);
             EXPECT_EQ(pb->Dir, "/tmp/pb");
             EXPECT_EQ(pb->Interval, 30);
             // pbstore sets no flush_interval of its own and inherits the 9 seconds from the
             // metric section; sharemem below overrides it with 3.
             EXPECT_EQ(rt.Config.FlushInterval, 9s);
             // The text 'a b' is split at the blank, and the names end up in a set.
             EXPECT_EQ(rt.Config.exceptMetrics, (std::set<std::string>{"a", "b"}));
             EXPECT_EQ(rt.Config.allowdMetrics, (std::set<std::string>{"c"}));
           } else {
             auto* sm = dynamic_cast<outputs::sharemem::ShareMem*>(rt.Output.get());
             ASSERT_NE(sm, nullptr);
             EXPECT_EQ(sm->ShareKey, 4660);
             EXPECT_EQ(sm->MemorySize, 1024);
             EXPECT_EQ(sm->SlotSize, 64);
             EXPECT_EQ(rt.Config.FlushInterval, 3s);
           }
         }
       }},
      {"entry without a table gets default settings", "outputs: {realtime: {pbstore: }}", nullptr,
       [](const Config& c) {
         ASSERT_EQ(c.RltmOutputs.size(), 1u);
         // The entry has a null value, yet the output is still created, with the metric section's
         // default of 1 second.
         EXPECT_EQ(c.RltmOutputs[0].Config.FlushInterval, 1s);
       }},
      {"bad output setting", "outputs: {realtime: {sharemem: {share_key: k}}}",
       R"(cannot parse 'outputs.realtime.sharemem.share_key' as int: strconv.ParseInt: parsing "k": invalid syntax)",
       nullptr},
  });
}

// Outputs are added to the record instead of replacing the earlier ones, so loading the same text
// twice yields two pbstore entries. Only a new reader clears them.
TEST_F(ConfigTest, EveryLoadAppendsTheOutputsAgain) {
  const char* text = "outputs: {realtime: {pbstore: {dir: /tmp/x}}}";
  ASSERT_FALSE(LoadConfig(text));
  ASSERT_FALSE(LoadConfig(text));
  EXPECT_EQ(Current()->RltmOutputs.size(), 2u);
}

// A load is not all or nothing. The first call sets recognisable old values, and the second fails
// in alert_response after api, metric, user and outputs have already been applied.
TEST_F(ConfigTest, FailedLoadKeepsTheSectionsBeforeTheFailure) {
  ASSERT_FALSE(LoadConfig("alert_event: []\nalert_response: {worker: 7}"));
  auto err = LoadConfig(
      "api: {grpc: {addr: '127.0.0.1:7000'}}\nmetric: {flush_interval: 4}\nuser: {rename: true}\n"
      "outputs: {realtime: {pbstore: {dir: /tmp/p}}}\nalert_response: {history_retention: 7d, worker: 9}\n");
  ASSERT_TRUE(err);
  // Taken after the second load, since loading replaces the snapshot and an earlier reference
  // would not show the new values.
  const auto& c = *Current();
  EXPECT_EQ(GetGrpcAddress(), "127.0.0.1:7000");
  EXPECT_EQ(c.Metric.FlushInterval, 4);
  EXPECT_TRUE(GetRenameEnabled());
  EXPECT_EQ(c.RltmOutputs.size(), 1u);
  // The failing step and those after it left the previous values.
  EXPECT_EQ(c.AlertResponse.Worker, 7);
  // The second text has no alert_event key, so reaching that step would have restored the six
  // defaults. An empty list proves it was never reached, just as worker 7 instead of 9 shows that
  // nothing of the failing section was stored.
  EXPECT_TRUE(c.AlertEvent.empty());
}

// The node limit counts nodes with every alias followed. The sequence a holds 10 items, and each
// later letter refers ten times to the one before, so b expands to 100 items and h to 10 to the
// power of 8, from a text of a few hundred bytes.
TEST_F(ConfigTest, AliasesCannotExplode) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'h'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    // The separator is left out before the first alias, which gives for b the text *a, *a and so
    // on, ten times.
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", " : "") + "*" + prev;
    text += "]\n";
    prev = c;
  }
  // Hangs the deepest level under a key the loader really reads.
  text += "alert_event: *h\n";
  auto err = LoadConfig(text);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to read config from string: yaml: the document expands to more than 100000 nodes");
  // A self-referencing anchor is cut off the same way.
  err = LoadConfig("a: &a [*a]\n");
  // Only the presence of an error is asserted here, not its wording.
  ASSERT_TRUE(err);
  // A few aliases are fine.
  EXPECT_FALSE(LoadConfig("tags: &t {cpu: [x]}\nalert_event: [{event_name: a, expressions: [{tags: *t}]}]\n"));
  // The alias under tags resolves to the mapping anchored at the top, so the limit does not get in
  // the way of ordinary reuse. Using at() makes a missing element throw instead of reading out of
  // bounds.
  EXPECT_EQ(Current()->AlertEvent.at(0).Expressions.at(0).Tags.at("cpu"), std::vector<std::string>{"x"});
}

// The text is one byte over the limit of 4194304. It is a single long YAML comment, so its length
// is the only thing that can be refused.
TEST_F(ConfigTest, OversizedTextIsRefused) {
  std::string text(kMaxConfigBytes + 1, '#');
  auto err = LoadConfig(text);
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("more than the limit"), std::string::npos);
}

// A reader without a controller is valid, but it can give no database. The service's own name
// reports that the startup open did not happen, while any other name reports that there is no
// controller to open it through.
TEST_F(ConfigTest, GetTSDBWithoutController) {
  auto own = GetTSDB("torvane");
  ASSERT_FALSE(own.ok());
  EXPECT_EQ(own.error().Text(), R"(the "torvane" time-series database was not opened at startup)");
  auto other = GetTSDB("metrics");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), R"(time-series database "metrics" is not open and no controller is available)");
  EXPECT_EQ(GetDocDB(), nullptr);
}

// Needs no reader, as the path depends on the environment alone. The changing results show that
// the variable is looked up on each call and not remembered from the first.
TEST(MirrorCSVPath, EnvironmentOrDefault) {
  unsetenv("VORL_LINK_LIST");
  EXPECT_EQ(MirrorCSVPath(), "/usr/local/vorl/network_link_list.csv");
  // A variable that is set but empty gives the default, just like an unset one. The last argument,
  // 1, lets setenv overwrite an existing value.
  setenv("VORL_LINK_LIST", "", 1);
  EXPECT_EQ(MirrorCSVPath(), "/usr/local/vorl/network_link_list.csv");
  setenv("VORL_LINK_LIST", "/tmp/links.csv", 1);
  EXPECT_EQ(MirrorCSVPath(), "/tmp/links.csv");
  // The environment belongs to the whole process, so the variable is removed again for the tests
  // that follow.
  unsetenv("VORL_LINK_LIST");
}

}  // namespace
}  // namespace torvane::config

namespace torvane::config {
namespace {

// Uses plain TEST under its own suite name, because gtest does not allow TEST and TEST_F to share
// one.
TEST(ConfigReader, OpensDefaultDatabasesAndOtherTimeSeriesThroughThePlatform) {
  testkit::StandIn kit;
  auto platform = kit.platform;
  ASSERT_FALSE(NewConfigReader(platform));
  // Shared pointers compare by address, so this holds only if the reader kept the very handler
  // that the platform returns when asked again.
  EXPECT_EQ(GetDocDB(), *platform->InitDocDB(""));
  EXPECT_EQ(Controller(), platform);
  auto own = GetTSDB("torvane");
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(*own, *platform->InitTSDB(""));
  auto other = GetTSDB("metrics");
  ASSERT_TRUE(other.ok());
  EXPECT_EQ((*other)->Name(), "metrics");
  // The same name opened successfully a moment ago. That it fails now shows that GetTSDB asks the
  // platform each time instead of keeping the earlier handle, and the platform's error comes back
  // unchanged.
  platform->SetFailure("InitTSDB", quor::MakeError("no such database"));
  other = GetTSDB("metrics");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "no such database");
}

// The record is swapped before the databases are opened, so a failed second start does not fall
// back to the old configuration: the address x:1 is gone.
TEST(ConfigReader, AFailedOpenStillReplacesTheRecord) {
  testkit::StandIn kit;
  auto platform = kit.platform;
  ASSERT_FALSE(NewConfigReader(platform));
  ASSERT_FALSE(LoadConfig("api: {grpc: {addr: 'x:1'}}"));
  platform->SetFailure("InitTSDB", quor::MakeError("tsdb down"));
  auto err = NewConfigReader(platform);
  ASSERT_TRUE(err);
  // Unlike GetTSDB, the reader puts its own prefix before the platform's message.
  EXPECT_EQ(err.Text(), "init tsdb err: tsdb down");
  // A fresh, empty record without databases or controller.
  EXPECT_EQ(GetGrpcAddress(), "localhost:9069");
  // Only the time-series open was made to fail, yet the document database is not kept either.
  EXPECT_EQ(GetDocDB(), nullptr);
  EXPECT_EQ(Controller(), nullptr);
}

}  // namespace
}  // namespace torvane::config
