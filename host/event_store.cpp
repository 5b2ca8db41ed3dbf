/*
 * Keeps labels, event rules, incidents, notification rules, contact groups and deliveries in one
 * SQLite file, behind one connection guarded by mu_. Apart from labels, a record is stored whole
 * as JSON in a body column, and the fields that lists filter or sort by are copied into columns of
 * their own. Writers fill both from the same record, while readers rebuild the record from the
 * body. Public methods take the lock and pass the bare handle to local helpers, which expect it to
 * be held. Lists run a count and a page query over one shared filter.
 */
#include "host/event_store.hpp"

#include <sqlite3.h>

#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "host/platform_errors.hpp"
#include "host/sqlite.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Err;
using quor::Result;
using Json = nlohmann::json;

namespace {

// The platform's own coded error about one object.
Err Coded(const std::string& code, const std::string& key, const std::string& id, const std::string& reason) {
  return PlatformError(code, reason, {{key, id}});
}

// The key is the name under which the error carries the identifier, such as ruleId; the last
// argument is the noun for the message, such as "event rule".
Err NotFound(const std::string& key, const std::string& id, const char* what) {
  return Coded("shared.resource.not_found", key, id, torvane::util::Sprintf("%s %q does not exist", what, id));
}

// Used after an INSERT OR IGNORE that wrote no row, which is how a create learns that the
// identifier exists.
Err Taken(const std::string& key, const std::string& id, const char* what) {
  return Coded(kCodeAlreadyExists, key, id, torvane::util::Sprintf("%s %q already exists", what, id));
}

// A string literal cannot be a template argument, so the name needs an array with static storage.
constexpr char kOwner[] = "event store";
using Stmt = sqlite::Owned<kOwner>::Stmt;
using Transaction = sqlite::Owned<kOwner>::Transaction;
constexpr auto Exec = sqlite::Owned<kOwner>::Exec;

// ---- Record bodies: every field as JSON, times as [seconds, nanoseconds] ----------

Json TimeJ(const quor::Time& t) { return Json::array({t.sec, t.nsec}); }
// Reads back what TimeJ wrote: [5, 7] is 5 seconds and 7 nanoseconds. Anything else, including the
// null that Get returns for a missing key, gives the zero time, which callers treat as "not set".
quor::Time TimeOf(const Json& j) {
  if (!j.is_array() || j.size() != 2 || !j[0].is_number_integer() || !j[1].is_number_integer()) return quor::Time{};
  return quor::Time::Unix(j[0].get<int64_t>(), j[1].get<int64_t>());
}
// For the integer columns that are sorted and compared by time; a time that is not set is stored
// as 0.
int64_t Millis(const quor::Time& t) { return t.IsZero() ? 0 : t.ToUnixMilli(); }

template <class T>
T Get(const Json& j, const char* key, T fallback = T{}) {
  // Lenient on purpose of reading stored bodies: a missing key, a null and a value of the wrong
  // type all give the fallback. On a value that is not an object find returns end, so a body that
  // failed to parse yields a record of defaults and no exception.
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  // The library throws on a type mismatch: "enable": 1 is a number and not a boolean, so it reads
  // as the fallback false.
  try {
    return it->get<T>();
  } catch (const Json::exception&) {
    return fallback;
  }
}
// The body holds the bare tick count of the duration, so writer and reader must agree on its unit;
// a missing key is a duration of zero.
quor::Duration DurOf(const Json& j, const char* key) { return quor::Duration(Get<int64_t>(j, key)); }

// The key names are the stored format. Renaming one here makes rows already on disk read back as
// the default for that field, and RuleOf has to change along with it.
Json RuleJ(const quor::EventRule& r) {
  Json filters = Json::array(), conditions = Json::array();
  // A brace list made of string-keyed pairs turns into a JSON object, so each filter becomes one
  // object in the array.
  for (const auto& f : r.Filters) filters.push_back({{"tag", f.Tag}, {"values", f.Values}, {"exclude", f.Exclude}});
  for (const auto& c : r.Conditions)
    conditions.push_back({{"item", c.Item}, {"tags", c.Tags}, {"mode", c.Mode}, {"field", c.Field}, {"tag", c.Tag},
                          {"op", c.Op}, {"value", c.Value}, {"values", c.Values}, {"window", c.Window.count()},
                          {"aggregate", c.Aggregate}, {"count", c.Count}, {"percent", c.Percent},
                          {"change", c.Change}, {"max_gap", c.MaxGap.count()}});
  Json j = {{"id", r.ID}, {"name", r.Name}, {"enable", r.Enable}, {"service", r.Service}, {"scope", r.Scope},
            {"root_id", r.RootID}, {"devices", r.Devices}, {"label_id", r.LabelID}, {"node_ids", r.NodeIDs},
            {"item", r.Item}, {"filters", filters}, {"conditions", conditions}, {"group_by", r.GroupBy},
            {"level", r.Level}, {"handling", r.Handling}, {"resolve_after", r.ResolveAfter.count()},
            {"capture", r.Capture}, {"bound", r.Bound}, {"builtin", r.Builtin}, {"create_time", TimeJ(r.CreateTime)},
            {"update_time", TimeJ(r.UpdateTime)}};
  // Written only when set: the missing key is how RuleOf restores an empty LevelFrom.
  if (r.LevelFrom)
    j["level_from"] = {{"tag", r.LevelFrom->Tag}, {"field", r.LevelFrom->Field}, {"map", r.LevelFrom->Map},
                       {"default", r.LevelFrom->Default}};
  return j;
}

// The inverse of RuleJ. A field added to one and not to the other is lost on the next update,
// because updates such as SetEventRuleEnable read the body, change the record and write the whole
// body again.
quor::EventRule RuleOf(const Json& j) {
  quor::EventRule r;
  r.ID = Get<std::string>(j, "id");
  r.Name = Get<std::string>(j, "name");
  r.Enable = Get<bool>(j, "enable");
  r.Service = Get<std::string>(j, "service");
  r.Scope = Get<std::string>(j, "scope");
  r.RootID = Get<std::string>(j, "root_id");
  r.Devices = Get<std::string>(j, "devices");
  r.LabelID = Get<std::string>(j, "label_id");
  r.NodeIDs = Get<std::vector<std::string>>(j, "node_ids");
  r.Item = Get<std::string>(j, "item");
  // With the empty array as fallback, a body without filters simply skips the loop.
  for (const auto& f : Get<Json>(j, "filters", Json::array()))
    r.Filters.push_back({Get<std::string>(f, "tag"), Get<std::vector<std::string>>(f, "values"), Get<bool>(f, "exclude")});
  for (const auto& c : Get<Json>(j, "conditions", Json::array())) {
    quor::EventCondition x;
    x.Item = Get<std::string>(c, "item");
    x.Tags = Get<std::map<std::string, std::vector<std::string>>>(c, "tags");
    x.Mode = Get<std::string>(c, "mode");
    x.Field = Get<std::string>(c, "field");
    x.Tag = Get<std::string>(c, "tag");
    x.Op = Get<std::string>(c, "op");
    x.Value = Get<double>(c, "value");
    x.Values = Get<std::vector<std::string>>(c, "values");
    x.Window = DurOf(c, "window");
    x.Aggregate = Get<std::string>(c, "aggregate");
    x.Count = Get<int64_t>(c, "count");
    x.Percent = Get<double>(c, "percent");
    x.Change = Get<std::string>(c, "change");
    x.MaxGap = DurOf(c, "max_gap");
    r.Conditions.push_back(std::move(x));
  }
  r.GroupBy = Get<std::vector<std::string>>(j, "group_by");
  r.Level = Get<std::string>(j, "level");
  // A missing key or a value that is not an object leaves LevelFrom empty, which is different from
  // a LevelFrom whose fields are all blank.
  if (auto lf = j.find("level_from"); lf != j.end() && lf->is_object())
    r.LevelFrom = quor::EventLevelFrom{Get<std::string>(*lf, "tag"), Get<std::string>(*lf, "field"),
                                       Get<std::map<std::string, std::string>>(*lf, "map"),
                                       Get<std::string>(*lf, "default")};
  r.Handling = Get<std::string>(j, "handling");
  r.ResolveAfter = DurOf(j, "resolve_after");
  r.Capture = Get<std::vector<std::string>>(j, "capture");
  r.Bound = Get<std::string>(j, "bound");
  r.Builtin = Get<bool>(j, "builtin");
  r.CreateTime = TimeOf(Get<Json>(j, "create_time"));
  r.UpdateTime = TimeOf(Get<Json>(j, "update_time"));
  return r;
}

// The times are kept in full precision here, while the start_ms column holds the start in
// milliseconds for filtering and ordering.
Json IncidentJ(const quor::Incident& i) {
  return {{"id", i.ID},         {"rule_id", i.RuleID},     {"rule_name", i.RuleName}, {"service", i.Service},
          {"root_id", i.RootID}, {"node_id", i.NodeID},     {"group", i.Group},        {"item", i.Item},
          {"level", i.Level},   {"state", i.State},         {"handling", i.Handling},  {"value", i.Value},
          {"detail", i.Detail}, {"start", TimeJ(i.StartTime)}, {"clear", TimeJ(i.ClearTime)},
          {"end", TimeJ(i.EndTime)}, {"close_reason", i.CloseReason}};
}

// The inverse of IncidentJ. A missing "end" reads as the zero time, and ResolveIncident takes that
// to mean that the incident is still open.
quor::Incident IncidentOf(const Json& j) {
  quor::Incident i;
  i.ID = Get<std::string>(j, "id");
  i.RuleID = Get<std::string>(j, "rule_id");
  i.RuleName = Get<std::string>(j, "rule_name");
  i.Service = Get<std::string>(j, "service");
  i.RootID = Get<std::string>(j, "root_id");
  i.NodeID = Get<std::string>(j, "node_id");
  i.Group = Get<std::map<std::string, std::string>>(j, "group");
  i.Item = Get<std::string>(j, "item");
  i.Level = Get<std::string>(j, "level");
  i.State = Get<std::string>(j, "state");
  i.Handling = Get<std::string>(j, "handling");
  i.Value = Get<double>(j, "value");
  i.Detail = Get<std::map<std::string, std::string>>(j, "detail");
  i.StartTime = TimeOf(Get<Json>(j, "start"));
  i.ClearTime = TimeOf(Get<Json>(j, "clear"));
  i.EndTime = TimeOf(Get<Json>(j, "end"));
  i.CloseReason = Get<std::string>(j, "close_reason");
  return i;
}

// Of these fields only the id, root and service have columns of their own, so a change to any
// other field, such as enable, means rewriting the body.
Json NotifyJ(const quor::NotifyRule& r) {
  return {{"id", r.ID},
          {"name", r.Name},
          {"enable", r.Enable},
          {"service", r.Service},
          {"root_id", r.RootID},
          {"level_op", r.LevelOp},
          {"level", r.Level},
          {"rule_ids", r.EventRuleIDs},
          {"node_ids", r.NodeIDs},
          {"send_on", r.SendOn},
          {"cooldown", r.Cooldown.count()},
          {"min_interval", r.MinInterval.count()},
          {"contact_group_ids", r.ContactGroupIDs},
          {"create_time", TimeJ(r.CreateTime)},
          {"update_time", TimeJ(r.UpdateTime)}};
}

// The inverse of NotifyJ; note that EventRuleIDs is stored under rule_ids, and both durations as
// tick counts.
quor::NotifyRule NotifyOf(const Json& j) {
  quor::NotifyRule r;
  r.ID = Get<std::string>(j, "id");
  r.Name = Get<std::string>(j, "name");
  r.Enable = Get<bool>(j, "enable");
  r.Service = Get<std::string>(j, "service");
  r.RootID = Get<std::string>(j, "root_id");
  r.LevelOp = Get<std::string>(j, "level_op");
  r.Level = Get<std::string>(j, "level");
  r.EventRuleIDs = Get<std::vector<std::string>>(j, "rule_ids");
  r.NodeIDs = Get<std::vector<std::string>>(j, "node_ids");
  r.SendOn = Get<std::vector<std::string>>(j, "send_on");
  r.Cooldown = DurOf(j, "cooldown");
  r.MinInterval = DurOf(j, "min_interval");
  r.ContactGroupIDs = Get<std::vector<std::string>>(j, "contact_group_ids");
  r.CreateTime = TimeOf(Get<Json>(j, "create_time"));
  r.UpdateTime = TimeOf(Get<Json>(j, "update_time"));
  return r;
}

// Both recipient maps are stored as JSON objects, so their keys and values come back as strings.
Json GroupJ(const quor::ContactGroup& g) {
  return {{"id", g.ID},           {"name", g.Name},       {"to", g.To},
          {"cc", g.Cc},           {"service", g.Service}, {"root_id", g.RootID},
          {"create_time", TimeJ(g.CreateTime)}, {"update_time", TimeJ(g.UpdateTime)}};
}

quor::ContactGroup GroupOf(const Json& j) {
  quor::ContactGroup g;
  g.ID = Get<std::string>(j, "id");
  g.Name = Get<std::string>(j, "name");
  g.To = Get<std::map<std::string, std::string>>(j, "to");
  g.Cc = Get<std::map<std::string, std::string>>(j, "cc");
  g.Service = Get<std::string>(j, "service");
  g.RootID = Get<std::string>(j, "root_id");
  g.CreateTime = TimeOf(Get<Json>(j, "create_time"));
  g.UpdateTime = TimeOf(Get<Json>(j, "update_time"));
  return g;
}

// The mails of a delivery are nested in its body and have no rows of their own, so they are read
// and written together with it.
Json DispatchJ(const quor::Dispatch& d) {
  Json mails = Json::array();
  for (const auto& m : d.Mails)
    mails.push_back({{"addresses", m.Addresses}, {"status", m.Status}, {"error_code", m.ErrorCode},
                     {"reason", m.Reason}, {"time", TimeJ(m.Time_)}});
  return {{"id", d.ID},           {"service", d.Service}, {"root_id", d.RootID}, {"rule_id", d.RuleID},
          {"rule_name", d.RuleName}, {"incident_ids", d.IncidentIDs}, {"omitted", d.Omitted},
          {"error", d.Error},     {"time", TimeJ(d.Time_)}, {"mails", mails}};
}

// The inverse of DispatchJ. The mails are built by position, so the order of the values below has
// to follow the field order of the mail type.
quor::Dispatch DispatchOf(const Json& j) {
  quor::Dispatch d;
  d.ID = Get<std::string>(j, "id");
  d.Service = Get<std::string>(j, "service");
  d.RootID = Get<std::string>(j, "root_id");
  d.RuleID = Get<std::string>(j, "rule_id");
  d.RuleName = Get<std::string>(j, "rule_name");
  d.IncidentIDs = Get<std::vector<std::string>>(j, "incident_ids");
  d.Omitted = Get<int64_t>(j, "omitted");
  d.Error = Get<std::string>(j, "error");
  d.Time_ = TimeOf(Get<Json>(j, "time"));
  for (const auto& m : Get<Json>(j, "mails", Json::array()))
    d.Mails.push_back({Get<std::vector<std::string>>(m, "addresses"), Get<std::string>(m, "status"),
                       Get<std::string>(m, "error_code"), Get<std::string>(m, "reason"),
                       TimeOf(Get<Json>(m, "time"))});
  return d;
}

// Lets a list of any length travel as one bound parameter: a and b become ["a","b"], which
// json_each unpacks inside the SQL. An empty list becomes [], the text that most list filters test
// for to mean "no restriction".
std::string ListJ(const std::vector<std::string>& v) { return Json(v).dump(); }

// What the keyword of an incident list searches, lower-cased by SQLite.
std::string IncidentSearchText(const quor::Incident& i) {
  // The line breaks keep a keyword from matching across two fields: without them the id ab
  // followed by the name cd would be found by bc.
  return i.ID + "\n" + i.RuleName + "\n" + i.Item + "\n" + i.NodeID + "\n" + i.Level + "\n" + i.State;
}

// The unique id is what makes INSERT OR IGNORE skip a record that exists, across all roots of a
// table. The seq column keeps insertion order, which lists use as their order or to break ties.
// The other columns repeat values from the body so that the queries can filter without opening the
// JSON.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS event_labels ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, root_id TEXT NOT NULL, name TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS event_labels_root ON event_labels(root_id);"
    "CREATE TABLE IF NOT EXISTS event_rules ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, root_id TEXT NOT NULL, service TEXT NOT NULL,"
    " scope TEXT NOT NULL, devices TEXT NOT NULL, label_id TEXT NOT NULL, node_ids TEXT NOT NULL,"
    " enable INTEGER NOT NULL, builtin INTEGER NOT NULL, name TEXT NOT NULL, item TEXT NOT NULL, body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS event_rules_root ON event_rules(root_id, service);"
    "CREATE TABLE IF NOT EXISTS event_incidents ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, root_id TEXT NOT NULL, service TEXT NOT NULL,"
    " rule_id TEXT NOT NULL, node_id TEXT NOT NULL, item TEXT NOT NULL, level TEXT NOT NULL, state TEXT NOT NULL,"
    " start_ms INTEGER NOT NULL, search TEXT NOT NULL, body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS event_incidents_root ON event_incidents(root_id, start_ms);"
    "CREATE TABLE IF NOT EXISTS notify_rules ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, root_id TEXT NOT NULL, service TEXT NOT NULL,"
    " body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS notify_rules_root ON notify_rules(root_id);"
    "CREATE TABLE IF NOT EXISTS contact_groups ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, root_id TEXT NOT NULL, service TEXT NOT NULL,"
    " body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS contact_groups_root ON contact_groups(root_id);"
    "CREATE TABLE IF NOT EXISTS notify_deliveries ("
    " seq INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT NOT NULL UNIQUE, root_id TEXT NOT NULL, service TEXT NOT NULL,"
    " rule_id TEXT NOT NULL, time_ms INTEGER NOT NULL, body TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS notify_deliveries_root ON notify_deliveries(root_id, time_ms);";

// Offset and limit as SQL takes them: a limit of 0 or less reads everything.
int64_t LimitOf(const quor::Page& p) { return p.Limit > 0 ? p.Limit : -1; }
// SQLite reads a negative LIMIT as no limit, so a page with Limit 0 and Offset 20 skips 20 rows
// and returns the rest. A negative offset counts as 0.
int64_t OffsetOf(const quor::Page& p) { return p.Offset > 0 ? p.Offset : 0; }

}  // namespace

