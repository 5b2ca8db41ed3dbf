// The host's console end to end: the real torvane-host runs as a child
// process on ports and a data folder of its own, and each test drives it
// with `torvane-host ctl ...` as a user would, checking the effect where it
// lands: the device store in the host's database, the pushed "event:" text
// on the node, the command's confirmation, the catalogue, the time series.
// Every wait is bounded and the child never outlives the test.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/kit/real_host.hpp"
#include "tests/kit/run_program.hpp"

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using torvane::testkit::FreePort;
using torvane::testkit::ReadFile;
using torvane::testkit::RealHost;
using torvane::testkit::RunProgram;
using torvane::testkit::RunResult;
using torvane::testkit::ThisEnvironment;

constexpr const char* kSeed = R"(services:
  - {name: torvane, version: v27.3.104, super: true}
networks:
  - {id: net-hq, name: Headquarters, default: true}
  - {id: net-hq-lab, name: Lab, parent: net-hq}
nodes:
  - {id: node-hq-1, name: hq-gateway, network: net-hq, torvane: true}
  - {id: node-lab-1, name: lab-mirror, network: net-hq-lab, torvane: true}
admin:
  username: admin
)";

const std::string kLinkHeader =
    "link_id,link_sign,link_collect,max_packet_count,max_snap_bytes,link_dev_name,link_port_name,"
    "link_port_bw,link_port_dir,mirror_node_name,mirror_nic_name,mirror_nic_ip,mirror_src_ip,"
    "link_port_tag,previous_link_id,next_link_id\n";
const std::string kLabRow = "1,s,0,0,0,sw,p1,1,rx,lab-mirror,,,,,,\n";
const std::string kLabText =
    "event:\n  mirror:\n    removals:\n      sw:\n        - port: \"p1\"\n          direction: \"rx\"\n";

class CtlE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "ctl-e2e-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    links_dir_ = tmpl;
    WriteLinks(kLinkHeader);
    // The host takes this process's environment, the link list's place included.
    ::setenv("VORL_LINK_LIST", (links_dir_ / "links.csv").c_str(), 1);
    std::string why = host_.Start(kSeed);
    ASSERT_EQ(why, "");
    ASSERT_TRUE(ConsoleUp()) << host_.Log();
  }

  void TearDown() override {
    ::unsetenv("VORL_LINK_LIST");
    std::error_code ec;
    fs::remove_all(links_dir_, ec);
  }

  void WriteLinks(const std::string& text) { std::ofstream(links_dir_ / "links.csv", std::ios::binary) << text; }

  // The console comes up just after the web handler, which Start waits for.
  bool ConsoleUp() {
    for (int i = 0; i < 500; ++i) {
      if (host_.Log().find("torvane-host: console on ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void Restart() {
    ASSERT_EQ(host_.Restart(), "");
    ASSERT_TRUE(ConsoleUp()) << host_.Log();
  }

  fs::path data() const { return host_.dir() / "data"; }
  const fs::path& dir() const { return host_.dir(); }

  RunResult Ctl(std::vector<std::string> args, const std::string& input = {}) {
    std::vector<std::string> argv{TORVANE_HOST_PATH, "ctl", "--data", data().string(), "--plugin", TORVANE_PLUGIN_PATH};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProgram(argv, ThisEnvironment(), input);
  }

  json CtlJson(std::vector<std::string> args) {
    RunResult r = Ctl(std::move(args));
    EXPECT_EQ(r.exit, 0) << r.err;
    json j = json::parse(r.out, nullptr, false);
    EXPECT_FALSE(j.is_discarded()) << r.out;
    return j;
  }

  // The documents of a collection in the host's database, read as another client of the file would.
  std::vector<json> Documents(const std::string& coll) {
    std::vector<json> out;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2((data() / "torvane.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT body FROM documents WHERE coll = ?1 ORDER BY id", -1, &st, nullptr) ==
        SQLITE_OK) {
      sqlite3_bind_text(st, 1, coll.c_str(), -1, SQLITE_TRANSIENT);
      while (sqlite3_step(st) == SQLITE_ROW)
        out.push_back(json::parse(reinterpret_cast<const char*>(sqlite3_column_text(st, 0))));
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
  }

  fs::path links_dir_;
  RealHost host_;
};

TEST_F(CtlE2E, NodeMessagesReachTheDeviceStoreAndTheTimeSeries) {
  RunResult r = Ctl({"node-message", "node-hq-1", "report_snmp_register_data", "-"},
                    R"({"deviceid":"sw-1","HostName":"core-switch","IP":"10.0.0.5","MemoryTotal":4096})");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "ok\n");
  auto devices = Documents("indirect_device");
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0]["hostnodeid"], "node-hq-1");
  EXPECT_EQ(devices[0]["ip"], "10.0.0.5");
  EXPECT_EQ(devices[0]["deviceid"], "sw-1");
  EXPECT_EQ(devices[0]["memorytotal"], 4096);

  // The controller's refusal comes back as one line and exit 1; nothing is stored.
  r = Ctl({"node-message", "node-hq-1", "report_snmp_register_data", "-"}, R"({"MemoryTotal":"4096"})");
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err.rfind("torvane-host ctl: invalid snmp device register data: ", 0), 0u) << r.err;
  EXPECT_EQ(Documents("indirect_device").size(), 1u);

  // Event points from a file become the newest points of their item's collection.
  std::ofstream(dir() / "points.json")
      << R"([{"Item":"torvane.scan","Tags":{"Check":"log_audit","Risk":"high"},"Fields":{"failed":3},"Time":"2026-12-01T08:00:00Z"},
            {"Item":"torvane.scan","Tags":{"Check":"log_audit"},"Fields":{"failed":1},"Time":"2026-12-02T08:00:00Z"}])";
  r = Ctl({"node-message", "node-hq-1", "report_event_points", (dir() / "points.json").string()});
  ASSERT_EQ(r.exit, 0) << r.err;
  json points = CtlJson({"points", "torvane.scan", "--limit", "1"});
  ASSERT_EQ(points.size(), 1u);
  EXPECT_EQ(points[0]["Time"], "2026-12-02T08:00:00Z");
  EXPECT_EQ(points[0]["Fields"]["failed"], 1);

  // Both survive a restart.
  Restart();
  points = CtlJson({"points", "torvane.scan"});
  ASSERT_EQ(points.size(), 2u);
  EXPECT_EQ(points[1]["Tags"]["Risk"], "high");
  EXPECT_EQ(Documents("indirect_device").size(), 1u);
  r = Ctl({"node-message", "node-hq-1", "report_snmp_unregister_data", "-"}, "sw-1");
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_TRUE(Documents("indirect_device").empty());
}

