#include "controller/config/config.hpp"

#include <cstdlib>
#include <mutex>

#include <yaml-cpp/yaml.h>

#include "controller/config/yaml_decode.hpp"
#include "controller/logger/snapshot.hpp"
#include "utils/duration.hpp"
#include "utils/format.hpp"
#include "utils/link_list_path.hpp"

namespace torvane::config {
namespace yd = yamldec;
using quor::Err;
using util::Errorf;

namespace {

// The reader: its platform controller and the record. Published whole.
struct Reader {
  std::shared_ptr<quor::QuorController> quorc;
  std::shared_ptr<const Config> conf = std::make_shared<const Config>();
};

// Never destroyed: detached tasks may still read it while the process exits.
Snapshot<Reader>& Slot() {
  static auto* slot = new Snapshot<Reader>(std::make_shared<const Reader>());
  return *slot;
}

// Serialises the writers (Init and Start already hold the controller's lock).
std::mutex& WriteMutex() {
  static std::mutex mu;
  return mu;
}

std::shared_ptr<const Reader> Get() { return Slot().load(); }

Err readAPI(const YAML::Node& root, Config& c) {
  YAML::Node s = yd::Child(root, "api");
  if (auto err = yd::ExpectMap(s, "api")) return err;
  APIConfig api;
  YAML::Node g = yd::Child(s, "grpc");
  if (auto err = yd::ExpectMap(g, "api.grpc")) return err;
  if (auto err = yd::DecodeString(yd::Child(g, "addr"), "api.grpc.addr", &api.Grpc.Addr)) return err;
  YAML::Node conn = yd::Child(g, "connection");
  if (auto err = yd::ExpectMap(conn, "api.grpc.connection")) return err;
  for (auto [key, field] : {std::pair{"max_idle", &api.Grpc.Connection.MaxIdle},
                            std::pair{"max_age", &api.Grpc.Connection.MaxAge},
                            std::pair{"max_age_grace", &api.Grpc.Connection.MaxAgeGrace}}) {
    if (auto err = yd::DecodeInt(yd::Child(conn, key), std::string("api.grpc.connection.") + key, field)) return err;
  }
  YAML::Node ka = yd::Child(g, "keep_alive");
  if (auto err = yd::ExpectMap(ka, "api.grpc.keep_alive")) return err;
  auto& k = api.Grpc.Keepalive;
  for (auto [key, field] : {std::pair{"time", &k.Time}, std::pair{"timeout", &k.Timeout},
                            std::pair{"min_time", &k.MinTime}}) {
    if (auto err = yd::DecodeInt(yd::Child(ka, key), std::string("api.grpc.keep_alive.") + key, field)) return err;
  }
  YAML::Node permit = yd::Child(ka, "permit_without_stream");
  if (auto err = yd::DecodeBool(permit, "api.grpc.keep_alive.permit_without_stream", &k.PermitWithoutStream)) {
    return err;
  }
  // Only a key that holds a value can turn it off.
  if (!yd::HasValue(permit) || (permit.IsScalar() && permit.Scalar().empty())) k.PermitWithoutStream = true;
  if (k.Time == 0) k.Time = 5;
  if (k.Timeout == 0) k.Timeout = 1;
  if (k.MinTime == 0) k.MinTime = 5;
  c.Api = std::move(api);
  return nullptr;
}

Err readMetric(const YAML::Node& root, Config& c) {
  YAML::Node s = yd::Child(root, "metric");
  if (auto err = yd::ExpectMap(s, "metric")) return err;
  MetricConfig m;
  if (auto err = yd::DecodeInt(yd::Child(s, "max_metrics"), "metric.max_metrics", &m.MaxMetrics)) return err;
  if (auto err = yd::DecodeInt(yd::Child(s, "flush_interval"), "metric.flush_interval", &m.FlushInterval)) return err;
  if (auto err = yd::DecodeStrings(yd::Child(s, "except_metrics"), "metric.except_metrics", &m.ExceptMetrics)) {
    return err;
  }
  if (m.MaxMetrics <= 0) m.MaxMetrics = 0;
  if (m.FlushInterval <= 0) m.FlushInterval = 1;
  c.Metric = std::move(m);
  return nullptr;
}

// An output's settings section over its YAML map.
class YamlSettings final : public outputs::SettingsSection {
 public:
  YamlSettings(YAML::Node node, std::string prefix) : node_(std::move(node)), prefix_(std::move(prefix)) {}
  quor::Result<std::optional<int64_t>> Int(const std::string& key) const override {
    YAML::Node n = yd::Child(node_, key);
    if (!yd::HasValue(n)) return std::optional<int64_t>();
    int64_t v = 0;
    if (auto err = yd::DecodeInt(n, prefix_ + "." + key, &v)) return err;
    return std::optional<int64_t>(v);
  }
  quor::Result<std::optional<std::string>> Text(const std::string& key) const override {
    YAML::Node n = yd::Child(node_, key);
    if (!yd::HasValue(n)) return std::optional<std::string>();
    std::string v;
    if (auto err = yd::DecodeString(n, prefix_ + "." + key, &v)) return err;
    return std::optional<std::string>(v);
  }