Result<std::unique_ptr<EventStore>> EventStore::Open(const std::string& path) {
  auto opened = sqlite::Open(path, "event store");
  if (!opened) return opened.error();
  std::unique_ptr<EventStore> s(new EventStore());
  // The store owns the connection before the schema runs, so a failure below closes it through the
  // destructor.
  s->db_ = *opened;
  if (Err e = Exec(s->db_, kSchema)) return e;
  return s;
}

// Also runs after an explicit Close, so closing a second time has to be harmless.
EventStore::~EventStore() { Close(); }

void EventStore::Close() {
  // Waits for a running operation to finish before the connection goes away.
  std::lock_guard lock(mu_);
  sqlite::CheckpointAndClose(db_);
}

// ---- Labels ----------------------------------------------------------------------

Err EventStore::SeedLabel(const quor::Label& label) {
  std::lock_guard lock(mu_);
  // A label whose id is stored already keeps its stored name and root, so seeding can be repeated.
  Stmt st(db_, "INSERT OR IGNORE INTO event_labels(id, root_id, name) VALUES (?, ?, ?)");
  if (Err e = st.Bind(label.ID).Bind(label.RootID).Bind(label.Name).Run("seed label")) return e;
  return nullptr;
}

Result<std::vector<quor::Label>> EventStore::ListLabels(const std::string& root) {
  std::lock_guard lock(mu_);
  // Labels with an empty root are shared and appear in the list of whichever root is asked for.
  // The column order here has to match the brace list that builds the label below.
  Stmt st(db_, "SELECT id, name, root_id FROM event_labels WHERE root_id IN (?, '') ORDER BY seq");
  st.Bind(root);
  std::vector<quor::Label> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.push_back({st.ColText(0), st.ColText(1), st.ColText(2)});
  // The loop also ends on an error, so anything but SQLITE_DONE is reported and the partial list
  // is dropped.
  if (rc != SQLITE_DONE) return st.Error("list labels");
  return out;
}