TEST_F(CtlE2E, ReconcileRunsAPassThatChangesTheNodesOperation) {
  EXPECT_EQ(CtlJson({"node-config", "node-lab-1"})["config_ops"], json::array());

  WriteLinks(kLinkHeader + kLabRow);
  RunResult r = Ctl({"reconcile"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "reconcile pass done\n");
  json ops = CtlJson({"node-config", "node-lab-1"})["config_ops"];
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["ConfigParams"].get<std::string>(), kLabText);  // byte for byte
  const std::string id = ops[0]["ID"];
  EXPECT_EQ(CtlJson({"node-config", "node-hq-1"})["config_ops"], json::array());

  // The platform keeps the operation across a restart, under the same identifier.
  Restart();
  ops = CtlJson({"node-config", "node-lab-1"})["config_ops"];
  ASSERT_EQ(ops.size(), 1u);
  EXPECT_EQ(ops[0]["ID"], id);

  // With the link list gone the next pass removes it.
  fs::remove(links_dir_ / "links.csv");
  r = Ctl({"reconcile"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(CtlJson({"node-config", "node-lab-1"})["config_ops"], json::array());
}

TEST_F(CtlE2E, SetConfigPushesAFileToANode) {
  std::ofstream(dir() / "node.yaml", std::ios::binary) << "scan_interval: 1h\n";
  RunResult r = Ctl({"run", "set-config", "--node", "node-lab-1", "-f", (dir() / "node.yaml").string(), "extra"});
  ASSERT_EQ(r.exit, 0) << r.err;
  EXPECT_EQ(r.out, "Config successfully pushed to node \"node-lab-1\" (18 bytes)\n");
  json applied = CtlJson({"node-config", "node-lab-1"})["applied_ops"];
  ASSERT_EQ(applied.size(), 1u);
  EXPECT_EQ(applied[0]["Operation"], "set_config");
  EXPECT_EQ(applied[0]["Text"], "scan_interval: 1h\n");

  r = Ctl({"run", "set-config", "--node", "node-lab-1", "--file", "/nope"});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "torvane-host ctl: failed to read config file \"/nope\": open /nope: no such file or directory\n");
  r = Ctl({"run", "set-config", "--node", "ghost", "--file", (dir() / "node.yaml").string()});
  EXPECT_EQ(r.exit, 1);
  EXPECT_EQ(r.err, "torvane-host ctl: failed to set config for node \"ghost\": node \"ghost\" not found\n");
  EXPECT_EQ(CtlJson({"node-config", "node-lab-1"})["applied_ops"].size(), 1u);
}

TEST_F(CtlE2E, CatalogueAndMetrics) {
  json catalog = CtlJson({"catalog"});
  EXPECT_EQ(catalog["Service"], "torvane");
  EXPECT_EQ(catalog["Items"][0]["Name"], "torvane.scan");
  EXPECT_EQ(CtlJson({"metrics", "net-hq"}), (json{{"scan_failed", 0}, {"tamper_events", 0}}));
  EXPECT_TRUE(CtlJson({"metrics-template"})["Fields"].contains("scan_failed"));
}

// Every refusal is one line on standard error, nothing on standard output,
// and exit 2 for bad usage or 1 when the host or the controller refuses.
TEST_F(CtlE2E, BadInputGetsOneLineAndItsExitCode) {
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;  // the line's beginning
  } cases[] = {
      {{}, 2, "torvane-host ctl: A subcommand is required"},
      {{"bogus"}, 2, "torvane-host ctl: unknown subcommand \"bogus\" (see --help)"},
      {{"catalog", "extra"}, 2, "torvane-host ctl: "},
      {{"metrics-template", "net-hq"}, 2, "torvane-host ctl: "},
      {{"node-message", "node-hq-1"}, 2, "torvane-host ctl: TYPE is required"},
      {{"node-message", "node-hq-1", "report_event_points", "/nope"},
       2,
       "torvane-host ctl: node-message: open /nope: no such file or directory"},
      {{"node-message", "ghost", "report_event_points"}, 1, "torvane-host ctl: node \"ghost\" not found"},
      {{"node-message", "node-hq-1", "report_event_points", "-"}, 1, "torvane-host ctl: invalid event points: "},
      {{"metrics"}, 2, "torvane-host ctl: TARGET is required"},
      {{"metrics", "nowhere"}, 1, "torvane-host ctl: no node or network \"nowhere\""},
      {{"node-config", "ghost"}, 1, "torvane-host ctl: node \"ghost\" not found"},
      {{"points"}, 2, "torvane-host ctl: COLLECTION is required"},
      {{"points", "torvane.scan", "--limit", "0"}, 2, "torvane-host ctl: the limit must lie between 1 and 1000"},
      {{"points", "torvane.scan", "--limit", "many"}, 2, "torvane-host ctl: "},
      {{"run"}, 2, "torvane-host ctl: run: name the command to run"},
      {{"run", "nope"}, 2, "torvane-host ctl: run: unknown command \"nope\" (the plug-in offers set-config)"},
      {{"run", "set-config", "--node", "node-lab-1"}, 2, "torvane-host ctl: set-config: --file is required"},
      {{"run", "set-config", "--node", "n", "--file", "f", "--color", "red"}, 2, "torvane-host ctl: set-config: "},
      {{"reconcile", "now"}, 2, "torvane-host ctl: "},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& a : c.args) name += a + " ";
    RunResult r = Ctl(c.args);
    EXPECT_EQ(r.exit, c.exit) << name << r.err;
    EXPECT_EQ(r.err.rfind(c.err, 0), 0u) << name << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << name << r.err;
    EXPECT_EQ(r.out, "") << name;
  }
  // The host is unharmed and still answers; a data directory where no host runs is a refusal.
  EXPECT_EQ(CtlJson({"metrics", "net-hq"})["scan_failed"], 0);
  RunResult away =
      RunProgram({TORVANE_HOST_PATH, "ctl", "--data", (dir() / "nowhere").string(), "catalog"}, ThisEnvironment());
  EXPECT_EQ(away.exit, 1);
  EXPECT_EQ(away.err, "torvane-host ctl: dial unix " + (dir() / "nowhere" / "control.sock").string() +
                          ": connect: no such file or directory (is torvane-host running on this data directory?)\n");
}

