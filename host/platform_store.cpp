/*
 * Keeps each node's config operations and a bounded list of its applied operations in two SQLite
 * tables. Open creates the tables; the methods then share one connection, which they use under
 * mu_. Writes of several statements run in a transaction whose commit comes last, so an early
 * return on error leaves without committing. Rows are read back by seq, the order of insertion.
 */
#include "host/platform_store.hpp"

#include "host/sqlite.hpp"
#include "utils/format.hpp"

namespace host {

using quor::Err;
using quor::Result;
using sqlite::Stmt;
using Tx = sqlite::Transaction;
using torvane::util::Errorf;

Result<std::unique_ptr<PlatformStore>> PlatformStore::Open(const std::string& path) {
  auto opened = sqlite::Open(path, "the platform's database");
  if (!opened) return opened.error();
  sqlite3* db = *opened;
  // Owned from here on, so that a failure creating the tables closes the connection through the
  // destructor.
  std::unique_ptr<PlatformStore> s(new PlatformStore(db));
  if (Err e = sqlite::Exec(
          db,
          "CREATE TABLE IF NOT EXISTS platform_config_ops ("
          " seq INTEGER PRIMARY KEY AUTOINCREMENT, node TEXT NOT NULL, op_id TEXT NOT NULL UNIQUE, text BLOB NOT NULL);"
          "CREATE INDEX IF NOT EXISTS platform_config_ops_node ON platform_config_ops(node, seq);"
          "CREATE TABLE IF NOT EXISTS platform_applied_ops ("
          " seq INTEGER PRIMARY KEY AUTOINCREMENT, node TEXT NOT NULL, operation TEXT NOT NULL,"
          " text BLOB NOT NULL, at_sec INTEGER NOT NULL, at_nsec INTEGER NOT NULL);"
          "CREATE INDEX IF NOT EXISTS platform_applied_ops_node ON platform_applied_ops(node, seq);"))
    return e;
  return s;
}

PlatformStore::~PlatformStore() { sqlite3_close(db_); }

void PlatformStore::Close() {
  std::lock_guard lock(mu_);
  sqlite::CheckpointAndClose(db_);
}

Result<std::map<std::string, std::vector<quor::ConfigOp>>> PlatformStore::LoadConfigOps() {
  std::lock_guard lock(mu_);
  // Ordering the whole table by seq keeps each node's own order; a node without operations has no
  // entry. The third field of an operation is not stored, so it is filled in on reading.
  Stmt st(db_, "SELECT node, op_id, text FROM platform_config_ops ORDER BY seq");
  std::map<std::string, std::vector<quor::ConfigOp>> out;
  while (st.Next()) out[st.ColText(0)].push_back({st.ColText(1), st.ColText(2), "service"});
  // Next also ends the loop on an error, so without this check a partial result would pass as a
  // full one.
  if (!st.ok()) return st.Error("select");
  return out;
}

Result<std::vector<quor::ConfigOp>> PlatformStore::AddConfigOps(const std::string& node,
                                                                const std::vector<std::string>& texts) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (tx.begin_error()) return tx.begin_error();
  std::vector<quor::ConfigOp> added;
  // The identifier follows the row's own number, which AUTOINCREMENT never gives twice.
  Stmt ins(db_, "INSERT INTO platform_config_ops (node, op_id, text) VALUES (?1, '', ?2)");
  Stmt name(db_, "UPDATE platform_config_ops SET op_id = ?1 WHERE seq = ?2");
  // op_id is UNIQUE and the insert uses the same placeholder for each row, so a row must get its
  // final name before the next insert. Row 7 becomes "op-7".
  for (const auto& text : texts) {
    ins.Reset();
    if (Err e = ins.Bind(node).BindBlob(text).Run("insert")) return e;
    const int64_t seq = ins.LastInsertId();
    std::string id = "op-" + std::to_string(seq);
    name.Rebind({id, seq});
    if (Err e = name.Run("insert")) return e;
    added.push_back({id, text, "service"});
  }
  if (Err e = tx.Commit()) return e;
  return added;
}

