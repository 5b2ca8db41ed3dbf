// The host stores' small SQLite layer: a prepared statement with its
// parameters bound in order (bound, never pasted into the SQL), a plain
// statement run, and a transaction that rolls back unless committed. Each
// store names itself in the errors ("audit store: select: ...").
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "hostapi/error.hpp"

namespace host::sql {

using Bind = std::variant<int64_t, std::string, std::nullptr_t>;

class Stmt {
 public:
  Stmt(sqlite3* db, const std::string& sql, const std::vector<Bind>& binds = {}, const char* owner = "store")
      : db_(db), owner_(owner) {
    rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr);
    BindAll(binds);
  }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK; }
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step() { return rc_ == SQLITE_OK ? sqlite3_step(st_) : rc_; }
  // Steps to the end; an error unless it ends done.
  quor::Err Run(const char* what) { return Step() == SQLITE_DONE ? nullptr : Error(what); }
  // Ready to run again with other parameters.
  void Rebind(const std::vector<Bind>& binds) {
    if (rc_ != SQLITE_OK) return;
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    BindAll(binds);
  }
  quor::Err Error(const char* what) const;
  int64_t Int(int col) const { return sqlite3_column_int64(st_, col); }
  bool IsNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string Text(int col) const {
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
  }

 private:
  void BindAll(const std::vector<Bind>& binds);

  sqlite3* db_;
  const char* owner_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

// Runs statements without results; the error names `owner`.
quor::Err Exec(sqlite3* db, const char* sql, const char* owner = "store");

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db, const char* owner = "store") : db_(db), owner_(owner) {
    begin_error_ = Exec(db, "BEGIN IMMEDIATE", owner);
    begun_ = !begin_error_;
  }
  ~Transaction() {
    if (begun_ && !done_) (void)Exec(db_, "ROLLBACK", owner_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool begun() const { return begun_; }
  // Why it did not begin; none once begun.
  const quor::Err& begin_error() const { return begin_error_; }
  quor::Err Commit() {
    done_ = true;
    return Exec(db_, "COMMIT", owner_);
  }

 private:
  sqlite3* db_;
  const char* owner_;
  bool begun_ = false, done_ = false;
  quor::Err begin_error_;
};

}  // namespace host::sql