TEST_F(CtlE2E, TheSocketIsTheOwnersAndCannotBeTakenOver) {
  struct stat st {};
  ASSERT_EQ(::stat((data() / "control.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A second host on the same data directory (on ports of its own) is refused
  // and leaves the first one serving.
  std::string config = ReadFile(dir() / "torvane.yaml");
  auto at = config.find("127.0.0.1:");
  ASSERT_NE(at, std::string::npos);
  config.replace(at, config.find('\n', at) - at, "127.0.0.1:" + std::to_string(FreePort()));
  std::ofstream(dir() / "second.yaml") << config;
  std::vector<std::string> env = ThisEnvironment();
  env.push_back("TORVANE_ADMIN_PASSWORD=" + host_.password());
  RunResult second = RunProgram(
      {TORVANE_HOST_PATH, "--plugin", TORVANE_PLUGIN_PATH, "--config", (dir() / "second.yaml").string(), "--seed",
       (dir() / "seed.yaml").string(), "--http", "127.0.0.1:0", "--static", dir().string(), "--data", data().string()},
      env, {}, std::chrono::seconds(30));
  EXPECT_NE(second.exit, 0) << second.err;
  EXPECT_EQ(second.err.find("no password"), std::string::npos) << second.err;  // refused for the right reason
  EXPECT_EQ(CtlJson({"metrics", "net-hq"})["scan_failed"], 0);

  // Another user cannot even connect (only checkable when the test may switch users).
  if (::geteuid() != 0) GTEST_SKIP() << "not root: cannot try the socket as another user";
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = (data() / "control.sock").string();
    std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof addr.sun_path - 1));
    int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::_exit(rc != 0 && errno == EACCES ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "another user reached the control socket";
}

}  // namespace
