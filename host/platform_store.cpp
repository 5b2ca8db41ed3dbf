#include "host/platform_store.hpp"

#include <sqlite3.h>

#include "host/sqlite_util.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Err;
using quor::Result;
using torvane::util::Errorf;

namespace {

constexpr const char* kOwner = "platform database";

using sqlite::Blob;

class Stmt : public sqlite::Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql, const std::vector<sqlite::Bind>& binds = {})
      : sqlite::Stmt(db, sql, binds, kOwner) {}
};

class Tx : public sqlite::Transaction {
 public:
  explicit Tx(sqlite3* db) : sqlite::Transaction(db, kOwner) {}
};

// Seconds and nanoseconds apart: a time from a node may lie beyond what 64 bits of nanoseconds hold.
quor::Time TimeOf(int64_t sec, int64_t nsec) { return quor::Time::Unix(sec, nsec); }

quor::Value PointToJson(const quor::EventPoint& p) {
  quor::Value fields = quor::Value::object();
  for (const auto& [k, v] : p.Fields) fields[k] = v;
  return {{"item", p.Item}, {"tags", p.Tags}, {"fields", std::move(fields)}};
}

bool PointFromJson(const std::string& text, quor::Time at, quor::EventPoint* out) {
  quor::Value v = quor::Value::parse(text, nullptr, false);
  if (!v.is_object()) return false;
  try {
    out->Item = v.value("item", std::string());
    out->Tags = v.value("tags", std::map<std::string, std::string>());
    out->Fields.clear();
    if (auto it = v.find("fields"); it != v.end() && it->is_object())
      for (const auto& [k, f] : it->items()) out->Fields[k] = f;
  } catch (const std::exception&) {
    return false;  // never written by us; skip it
  }
  out->Time_ = at;
  return true;
}

}  // namespace

Result<std::unique_ptr<PlatformStore>> PlatformStore::Open(const std::string& path) {
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    if (db) sqlite3_close(db);
    return Errorf("open the platform's database %q: %s", path, msg);
  }
  std::unique_ptr<PlatformStore> s(new PlatformStore(db));
  sqlite3_busy_timeout(db, 5000);
  if (Err e = sqlite::Exec(
          db,
          "CREATE TABLE IF NOT EXISTS platform_config_ops ("
          " seq INTEGER PRIMARY KEY AUTOINCREMENT, node TEXT NOT NULL, op_id TEXT NOT NULL UNIQUE, text BLOB NOT NULL);"
          "CREATE INDEX IF NOT EXISTS platform_config_ops_node ON platform_config_ops(node, seq);"
          "CREATE TABLE IF NOT EXISTS platform_applied_ops ("
          " seq INTEGER PRIMARY KEY AUTOINCREMENT, node TEXT NOT NULL, operation TEXT NOT NULL,"
          " text BLOB NOT NULL, at_sec INTEGER NOT NULL, at_nsec INTEGER NOT NULL);"
          "CREATE INDEX IF NOT EXISTS platform_applied_ops_node ON platform_applied_ops(node, seq);"
          "CREATE TABLE IF NOT EXISTS platform_event_points ("
          " seq INTEGER PRIMARY KEY AUTOINCREMENT, node TEXT NOT NULL, at_sec INTEGER NOT NULL,"
          " at_nsec INTEGER NOT NULL, body TEXT NOT NULL);"))
    return e;
  return s;
}

PlatformStore::~PlatformStore() { sqlite3_close(db_); }

Result<std::map<std::string, std::vector<quor::ConfigOp>>> PlatformStore::LoadConfigOps() {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT node, op_id, text FROM platform_config_ops ORDER BY seq");
  std::map<std::string, std::vector<quor::ConfigOp>> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out[st.Text(0)].push_back({st.Text(1), st.Text(2), "service"});
  if (rc != SQLITE_DONE) return st.Error("select");
  return out;
}