 private:
  YAML::Node node_;
  std::string prefix_;
};

std::set<std::string> ToSet(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

Err addOutput(const YAML::Node& section, const std::string& kind, const std::string& name, Config& c) {
  outputs::OutputConfig oc;
  oc.Name = name;
  oc.exceptMetrics = ToSet(yd::LooseStrings(yd::Child(section, "except_metrics")));
  oc.allowdMetrics = ToSet(yd::LooseStrings(yd::Child(section, "allowed_metrics")));
  const int64_t flush = yd::LooseInt(yd::Child(section, "flush_interval"));
  oc.FlushInterval = std::chrono::seconds(flush > 0 ? flush : c.Metric.FlushInterval);
  // An entry that holds no table is created with its default settings.
  const YAML::Node settings = section.IsDefined() && section.IsMap() ? section : YAML::Node(YAML::NodeType::Map);
  YamlSettings view(settings, "outputs." + kind + "." + name);
  if (kind == "realtime") {
    auto create = outputs::FindRealtmOutput(name);
    if (!create) return Errorf("unsupported %s output: %s", kind, name);
    auto out = create();
    if (!out) return Errorf("unsupported %s output: %s", kind, name);
    if (auto err = out->Configure(view)) return err;
    c.RltmOutputs.push_back(outputs::RltmOutputRuntime{std::move(oc), std::move(out)});
    return nullptr;
  }
  if (kind == "time_series") {
    auto create = outputs::FindTsOutput(name);
    if (!create) return Errorf("unsupported %s output: %s", kind, name);
    auto out = create();
    if (!out) return Errorf("unsupported %s output: %s", kind, name);
    if (auto err = out->Configure(view)) return err;
    outputs::TsOutputRuntime rt;
    rt.Config = std::move(oc);
    rt.Output = std::move(out);
    c.TsOutputs.push_back(std::move(rt));
    return nullptr;
  }
  return Errorf("unsupported output type: %s", kind);
}

Err readOutputs(const YAML::Node& root, Config& c) {
  YAML::Node outs = yd::Child(root, "outputs");
  for (auto& [kind, table] : yd::Entries(outs)) {
    // A section that names no output is passed over, whatever its kind.
    for (auto& [name, section] : yd::Entries(table)) {
      if (auto err = addOutput(section, kind, name, c)) return err;
    }
  }
  return nullptr;
}

int64_t firstNonZero(int64_t a, int64_t b, int64_t c) { return a != 0 ? a : (b != 0 ? b : c); }

Err readTokens(const YAML::Node& login, const std::string& key, TokenConfig* t) {
  YAML::Node n = yd::Child(login, key);
  const std::string path = "user.login." + key;
  if (auto err = yd::ExpectMap(n, path)) return err;
  if (auto err = yd::DecodeInt(yd::Child(n, "access"), path + ".access", &t->Access)) return err;
  return yd::DecodeInt(yd::Child(n, "refresh"), path + ".refresh", &t->Refresh);
}

Err readUser(const YAML::Node& root, Config& c) {
  YAML::Node s = yd::Child(root, "user");
  if (auto err = yd::ExpectMap(s, "user")) return err;
  UserConfig u;
  YAML::Node login = yd::Child(s, "login");
  if (auto err = yd::ExpectMap(login, "user.login")) return err;
  if (auto err = readTokens(login, "app", &u.Login.App)) return err;
  if (auto err = readTokens(login, "web", &u.Login.Web)) return err;
  if (auto err = readTokens(login, "token_expiration", &u.Login.Token)) return err;
  if (auto err = yd::DecodeBool(yd::Child(s, "auto_signup"), "user.auto_signup", &u.AutoSignup)) return err;
  if (auto err = yd::DecodeBool(yd::Child(s, "rename"), "user.rename", &u.Rename)) return err;
  auto& l = u.Login;
  l.App.Access = firstNonZero(l.App.Access, l.Token.Access, 129600);
  l.App.Refresh = firstNonZero(l.App.Refresh, l.Token.Refresh, 525600);
  l.Web.Access = firstNonZero(l.Web.Access, l.Token.Access, 1440);
  l.Web.Refresh = firstNonZero(l.Web.Refresh, l.Token.Refresh, 43200);
  c.User = std::move(u);
  return nullptr;
}

Err decodeDurationText(const YAML::Node& n, const std::string& key, Duration* out) {
  std::string text;
  if (auto err = yd::DecodeString(n, key, &text)) return err;
  if (yd::HasValue(n)) *out = Duration(text);
  return nullptr;
}

Err decodeMail(const YAML::Node& n, MailConf* m) {
  const std::string p = "alert_response.mail";
  if (auto err = yd::ExpectMap(n, p)) return err;
  for (auto [key, field] : {std::pair{"provider", &m->Provider}, std::pair{"host", &m->Host},
                            std::pair{"email", &m->Email}, std::pair{"username", &m->Username},
                            std::pair{"password", &m->Password}, std::pair{"nickname", &m->Nickname},
                            std::pair{"tenant_id", &m->TenantID}, std::pair{"client_id", &m->ClientID},
                            std::pair{"certificate", &m->Certificate}, std::pair{"private_key", &m->PrivateKey},
                            std::pair{"certificate_password", &m->CertificatePassword},
                            std::pair{"mailbox", &m->Mailbox}}) {
    if (auto err = yd::DecodeString(yd::Child(n, key), p + "." + key, field)) return err;
  }
  if (auto err = yd::DecodeInt(yd::Child(n, "port"), p + ".port", &m->Port)) return err;
  return yd::DecodeBool(yd::Child(n, "skip_tls_verify"), p + ".skip_tls_verify", &m->SkipTLSVerify);
}

Err validateDuration(const std::string& key, const Duration& d) {
  if (d.Text().empty()) return nullptr;
  auto parsed = ParseDuration(d.Text());
  if (!parsed) return Errorf("%s: %w", key, parsed.error());
  return nullptr;
}

Err checkWithinRetention(const std::string& key, const Duration& d, quor::Duration retention) {
  if (d.Std() > retention) {
    return Errorf("%s: %v exceeds alert_response.history_retention %v; raise history_retention to allow it", key,
                  FormatDuration(d.Std()), FormatDuration(retention));
  }
  return nullptr;
}

bool IsBlank(const std::string& s) { return s.find_first_not_of(" \t\r\n\v\f") == std::string::npos; }

Err readAlertResponse(const YAML::Node& root, Config& c) {
  YAML::Node s = yd::Child(root, "alert_response");
  if (auto err = yd::ExpectMap(s, "alert_response")) return err;
  AlertResponseConfig a;
  YAML::Node enable = yd::Child(s, "enable");
  if (yd::HasValue(enable)) {
    bool v = false;
    if (auto err = yd::DecodeBool(enable, "alert_response.enable", &v)) return err;
    a.Enable = v;
  }
  if (auto err = yd::DecodeInt(yd::Child(s, "worker"), "alert_response.worker", &a.Worker)) return err;
  if (auto err = decodeDurationText(yd::Child(s, "default_cooldown"), "alert_response.default_cooldown",
                                    &a.DefaultCooldown)) {
    return err;
  }
  if (auto err = decodeDurationText(yd::Child(s, "default_rate_limit"), "alert_response.default_rate_limit",
                                    &a.DefaultRateLimit)) {
    return err;
  }
  if (auto err = decodeDurationText(yd::Child(s, "history_retention"), "alert_response.history_retention",
                                    &a.HistoryRetention)) {
    return err;
  }
  if (auto err = decodeMail(yd::Child(s, "mail"), &a.Mail)) return err;

  if (!a.Enable) a.Enable = true;
  if (a.Worker < 1) a.Worker = 2;
  if (auto err = validateDuration("alert_response.default_cooldown", a.DefaultCooldown)) return err;
  if (auto err = validateDuration("alert_response.history_retention", a.HistoryRetention)) return err;
  if (IsBlank(a.HistoryRetention.Text())) a.HistoryRetention = Duration(FormatDuration(std::chrono::hours(168)));
  const quor::Duration retention = a.HistoryRetention.Std();
  const quor::Duration lo = std::chrono::hours(24), hi = std::chrono::hours(720);
  if (retention < lo) {
    return Errorf("alert_response.history_retention: %v is below the minimum %v", FormatDuration(retention),
                  FormatDuration(lo));
  }
  if (retention > hi) {
    return Errorf("alert_response.history_retention: %v is above the maximum %v", FormatDuration(retention),
                  FormatDuration(hi));
  }
  const Duration tenMinutes(FormatDuration(std::chrono::minutes(10)));
  if (a.DefaultCooldown.Std() <= quor::Duration(0)) a.DefaultCooldown = tenMinutes;
  if (auto err = validateDuration("alert_response.default_rate_limit", a.DefaultRateLimit)) return err;
  if (a.DefaultRateLimit.Std() <= quor::Duration(0)) a.DefaultRateLimit = tenMinutes;
  if (auto err = checkWithinRetention("alert_response.default_cooldown", a.DefaultCooldown, retention)) return err;
  if (auto err = checkWithinRetention("alert_response.default_rate_limit", a.DefaultRateLimit, retention)) return err;
  c.AlertResponse = std::move(a);
  return nullptr;
}

// One value or a list of them: a single map counts as a list of one.
std::vector<YAML::Node> ListItems(const YAML::Node& n) {
  std::vector<YAML::Node> out;
  if (n.IsSequence()) {
    for (auto it = n.begin(); it != n.end(); ++it) out.push_back(*it);
  } else if (!(n.IsScalar() && n.Scalar().empty())) {
    out.push_back(n);
  }
  return out;
}

Err decodeExpression(const YAML::Node& n, const std::string& p, AlertEventExpression* e) {
  if (!n.IsMap()) return Errorf("'%s' expected a map, got '%s'", p, n.IsScalar() ? "text" : "list");
  for (auto [key, field] : {std::pair{"bucket", &e->Bucket}, std::pair{"item", &e->Item},
                            std::pair{"field", &e->Field}, std::pair{"operator", &e->Operator},
                            std::pair{"expected", &e->Expected}, std::pair{"time_range", &e->TimeRange},
                            std::pair{"aggregate_type", &e->AggregateType}}) {
    if (auto err = yd::DecodeString(yd::Child(n, key), p + "." + key, field)) return err;
  }
  return yd::DecodeStringLists(yd::Child(n, "tags"), p + ".tags", &e->Tags);
}

Err decodeEvent(const YAML::Node& n, const std::string& p, AlertEventConfig* e) {
  if (!n.IsMap()) return Errorf("'%s' expected a map, got '%s'", p, n.IsScalar() ? "text" : "list");
  for (auto [key, field] : {std::pair{"event_name", &e->EventName}, std::pair{"event_item", &e->EventItem},
                            std::pair{"rank", &e->Rank}}) {
    if (auto err = yd::DecodeString(yd::Child(n, key), p + "." + key, field)) return err;
  }
  for (auto [key, field] : {std::pair{"triggered", &e->Triggered}, std::pair{"enable", &e->Enable},
                            std::pair{"all_devices", &e->AllDevices}}) {
    if (auto err = yd::DecodeBool(yd::Child(n, key), p + "." + key, field)) return err;
  }
  if (auto err = yd::DecodeStrings(yd::Child(n, "devices"), p + ".devices", &e->Devices)) return err;
  YAML::Node exprs = yd::Child(n, "expressions");
  if (yd::HasValue(exprs)) {
    size_t i = 0;
    for (const auto& item : ListItems(exprs)) {
      AlertEventExpression x;
      if (auto err = decodeExpression(item, util::Sprintf("%s.expressions[%d]", p, i++), &x)) return err;
      e->Expressions.push_back(std::move(x));
    }
  }
  return nullptr;
}

Err readAlertEvent(const YAML::Node& root, Config& c) {
  YAML::Node s = yd::Child(root, "alert_event");
  if (!yd::HasValue(s)) {
    c.AlertEvent = DefaultAlertEvents();
    return nullptr;
  }
  std::vector<AlertEventConfig> events;
  size_t i = 0;
  for (const auto& item : ListItems(s)) {
    AlertEventConfig e;
    if (auto err = decodeEvent(item, util::Sprintf("alert_event[%d]", i++), &e)) return err;
    events.push_back(std::move(e));
  }
  c.AlertEvent = std::move(events);
  return nullptr;
}

Err readConfig(std::string_view text, YAML::Node* root) {
  if (text.size() > kMaxConfigBytes) {
    return Errorf("failed to read config from string: %w",
                  Errorf("the text has %d bytes, more than the limit of %d", text.size(), kMaxConfigBytes));
  }
  try {
    YAML::Node doc = YAML::Load(std::string(text));
    if (doc.IsDefined() && !doc.IsNull() && !doc.IsMap()) {
      return Errorf("failed to read config from string: %w", quor::MakeError("yaml: the document is not a mapping"));
    }
    if (yd::CountNodes(doc, kMaxConfigNodes) > kMaxConfigNodes) {
      return Errorf("failed to read config from string: %w",
                    Errorf("yaml: the document expands to more than %d nodes", kMaxConfigNodes));
    }
    *root = doc;
    return nullptr;
  } catch (const std::exception& e) {
    return Errorf("failed to read config from string: %w", quor::MakeError(e.what()));
  }
}

AlertEventConfig Event(std::string name, std::string item, std::string rank, bool triggered, bool enable,
                       AlertEventExpression x) {
  AlertEventConfig e;
  e.EventName = std::move(name);
  e.EventItem = std::move(item);
  e.Rank = std::move(rank);
  e.Triggered = triggered;
  e.Enable = enable;
  e.Expressions.push_back(std::move(x));
  return e;
}

}  // namespace

const std::vector<AlertEventConfig>& DefaultAlertEvents() {
  static const std::vector<AlertEventConfig> events = [] {
    std::vector<AlertEventConfig> v;
    AlertEventExpression scan;
    scan.Item = "security_scan";
    scan.Tags["type"] = {"account_security", "authorization_security", "protocol_security", "system_vulnerability",
                         "log_audit"};
    scan.AggregateType = "LatestValueMatch";
    v.push_back(Event("security scan alert", "", "", false, true, scan));
    AlertEventExpression syslog;
    syslog.Item = "syslog";
    syslog.TimeRange = "30s";
    syslog.AggregateType = "TriggeredValueMatch";
    v.push_back(Event("syslog alert", "", "", true, true, syslog));
    AlertEventExpression ips;
    ips.Bucket = "firewall";
    ips.Item = "network_attack_detection_log";
    ips.TimeRange = "30s";
    ips.AggregateType = "TriggeredValueMatch";
    v.push_back(Event("NGFW IPS log alert", "", "", true, true, ips));
    AlertEventExpression load;
    load.Item = "system";
    load.Field = "load5";
    load.Operator = ">";
    load.Expected = "1";
    load.TimeRange = "60s";
    load.AggregateType = "EveryValueMatch";
    v.push_back(Event("relative sysload(sysload/cpu-cores) is higher than 1 for 1 minute", "resource alert",
                      "critical", false, false, load));
    AlertEventExpression cpu;
    cpu.Item = "cpu";
    cpu.Tags["cpu"] = {"cpu-total"};
    cpu.Field = "usage_active";
    cpu.Operator = ">";
    cpu.Expected = "80";
    cpu.TimeRange = "60s";
    cpu.AggregateType = "EveryValueMatch";
    v.push_back(Event("cpu usage is higher than 80% for 1 minute", "resource alert", "critical", false, false, cpu));
    AlertEventExpression mem;
    mem.Item = "mem";
    mem.Field = "used_percent";
    mem.Operator = ">";
    mem.Expected = "80";
    mem.TimeRange = "60s";
    mem.AggregateType = "EveryValueMatch";
    v.push_back(
        Event("memory usage is higher than 80% for 1 minute", "resource alert", "critical", false, false, mem));
    return v;
  }();
  return events;
}

Err NewConfigReader(std::shared_ptr<quor::QuorController> controller) {
  std::lock_guard lock(WriteMutex());
  Slot().store(std::make_shared<const Reader>());
  if (!controller) return nullptr;
  auto doc = controller->InitDocDB("");
  if (!doc) return Errorf("init docdb err: %v", doc.error());
  auto ts = controller->InitTSDB("");
  if (!ts) return Errorf("init tsdb err: %v", ts.error());
  auto conf = std::make_shared<Config>();
  conf->defaultDocDB = *doc;
  conf->defaultTSDB = *ts;
  auto reader = std::make_shared<Reader>();
  reader->quorc = std::move(controller);
  reader->conf = std::move(conf);
  Slot().store(std::move(reader));
  return nullptr;
}

Err LoadConfig(std::string_view text) {
  std::lock_guard lock(WriteMutex());
  auto current = Get();
  auto conf = std::make_shared<Config>(*current->conf);
  Err err;
  YAML::Node root;
  // Each step works on the new record; whatever ran before a failure stays.
  try {
    err = readConfig(text, &root);
    if (!err) err = readAPI(root, *conf);
    if (!err) err = readMetric(root, *conf);
    if (!err) err = readOutputs(root, *conf);
    if (!err) err = readUser(root, *conf);
    if (!err) err = readAlertResponse(root, *conf);
    if (!err) err = readAlertEvent(root, *conf);
  } catch (const std::exception& e) {
    // yaml-cpp may still throw while walking a node (bad conversions).
    err = Errorf("failed to read config from string: %w", quor::MakeError(e.what()));
  }
  auto next = std::make_shared<Reader>();
  next->quorc = current->quorc;
  next->conf = std::move(conf);
  Slot().store(std::move(next));
  return err;
}

std::shared_ptr<const Config> Current() { return Get()->conf; }
std::shared_ptr<quor::QuorController> Controller() { return Get()->quorc; }

quor::Result<std::shared_ptr<quor::TSDBHandler>> GetTSDB(const std::string& name) {
  auto r = Get();
  if (name == kServiceName) {
    if (!r->conf->defaultTSDB) return Errorf("the %q time-series database was not opened at startup", name);
    return r->conf->defaultTSDB;
  }
  if (!r->quorc) return Errorf("time-series database %q is not open and no controller is available", name);
  return r->quorc->InitTSDB(name);
}

std::string GetGrpcAddress() {
  auto addr = Current()->Api.Grpc.Addr;
  return addr.empty() ? kDefaultGrpcAddr : addr;
}
int64_t GetGrpcConnMaxIdle() { return Current()->Api.Grpc.Connection.MaxIdle; }
int64_t GetGrpcConnMaxAge() { return Current()->Api.Grpc.Connection.MaxAge; }
int64_t GetGrpcConnMaxAgeGrace() { return Current()->Api.Grpc.Connection.MaxAgeGrace; }
int64_t GetGrpcKeepAliveTime() { return Current()->Api.Grpc.Keepalive.Time; }
int64_t GetGrpcKeepAliveTimeout() { return Current()->Api.Grpc.Keepalive.Timeout; }
int64_t GetGrpcKeepAliveMinTime() { return Current()->Api.Grpc.Keepalive.MinTime; }
bool GetGrpcKeepAlivePermitWithoutStream() { return Current()->Api.Grpc.Keepalive.PermitWithoutStream; }
quor::Duration GetAppAccessTokenDuration() { return util::MinutesToDuration(Current()->User.Login.App.Access); }
quor::Duration GetAppRefreshTokenDuration() { return util::MinutesToDuration(Current()->User.Login.App.Refresh); }
quor::Duration GetWebAccessTokenDuration() { return util::MinutesToDuration(Current()->User.Login.Web.Access); }
quor::Duration GetWebRefreshTokenDuration() { return util::MinutesToDuration(Current()->User.Login.Web.Refresh); }
quor::Duration GetAccessTokenDuration() { return GetAppAccessTokenDuration(); }
bool GetAutoSignup() { return Current()->User.AutoSignup; }
bool GetRenameEnabled() { return Current()->User.Rename; }
std::shared_ptr<quor::DocDBHandler> GetDocDB() { return Current()->defaultDocDB; }

std::string MirrorCSVPath() { return util::LinkListPath(); }

}  // namespace torvane::config