// ---- Event rules -------------------------------------------------------------------

namespace {

// The rule list's filter; bound in this order by BindRuleFilter.
constexpr const char* kRuleWhere =
    " WHERE root_id IN (?1, '') AND (?2 = '' OR service = ?2) AND (?3 = '' OR scope = ?3)"
    " AND (?4 = '' OR devices = ?4) AND (?5 IS NULL OR enable = ?5)"
    " AND (?6 = '' OR instr(lower(name), lower(?6)) > 0)"
    " AND (?7 = '[]' OR item IN (SELECT value FROM json_each(?7)))"
    " AND (?8 = '' OR (devices = 'nodes' AND EXISTS (SELECT 1 FROM json_each(node_ids) WHERE value = ?8))"
    "      OR (devices = 'label' AND label_id IN (SELECT value FROM json_each(?9)))"
    "      OR devices NOT IN ('nodes', 'label'))";

}  // namespace

// A NodeID keeps the rules that can apply to that node. For n1 with the labels ["l1"], a rule on
// nodes must list n1, a rule on a label must have label_id l1, and a rule with another devices
// value passes as it is. Without a NodeID the labels have no effect.
Result<quor::EventRulePage> EventStore::ListEventRules(const quor::Page& page, const quor::EventRuleFilter& f,
                                                       const std::vector<std::string>& node_labels) {
  std::lock_guard lock(mu_);
  // Used for both statements, so that the total and the page follow the same filter. The values go
  // to ?1 to ?9 in this order, and it must change together with kRuleWhere.
  auto bind = [&](Stmt& st) {
    st.Bind(f.RootID).Bind(f.Service).Bind(f.Scope).Bind(f.Devices);
    // Three cases: NULL lists rules in either state, 1 the enabled ones and 0 the disabled ones.
    // Binding 0 for "not given" would hide the enabled rules.
    if (f.Enable) st.Bind(*f.Enable ? 1 : 0);
    else st.BindNull();
    st.Bind(f.Keyword).Bind(ListJ(f.Items)).Bind(f.NodeID).Bind(ListJ(node_labels));
  };
  quor::EventRulePage out;
  {
    // Counts all matches regardless of the page. The joined SQL text lives only until the end of
    // this declaration, so the statement has to be prepared in its constructor.
    Stmt count(db_, (std::string("SELECT count(*) FROM event_rules") + kRuleWhere).c_str());
    bind(count);
    if (count.Step() != SQLITE_ROW) return count.Error("count event rules");
    out.Total = count.ColInt(0);
  }
  // Built-in rules come first, then the rest in the order they were added; seq is unique, so rows
  // do not swap between pages.
  Stmt st(db_, (std::string("SELECT body FROM event_rules") + kRuleWhere +
                " ORDER BY builtin DESC, seq LIMIT ?10 OFFSET ?11").c_str());
  bind(st);
  // Continues after the nine filter values, at ?10 and ?11.
  st.Bind(LimitOf(page)).Bind(OffsetOf(page));
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.Rules.push_back(RuleOf(Json::parse(st.ColText(0), nullptr, false)));
  if (rc != SQLITE_DONE) return st.Error("list event rules");
  return out;
}

