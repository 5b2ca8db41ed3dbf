#include "host/platform_store.hpp"

#include <sqlite3.h>

#include "host/sqlite_exec.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Err;
using quor::Result;
using torvane::util::Errorf;

namespace {

// A prepared statement, finalised on scope exit; values are bound, never pasted.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Text(int i, const std::string& v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  // Bytes as they are: a configuration text need not be UTF-8.
  Stmt& Blob(int i, const std::string& v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  bool ok() const { return rc_ == SQLITE_OK; }
  // SQLITE_ROW, SQLITE_DONE or an error.
  int Step() { return rc_ == SQLITE_OK ? sqlite3_step(st_) : rc_; }
  bool Done() { return Step() == SQLITE_DONE; }

  std::string ColText(int i) {
    const void* p = sqlite3_column_blob(st_, i);
    int n = sqlite3_column_bytes(st_, i);
    return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
  }
  int64_t ColInt(int i) { return sqlite3_column_int64(st_, i); }

 private:
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Commits at Commit(); rolls back when left without it.
class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) { ok_ = sqlite3_exec(db_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK; }
  ~Tx() {
    if (ok_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  bool Commit() {
    done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
    return done_;
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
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
  if (Err e = SqliteExec(db,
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

Err PlatformStore::Fail(const char* what) { return Errorf("platform database: %s: %s", what, sqlite3_errmsg(db_)); }

Result<std::map<std::string, std::vector<quor::ConfigOp>>> PlatformStore::LoadConfigOps() {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT node, op_id, text FROM platform_config_ops ORDER BY seq");
  if (!st.ok()) return Fail("select");
  std::map<std::string, std::vector<quor::ConfigOp>> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) out[st.ColText(0)].push_back({st.ColText(1), st.ColText(2), "service"});
  if (rc != SQLITE_DONE) return Fail("select");
  return out;
}

Result<std::vector<quor::ConfigOp>> PlatformStore::AddConfigOps(const std::string& node,
                                                                const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.ok()) return Fail("begin");
  std::vector<quor::ConfigOp> added;
  for (const auto& text : texts) {
    // The identifier follows the row's own number, which AUTOINCREMENT never gives twice.
    Stmt ins(db_, "INSERT INTO platform_config_ops (node, op_id, text) VALUES (?1, '', ?2)");
    if (!ins.Text(1, node).Blob(2, text).Done()) return Fail("insert");
    int64_t seq = sqlite3_last_insert_rowid(db_);
    std::string id = "op-" + std::to_string(seq);
    Stmt name(db_, "UPDATE platform_config_ops SET op_id = ?1 WHERE seq = ?2");
    if (!name.Text(1, id).Int(2, seq).Done()) return Fail("insert");
    added.push_back({id, text, "service"});
  }
  if (!tx.Commit()) return Fail("commit");
  return added;
}

Err PlatformStore::UpdateConfigOp(const std::string& node, const std::string& op_id, const std::string& text) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "UPDATE platform_config_ops SET text = ?1 WHERE node = ?2 AND op_id = ?3");
  if (!st.Blob(1, text).Text(2, node).Text(3, op_id).Done()) return Fail("update");
  if (sqlite3_changes(db_) == 0) return Errorf("config operation %q not found on node %q", op_id, node);
  return nullptr;
}

Err PlatformStore::DeleteConfigOps(const std::string& node, const std::vector<std::string>& op_ids) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.ok()) return Fail("begin");
  for (const auto& id : op_ids) {
    Stmt st(db_, "DELETE FROM platform_config_ops WHERE node = ?1 AND op_id = ?2");
    if (!st.Text(1, node).Text(2, id).Done()) return Fail("delete");
    if (sqlite3_changes(db_) == 0) return Errorf("config operation %q not found on node %q", id, node);
  }
  if (!tx.Commit()) return Fail("commit");
  return nullptr;
}

Err PlatformStore::AddAppliedOp(const std::string& node, const AppliedOp& op) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.ok()) return Fail("begin");
  Stmt ins(db_, "INSERT INTO platform_applied_ops (node, operation, text, at_sec, at_nsec) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (!ins.Text(1, node).Text(2, op.Operation).Blob(3, op.Text).Int(4, op.At.sec).Int(5, op.At.nsec).Done())
    return Fail("insert");
  Stmt trim(db_,
            "DELETE FROM platform_applied_ops WHERE node = ?1 AND seq NOT IN"
            " (SELECT seq FROM platform_applied_ops WHERE node = ?1 ORDER BY seq DESC LIMIT ?2)");
  if (!trim.Text(1, node).Int(2, kMaxAppliedOpsPerNode).Done()) return Fail("trim");
  if (!tx.Commit()) return Fail("commit");
  return nullptr;
}

Result<std::vector<AppliedOp>> PlatformStore::AppliedOps(const std::string& node) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT operation, text, at_sec, at_nsec FROM platform_applied_ops WHERE node = ?1 ORDER BY seq");
  st.Text(1, node);
  if (!st.ok()) return Fail("select");
  std::vector<AppliedOp> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW)
    out.push_back({st.ColText(0), st.ColText(1), TimeOf(st.ColInt(2), st.ColInt(3))});
  if (rc != SQLITE_DONE) return Fail("select");
  return out;
}

Err PlatformStore::AddEventPoints(const std::string& node, const std::vector<quor::EventPoint>& points) {
  if (points.empty()) return nullptr;
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (!tx.ok()) return Fail("begin");
  for (const auto& p : points) {
    Stmt ins(db_, "INSERT INTO platform_event_points (node, at_sec, at_nsec, body) VALUES (?1, ?2, ?3, ?4)");
    std::string body = PointToJson(p).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    if (!ins.Text(1, node).Int(2, p.Time_.sec).Int(3, p.Time_.nsec).Text(4, body).Done()) return Fail("insert");
  }
  Stmt trim(db_, "DELETE FROM platform_event_points WHERE seq <= (SELECT MAX(seq) FROM platform_event_points) - ?1");
  if (!trim.Int(1, kMaxStoredEventPoints).Done()) return Fail("trim");
  if (!tx.Commit()) return Fail("commit");
  return nullptr;
}

Result<std::vector<StoredEventPoint>> PlatformStore::LoadEventPoints() {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT node, at_sec, at_nsec, body FROM platform_event_points ORDER BY seq");
  if (!st.ok()) return Fail("select");
  std::vector<StoredEventPoint> out;
  int rc;
  while ((rc = st.Step()) == SQLITE_ROW) {
    StoredEventPoint p;
    p.NodeID = st.ColText(0);
    if (PointFromJson(st.ColText(3), TimeOf(st.ColInt(1), st.ColInt(2)), &p.Point)) out.push_back(std::move(p));
  }
  if (rc != SQLITE_DONE) return Fail("select");
  return out;
}

}  // namespace host