// Keeps the given identifiers, which must be unique across all nodes, and numbers the rows anew in
// the order given. An empty list clears the node.
Err PlatformStore::ReplaceConfigOps(const std::string& node, const std::vector<quor::ConfigOp>& ops) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (tx.begin_error()) return tx.begin_error();
  Stmt del(db_, "DELETE FROM platform_config_ops WHERE node = ?1");
  if (Err e = del.Bind(node).Run("delete")) return e;
  Stmt ins(db_, "INSERT INTO platform_config_ops (node, op_id, text) VALUES (?1, ?2, ?3)");
  for (const auto& op : ops) {
    ins.Reset();
    if (Err e = ins.Bind(node).Bind(op.ID).BindBlob(op.ConfigParams).Run("insert")) return e;
  }
  return tx.Commit();
}

Err PlatformStore::UpdateConfigOp(const std::string& node, const std::string& op_id, const std::string& text) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "UPDATE platform_config_ops SET text = ?1 WHERE node = ?2 AND op_id = ?3");
  if (Err e = st.BindBlob(text).Bind(node).Bind(op_id).Run("update")) return e;
  // SQLite counts matched rows even when the text is unchanged, so 0 means that this node has no
  // such operation.
  if (st.Changes() == 0) return Errorf("config operation %q not found on node %q", op_id, node);
  return nullptr;
}

Err PlatformStore::DeleteConfigOps(const std::string& node, const std::vector<std::string>& op_ids) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (tx.begin_error()) return tx.begin_error();
  Stmt st(db_, "DELETE FROM platform_config_ops WHERE node = ?1 AND op_id = ?2");
  for (const auto& id : op_ids) {
    st.Rebind({node, id});
    if (Err e = st.Run("delete")) return e;
    // One missing identifier returns before the commit and so gives up the whole list. The same
    // identifier listed twice also ends here, as its row is gone the second time.
    if (st.Changes() == 0) return Errorf("config operation %q not found on node %q", id, node);
  }
  return tx.Commit();
}

Err PlatformStore::AddAppliedOp(const std::string& node, const AppliedOp& op) {
  std::lock_guard lock(mu_);
  Tx tx(db_);
  if (tx.begin_error()) return tx.begin_error();
  Stmt ins(db_, "INSERT INTO platform_applied_ops (node, operation, text, at_sec, at_nsec) VALUES (?1, ?2, ?3, ?4, ?5)");
  if (Err e = ins.Bind(node).Bind(op.Operation).BindBlob(op.Text).Bind(op.At.sec).Bind(op.At.nsec).Run("insert"))
    return e;
  // Trims in the same transaction as the insert, so the limit holds at each commit. The newest
  // rows by seq stay; at the limit, each new row pushes out the oldest.
  Stmt trim(db_,
            "DELETE FROM platform_applied_ops WHERE node = ?1 AND seq NOT IN"
            " (SELECT seq FROM platform_applied_ops WHERE node = ?1 ORDER BY seq DESC LIMIT ?2)");
  if (Err e = trim.Bind(node).Bind(kMaxAppliedOpsPerNode).Run("trim")) return e;
  return tx.Commit();
}

// Oldest first; a node without records gives an empty list, not an error.
Result<std::vector<AppliedOp>> PlatformStore::AppliedOps(const std::string& node) {
  std::lock_guard lock(mu_);
  Stmt st(db_, "SELECT operation, text, at_sec, at_nsec FROM platform_applied_ops WHERE node = ?1 ORDER BY seq");
  st.Bind(node);
  std::vector<AppliedOp> out;
  while (st.Next()) out.push_back({st.ColText(0), st.ColText(1), quor::Time::Unix(st.ColInt(2), st.ColInt(3))});
  if (!st.ok()) return st.Error("select");
  return out;
}

}  // namespace host