Result<std::optional<quor::EventRule>> EventStore::GetEventRule(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT body FROM event_rules WHERE id = ?");
  int rc = st.Bind(id).Step();
  // No row is an ordinary answer here: an empty optional and not an error.
  if (rc == SQLITE_DONE) return std::optional<quor::EventRule>();
  if (rc != SQLITE_ROW) return st.Error("get event rule");
  return std::optional<quor::EventRule>(RuleOf(Json::parse(st.ColText(0), nullptr, false)));
}

namespace {

// Writes every column of a rule row; `insert` picks the statement. `changes`,
// when given, gets the number of rows written.
Err WriteRule(sqlite3* db, const quor::EventRule& r, bool insert, const char* what, int* changes = nullptr) {
  // Both statements take the same twelve values in the same order, with the id last, so one
  // sequence of binds serves both. A new column has to be added to both texts and to the binds at
  // the same position.
  Stmt st(db, insert ? "INSERT OR IGNORE INTO event_rules(root_id, service, scope, devices, label_id, node_ids,"
                       " enable, builtin, name, item, body, id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)"
                     : "UPDATE event_rules SET root_id = ?, service = ?, scope = ?, devices = ?, label_id = ?,"
                       " node_ids = ?, enable = ?, builtin = ?, name = ?, item = ?, body = ? WHERE id = ?");
  st.Bind(r.RootID).Bind(r.Service).Bind(r.Scope).Bind(r.Devices).Bind(r.LabelID).Bind(ListJ(r.NodeIDs));
  st.Bind(r.Enable ? 1 : 0).Bind(r.Builtin ? 1 : 0).Bind(r.Name).Bind(r.Item).Bind(RuleJ(r).dump()).Bind(r.ID);
  if (Err e = st.Run(what)) return e;
  // For an insert 0 means that the id was taken and nothing was written; CreateEventRule turns
  // that into an error.
  if (changes) *changes = st.Changes();
  return nullptr;
}

}  // namespace