Result<std::vector<quor::ConfigOp>> PlatformStore::AddConfigOps(const std::string& node,
                                                                const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.begun()) return tx.begin_error();
  std::vector<quor::ConfigOp> added;
  for (const auto& text : texts) {
    // The identifier follows the row's own number, which AUTOINCREMENT never gives twice.
    Stmt ins(db_, "INSERT INTO platform_config_ops (node, op_id, text) VALUES (?1, '', ?2)", {node, Blob{text}});
    if (Err e = ins.Run("insert")) return e;
    int64_t seq = sqlite3_last_insert_rowid(db_);
    std::string id = "op-" + std::to_string(seq);
    if (Err e = Stmt(db_, "UPDATE platform_config_ops SET op_id = ?1 WHERE seq = ?2", {id, seq}).Run("insert"))
      return e;
    added.push_back({id, text, "service"});
  }
  if (Err e = tx.Commit()) return e;
  return added;
}

Err PlatformStore::UpdateConfigOp(const std::string& node, const std::string& op_id, const std::string& text) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "UPDATE platform_config_ops SET text = ?1 WHERE node = ?2 AND op_id = ?3", {Blob{text}, node, op_id});
  if (Err e = st.Run("update")) return e;
  if (sqlite3_changes(db_) == 0) return Errorf("config operation %q not found on node %q", op_id, node);
  return nullptr;
}

Err PlatformStore::DeleteConfigOps(const std::string& node, const std::vector<std::string>& op_ids) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.begun()) return tx.begin_error();
  for (const auto& id : op_ids) {
    if (Err e = Stmt(db_, "DELETE FROM platform_config_ops WHERE node = ?1 AND op_id = ?2", {node, id}).Run("delete"))
      return e;
    if (sqlite3_changes(db_) == 0) return Errorf("config operation %q not found on node %q", id, node);
  }
  return tx.Commit();
}

Err PlatformStore::AddAppliedOp(const std::string& node, const AppliedOp& op) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.begun()) return tx.begin_error();
  Stmt ins(db_, "INSERT INTO platform_applied_ops (node, operation, text, at_sec, at_nsec) VALUES (?1, ?2, ?3, ?4, ?5)",
           {node, op.Operation, Blob{op.Text}, op.At.sec, int64_t{op.At.nsec}});
  if (Err e = ins.Run("insert")) return e;
  Stmt trim(db_,
            "DELETE FROM platform_applied_ops WHERE node = ?1 AND seq NOT IN"
            " (SELECT seq FROM platform_applied_ops WHERE node = ?1 ORDER BY seq DESC LIMIT ?2)",
            {node, kMaxAppliedOpsPerNode});
  if (Err e = trim.Run("trim")) return e;
  return tx.Commit();
}

Result<std::vector<AppliedOp>> PlatformStore::AppliedOps(const std::string& node) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT operation, text, at_sec, at_nsec FROM platform_applied_ops WHERE node = ?1 ORDER BY seq",
          {node});
  std::vector<AppliedOp> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out.push_back({st.Text(0), st.Text(1), TimeOf(st.Int(2), st.Int(3))});
  if (rc != SQLITE_DONE) return st.Error("select");
  return out;
}

Err PlatformStore::AddEventPoints(const std::string& node, const std::vector<quor::EventPoint>& points) {
  if (points.empty()) return nullptr;
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.begun()) return tx.begin_error();
  for (const auto& p : points) {
    std::string body = PointToJson(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    Stmt ins(db_, "INSERT INTO platform_event_points (node, at_sec, at_nsec, body) VALUES (?1, ?2, ?3, ?4)",
             {node, p.Time_.sec, int64_t{p.Time_.nsec}, std::move(body)});
    if (Err e = ins.Run("insert")) return e;
  }
  Stmt trim(db_, "DELETE FROM platform_event_points WHERE seq <= (SELECT MAX(seq) FROM platform_event_points) - ?1",
            {kMaxStoredEventPoints});
  if (Err e = trim.Run("trim")) return e;
  return tx.Commit();
}

Result<std::vector<StoredEventPoint>> PlatformStore::LoadEventPoints() {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT node, at_sec, at_nsec, body FROM platform_event_points ORDER BY seq");
  std::vector<StoredEventPoint> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    StoredEventPoint p;
    p.NodeID = st.Text(0);
    if (PointFromJson(st.Text(3), TimeOf(st.Int(1), st.Int(2)), &p.Point)) out.push_back(std::move(p));
  }
  if (rc != SQLITE_DONE) return st.Error("select");
  return out;
}

}  // namespace host