Err EventStore::SeedBuiltinRule(quor::EventRule rule) {
  // Set here whatever the caller passed, because DeleteEventRule decides by this flag.
  rule.Builtin = true;
  if (rule.CreateTime.IsZero()) rule.CreateTime = rule.UpdateTime = quor::Time::Now();
  std::lock_guard lock(mu_);
  // An existing row is left alone, so a built-in rule that was switched off stays off when it is
  // seeded again.
  return WriteRule(db_, rule, true, "seed built-in rule");
}

Result<quor::EventRule> EventStore::CreateEventRule(quor::EventRule rule) {
  // Built-in rules are installed under these identifiers, also for roots added later.
  if (rule.ID.rfind(kBuiltinRulePrefix, 0) == 0)
    return Coded("shared.request.param_invalid", "ruleId", rule.ID,
                 torvane::util::Sprintf("identifiers beginning %q are the platform's", kBuiltinRulePrefix));
  if (rule.ID.empty()) rule.ID = torvane::errors::NewTraceID();
  // Overwrites whatever times the caller sent; both are equal on a new rule.
  rule.CreateTime = rule.UpdateTime = quor::Time::Now();
  std::lock_guard lock(mu_);
  int changes = 0;
  if (Err e = WriteRule(db_, rule, true, "create event rule", &changes)) return e;
  // The insert itself is the test for a duplicate, so no separate lookup is needed beforehand.
  if (changes == 0) return Taken("ruleId", rule.ID, "event rule");
  return rule;
}

// Replaces the whole rule: a field the caller leaves blank is stored blank. The read and the write
// happen under one hold of the lock, so no other call on this store can delete or change the rule
// between them.
Result<quor::EventRule> EventStore::UpdateEventRule(quor::EventRule rule) {
  std::lock_guard lock(mu_);
  Stmt get(db_, "SELECT body FROM event_rules WHERE id = ?");
  int rc = get.Bind(rule.ID).Step();
  if (rc == SQLITE_DONE) return NotFound("ruleId", rule.ID, "event rule");
  if (rc != SQLITE_ROW) return get.Error("read event rule");
  quor::EventRule stored = RuleOf(Json::parse(get.ColText(0), nullptr, false));
  // What the caller does not own stays as stored.
  rule.Builtin = stored.Builtin;
  rule.CreateTime = stored.CreateTime;
  rule.UpdateTime = quor::Time::Now();
  if (Err e = WriteRule(db_, rule, false, "update event rule")) return e;
  return rule;
}

// Reads the flag first, so that an unknown id and a built-in rule give different errors and
// neither reaches the DELETE.
Err EventStore::DeleteEventRule(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt get(db_, "SELECT builtin FROM event_rules WHERE id = ?");
  int rc = get.Bind(id).Step();
  if (rc == SQLITE_DONE) return NotFound("ruleId", id, "event rule");
  if (rc != SQLITE_ROW) return get.Error("read event rule");
  if (get.ColInt(0) != 0) return Coded(kCodeBuiltinRule, "ruleId", id, "a built-in rule cannot be deleted");
  Stmt del(db_, "DELETE FROM event_rules WHERE id = ?");
  if (Err e = del.Bind(id).Run("delete event rule")) return e;
  return nullptr;
}

// The flag is stored twice, in the enable column that lists filter by and in the body that readers
// use. The rule is therefore read, changed and written whole; updating the column alone would let
// the two disagree.
Err EventStore::SetEventRuleEnable(const std::string& id, bool enable) {
  std::lock_guard lock(mu_);
  Stmt get(db_, "SELECT body FROM event_rules WHERE id = ?");
  int rc = get.Bind(id).Step();
  if (rc == SQLITE_DONE) return NotFound("ruleId", id, "event rule");
  if (rc != SQLITE_ROW) return get.Error("read event rule");
  quor::EventRule r = RuleOf(Json::parse(get.ColText(0), nullptr, false));
  r.Enable = enable;
  r.UpdateTime = quor::Time::Now();
  return WriteRule(db_, r, false, "enable event rule");
}

// ---- Incidents -----------------------------------------------------------------------

namespace {

// As with rules, one sequence of binds with the id last serves both statements. The search text
// goes through SQLite's lower(), the same function that ListIncidents applies to the keyword, so
// both sides fold case alike.
Err WriteIncident(sqlite3* db, const quor::Incident& i, bool insert, const char* what) {
  Stmt st(db, insert ? "INSERT OR IGNORE INTO event_incidents(root_id, service, rule_id, node_id, item, level,"
                       " state, start_ms, search, body, id) VALUES (?, ?, ?, ?, ?, ?, ?, ?, lower(?), ?, ?)"
                     : "UPDATE event_incidents SET root_id = ?, service = ?, rule_id = ?, node_id = ?, item = ?,"
                       " level = ?, state = ?, start_ms = ?, search = lower(?), body = ? WHERE id = ?");
  st.Bind(i.RootID).Bind(i.Service).Bind(i.RuleID).Bind(i.NodeID).Bind(i.Item).Bind(i.Level).Bind(i.State);
  st.Bind(Millis(i.StartTime)).Bind(IncidentSearchText(i)).Bind(IncidentJ(i).dump()).Bind(i.ID);
  return st.Run(what);
}

}  // namespace

Err EventStore::SeedIncidents(const std::vector<quor::Incident>& incidents) {
  std::lock_guard lock(mu_);
  // Constructed after the lock, so a rollback or commit is over before another thread gets the
  // connection. One transaction makes the batch all or nothing, but an incident whose id exists is
  // skipped and does not fail it.
  Transaction tx(db_);
  if (!tx.begun()) return tx.begin_error();
  for (const auto& i : incidents)
    if (Err e = WriteIncident(db_, i, true, "seed incident")) return e;  // rolled back
  return tx.Commit();
}

// Two node filters apply together: the ids in the filter and network_nodes. They differ when
// empty: an empty NodeIDs means any node, while an empty network_nodes matches none, and only a
// missing one lifts the restriction. Incidents are listed for exactly the given root.
Result<quor::IncidentPage> EventStore::ListIncidents(const quor::Page& page, const quor::IncidentFilter& f,
                                                     const std::optional<std::vector<std::string>>& network_nodes) {
  static const std::string kWhere =
      " WHERE root_id = ?1 AND (?2 = '' OR service = ?2) AND (?3 = '' OR rule_id = ?3)"
      " AND (?4 = '[]' OR level IN (SELECT value FROM json_each(?4))) AND (?5 = '' OR state = ?5)"
      " AND (?6 IS NULL OR start_ms >= ?6) AND (?7 IS NULL OR start_ms <= ?7)"
      " AND (?8 = '[]' OR node_id IN (SELECT value FROM json_each(?8)))"
      " AND (?9 = '[]' OR item IN (SELECT value FROM json_each(?9)))"
      " AND (?10 = '' OR instr(search, lower(?10)) > 0)"
      " AND (?11 IS NULL OR node_id IN (SELECT value FROM json_each(?11)))";
  std::lock_guard lock(mu_);
  // Fills ?1 to ?11 in the order of the clause above, for the count and for the page alike.
  auto bind = [&](Stmt& st) {
    st.Bind(f.RootID).Bind(f.Service).Bind(f.RuleID).Bind(ListJ(f.Levels)).Bind(f.State);
    // Compared in milliseconds, with both ends included: a start of 1000 and a stop of 2000 keep
    // incidents that began at 1000 and at 2000.
    if (f.Start) st.Bind(f.Start->ToUnixMilli());
    else st.BindNull();
    if (f.Stop) st.Bind(f.Stop->ToUnixMilli());
    else st.BindNull();
    st.Bind(ListJ(f.NodeIDs)).Bind(ListJ(f.Items)).Bind(f.Keyword);
    // An empty vector is bound as [], which no node_id is in, so the list is empty; NULL switches
    // the condition off.
    if (network_nodes) st.Bind(ListJ(*network_nodes));
    else st.BindNull();
  };
  quor::IncidentPage out;
  {
    Stmt count(db_, ("SELECT count(*) FROM event_incidents" + kWhere).c_str());
    bind(count);
    if (count.Step() != SQLITE_ROW) return count.Error("count incidents");
    out.Total = count.ColInt(0);
  }
  // Newest first. Incidents that began in the same millisecond are ordered by seq, so that one
  // does not show up on two pages while another is missed.
  Stmt st(db_, ("SELECT body FROM event_incidents" + kWhere + " ORDER BY start_ms DESC, seq DESC LIMIT ?12 OFFSET ?13")
                   .c_str());
  bind(st);
  st.Bind(LimitOf(page)).Bind(OffsetOf(page));
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.Incidents.push_back(IncidentOf(Json::parse(st.ColText(0), nullptr, false)));
  if (rc != SQLITE_DONE) return st.Error("list incidents");
  return out;
}

// An unknown id gives an empty optional; errors are left for the database itself.
Result<std::optional<quor::Incident>> EventStore::GetIncident(const std::string& id) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT body FROM event_incidents WHERE id = ?");
  int rc = st.Bind(id).Step();
  if (rc == SQLITE_DONE) return std::optional<quor::Incident>();
  if (rc != SQLITE_ROW) return st.Error("get incident");
  return std::optional<quor::Incident>(IncidentOf(Json::parse(st.ColText(0), nullptr, false)));
}

// Closes an open incident and returns it as stored; an unknown id gives an empty optional. Reading
// and writing under one lock means that of two calls at once the second sees the first one's end
// time.
Result<std::optional<quor::Incident>> EventStore::ResolveIncident(const std::string& id, quor::Time now) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT body FROM event_incidents WHERE id = ?");
  int rc = st.Bind(id).Step();
  if (rc == SQLITE_DONE) return std::optional<quor::Incident>();
  if (rc != SQLITE_ROW) return st.Error("read incident");
  quor::Incident i = IncidentOf(Json::parse(st.ColText(0), nullptr, false));
  // Already ended: returned unchanged, so a repeated call does not move the end time or replace
  // the reason.
  if (!i.EndTime.IsZero()) return std::optional<quor::Incident>(i);
  i.State = "resolved";
  i.EndTime = now;
  // Kept when the condition had cleared earlier: cleared at 100 and resolved at 160 stays 100 with
  // an end of 160. If it had not cleared, both times are 160.
  if (i.ClearTime.IsZero()) i.ClearTime = now;
  i.CloseReason = "resolved by a user";
  if (Err e = WriteIncident(db_, i, false, "resolve incident")) return e;
  return std::optional<quor::Incident>(i);
}

// ---- Notification rules and contact groups ----------------------------------------------

namespace {

// The two record kinds kept as (id, root, service, body) rows.
template <class Rec>
struct BodyTable;
// What the shared functions need to know about a record kind: its table, the identifier name and
// noun for errors, the roots a list covers and the JSON conversions. The general template has no
// body, so using a kind without a specialization fails to compile.
template <>
struct BodyTable<quor::NotifyRule> {
  static constexpr const char* table = "notify_rules";
  static constexpr const char* key = "notifyRuleId";
  static constexpr const char* what = "notification rule";
  // Rules of "platform" apply in every root, so a root's list shows them too.
  static constexpr const char* roots = "root_id IN (?1, 'platform')";
  static Json J(const quor::NotifyRule& r) { return NotifyJ(r); }
  static quor::NotifyRule Of(const Json& j) { return NotifyOf(j); }
};
template <>
struct BodyTable<quor::ContactGroup> {
  static constexpr const char* table = "contact_groups";
  static constexpr const char* key = "groupId";
  static constexpr const char* what = "contact group";
  // Unlike notification rules, groups are listed for their own root alone.
  static constexpr const char* roots = "root_id = ?1";
  static Json J(const quor::ContactGroup& g) { return GroupJ(g); }
  static quor::ContactGroup Of(const Json& j) { return GroupOf(j); }
};

// The shared list/get/create/update/delete of the body tables, under the store's lock.
template <class Rec>
Result<std::pair<std::vector<Rec>, int64_t>> ListBodies(sqlite3* db, const std::string& service,
                                                        const std::string& root, const quor::Page& page) {
  using T = BodyTable<Rec>;
  // Table name and root condition are constants of the trait, while the values that callers pass
  // are bound. Both root conditions use just ?1, which leaves ?2 for the service and ?3 and ?4 for
  // the page.
  const std::string where = std::string(" WHERE ") + T::roots + " AND (?2 = '' OR service = ?2)";
  std::pair<std::vector<Rec>, int64_t> out;
  {
    Stmt count(db, (std::string("SELECT count(*) FROM ") + T::table + where).c_str());
    if (count.Bind(root).Bind(service).Step() != SQLITE_ROW) return count.Error("count");
    // The number of all matching rows, so a caller can tell how many lie beyond the page.
    out.second = count.ColInt(0);
  }
  Stmt st(db, (std::string("SELECT body FROM ") + T::table + where + " ORDER BY seq LIMIT ?3 OFFSET ?4").c_str());
  st.Bind(root).Bind(service).Bind(LimitOf(page)).Bind(OffsetOf(page));
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.first.push_back(T::Of(Json::parse(st.ColText(0), nullptr, false)));
  if (rc != SQLITE_DONE) return st.Error("list");
  return out;
}

// Looks up by id alone, without regard to the root; a missing row is an empty optional.
template <class Rec>
Result<std::optional<Rec>> GetBody(sqlite3* db, const std::string& id) {
  using T = BodyTable<Rec>;
  Stmt st(db, (std::string("SELECT body FROM ") + T::table + " WHERE id = ?").c_str());
  int rc = st.Bind(id).Step();
  if (rc == SQLITE_DONE) return std::optional<Rec>();
  if (rc != SQLITE_ROW) return st.Error("get");
  return std::optional<Rec>(T::Of(Json::parse(st.ColText(0), nullptr, false)));
}

// Inserts (never replacing) or updates the row; the number of rows changed.
template <class Rec>
Result<int> WriteBody(sqlite3* db, const Rec& r, bool insert) {
  using T = BodyTable<Rec>;
  // The id comes last in both texts so that the binds below fit either one.
  std::string sql = insert ? std::string("INSERT OR IGNORE INTO ") + T::table +
                                 "(root_id, service, body, id) VALUES (?, ?, ?, ?)"
                           : std::string("UPDATE ") + T::table + " SET root_id = ?, service = ?, body = ? WHERE id = ?";
  Stmt st(db, sql.c_str());
  if (Err e = st.Bind(r.RootID).Bind(r.Service).Bind(T::J(r).dump()).Bind(r.ID).Run("write")) return e;
  return st.Changes();
}

// Returns the record as stored, with its identifier and times filled in, so the caller learns a
// generated id.
template <class Rec>
Result<Rec> CreateBody(sqlite3* db, Rec r) {
  if (r.ID.empty()) r.ID = torvane::errors::NewTraceID();
  r.CreateTime = r.UpdateTime = quor::Time::Now();
  auto n = WriteBody(db, r, true);
  if (!n) return n.error();
  // The insert was ignored because the id exists; the stored record is untouched.
  if (*n == 0) return Taken(BodyTable<Rec>::key, r.ID, BodyTable<Rec>::what);
  return r;
}

// The create time stays as stored.
template <class Rec>
Result<Rec> UpdateBody(sqlite3* db, Rec r) {
  // The stored record supplies the create time and also shows that the id exists, since an UPDATE
  // that matches no row would succeed without writing.
  auto stored = GetBody<Rec>(db, r.ID);
  if (!stored) return stored.error();
  if (!*stored) return NotFound(BodyTable<Rec>::key, r.ID, BodyTable<Rec>::what);
  r.CreateTime = (*stored)->CreateTime;
  r.UpdateTime = quor::Time::Now();
  auto n = WriteBody(db, r, false);
  if (!n) return n.error();
  return r;
}

template <class Rec>
Err DeleteBody(sqlite3* db, const std::string& id) {
  using T = BodyTable<Rec>;
  Stmt st(db, (std::string("DELETE FROM ") + T::table + " WHERE id = ?").c_str());
  if (Err e = st.Bind(id).Run("delete")) return e;
  // The DELETE succeeds for an unknown id too, so the row count is what tells the two cases apart.
  if (st.Changes() == 0) return NotFound(T::key, id, T::what);
  return nullptr;
}

}  // namespace

Result<quor::NotifyRulePage> EventStore::ListNotifyRules(const std::string& service, const std::string& root,
                                                         const quor::Page& page) {
  std::lock_guard lock(mu_);
  // The pair holds the page of records first and the total second.
  auto r = ListBodies<quor::NotifyRule>(db_, service, root, page);
  if (!r) return r.error();
  return quor::NotifyRulePage{std::move(r->first), r->second};
}

Result<std::optional<quor::NotifyRule>> EventStore::GetNotifyRule(const std::string& id) {
  std::lock_guard lock(mu_);
  return GetBody<quor::NotifyRule>(db_, id);
}

Result<quor::NotifyRule> EventStore::CreateNotifyRule(quor::NotifyRule rule) {
  std::lock_guard lock(mu_);
  // The record type passed here selects the table, through BodyTable.
  return CreateBody(db_, std::move(rule));
}

Result<quor::NotifyRule> EventStore::UpdateNotifyRule(quor::NotifyRule rule) {
  std::lock_guard lock(mu_);
  return UpdateBody(db_, std::move(rule));
}

Err EventStore::DeleteNotifyRule(const std::string& id) {
  std::lock_guard lock(mu_);
  return DeleteBody<quor::NotifyRule>(db_, id);
}

// This kind has no enable column, so the flag is changed by rewriting the body. It uses GetBody
// and WriteBody under one hold of the lock, and not the public methods, which take mu_ themselves.
Err EventStore::SetNotifyRuleEnable(const std::string& id, bool enable) {
  std::lock_guard lock(mu_);
  auto stored = GetBody<quor::NotifyRule>(db_, id);
  if (!stored) return stored.error();
  // The name and noun repeat those of BodyTable<NotifyRule>, so that this error looks like the
  // ones from update and delete.
  if (!*stored) return NotFound("notifyRuleId", id, "notification rule");
  quor::NotifyRule r = **stored;
  r.Enable = enable;
  r.UpdateTime = quor::Time::Now();
  auto n = WriteBody(db_, r, false);
  return n ? nullptr : n.error();
}

Result<quor::ContactGroupPage> EventStore::ListContactGroups(const std::string& service, const std::string& root,
                                                             const quor::Page& page) {
  std::lock_guard lock(mu_);
  auto r = ListBodies<quor::ContactGroup>(db_, service, root, page);
  if (!r) return r.error();
  return quor::ContactGroupPage{std::move(r->first), r->second};
}

Result<std::optional<quor::ContactGroup>> EventStore::GetContactGroup(const std::string& id) {
  std::lock_guard lock(mu_);
  return GetBody<quor::ContactGroup>(db_, id);
}

Result<quor::ContactGroup> EventStore::CreateContactGroup(quor::ContactGroup group) {
  std::lock_guard lock(mu_);
  return CreateBody(db_, std::move(group));
}

Result<quor::ContactGroup> EventStore::UpdateContactGroup(quor::ContactGroup group) {
  std::lock_guard lock(mu_);
  // The id has to exist already; an update does not create a group.
  return UpdateBody(db_, std::move(group));
}

Err EventStore::DeleteContactGroup(const std::string& id) {
  std::lock_guard lock(mu_);
  return DeleteBody<quor::ContactGroup>(db_, id);
}

// ---- Deliveries -------------------------------------------------------------------------

Err EventStore::SeedDispatch(const quor::Dispatch& d) {
  std::lock_guard lock(mu_);
  // A delivery whose id is stored already is kept as it is, so seeding can be repeated.
  Stmt st(db_, "INSERT OR IGNORE INTO notify_deliveries(id, root_id, service, rule_id, time_ms, body)"
               " VALUES (?, ?, ?, ?, ?, ?)");
  st.Bind(d.ID).Bind(d.RootID).Bind(d.Service).Bind(d.RuleID).Bind(Millis(d.Time_)).Bind(DispatchJ(d).dump());
  if (Err e = st.Run("seed delivery")) return e;
  return nullptr;
}

// Filters deliveries of one root by service, rule and time. A missing start or stop leaves that
// side open, and both limits are inclusive.
Result<quor::DispatchPage> EventStore::ListDeliveries(const quor::Page& page, const quor::DeliveryFilter& f) {
  static const std::string kWhere =
      " WHERE root_id = ?1 AND (?2 = '' OR service = ?2) AND (?3 = '' OR rule_id = ?3)"
      " AND (?4 IS NULL OR time_ms >= ?4) AND (?5 IS NULL OR time_ms <= ?5)";
  std::lock_guard lock(mu_);
  // Fills ?1 to ?5 for the count and for the page; the page adds its limit and offset as ?6 and
  // ?7.
  auto bind = [&](Stmt& st) {
    st.Bind(f.RootID).Bind(f.Service).Bind(f.RuleID);
    if (f.Start) st.Bind(f.Start->ToUnixMilli());
    else st.BindNull();
    if (f.Stop) st.Bind(f.Stop->ToUnixMilli());
    else st.BindNull();
  };
  quor::DispatchPage out;
  {
    Stmt count(db_, ("SELECT count(*) FROM notify_deliveries" + kWhere).c_str());
    bind(count);
    if (count.Step() != SQLITE_ROW) return count.Error("count deliveries");
    out.Total = count.ColInt(0);
  }
  // Newest first, with seq deciding between deliveries of the same millisecond.
  Stmt st(db_, ("SELECT body FROM notify_deliveries" + kWhere + " ORDER BY time_ms DESC, seq DESC LIMIT ?6 OFFSET ?7")
                   .c_str());
  bind(st);
  st.Bind(LimitOf(page)).Bind(OffsetOf(page));
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.Dispatches.push_back(DispatchOf(Json::parse(st.ColText(0), nullptr, false)));
  if (rc != SQLITE_DONE) return st.Error("list deliveries");
  return out;
}

}  // namespace host
