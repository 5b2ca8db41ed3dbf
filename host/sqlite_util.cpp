/*
 * Wraps SQLite for values that are numbers, text or raw bytes. The Stmt constructor prepares and
 * binds in one go; a failure stays in `rc_` for Step to return, so nothing runs with only some of
 * its values bound. Transaction asks for the write lock when it is built, so a competing writer
 * shows up there and not halfway through.
 */
#include "host/sqlite_util.hpp"

#include <sqlite3.h>

#include "utils/format.hpp"

namespace host::sqlite {

using torvane::util::Errorf;

Stmt::Stmt(sqlite3* db, const std::string& sql, const std::vector<Bind>& binds, const char* owner)
    : db_(db), owner_(owner) {
  rc_ = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &st_, nullptr);
  int i = 1;
  for (const auto& b : binds) {
    if (rc_ != SQLITE_OK) break;
    if (const auto* n = std::get_if<int64_t>(&b)) {
      rc_ = sqlite3_bind_int64(st_, i++, *n);
    } else if (const auto* t = std::get_if<std::string>(&b)) {
      rc_ = sqlite3_bind_text(st_, i++, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else {
      const auto& blob = std::get<Blob>(b).bytes;
      rc_ = sqlite3_bind_blob(st_, i++, blob.data(), static_cast<int>(blob.size()), SQLITE_TRANSIENT);
    }
  }
}

Stmt::~Stmt() { sqlite3_finalize(st_); }

// Speaks of preparing and binding only, since Step does not store its result.
bool Stmt::ok() const { return rc_ == SQLITE_OK; }

int Stmt::Step() { return rc_ == SQLITE_OK ? sqlite3_step(st_) : rc_; }

// One step completes a statement without rows; a row counts as an error.
quor::Err Stmt::Run(const char* what) { return Step() == SQLITE_DONE ? nullptr : Error(what); }

quor::Err Stmt::Error(const char* what) const { return Errorf("%s: %s: %s", owner_, what, sqlite3_errmsg(db_)); }

int64_t Stmt::Int(int col) const { return sqlite3_column_int64(st_, col); }

std::string Stmt::Text(int col) const {
  // NULL and a zero-length blob both give a null pointer, hence the empty string.
  const void* p = sqlite3_column_blob(st_, col);
  return p ? std::string(static_cast<const char*>(p), static_cast<size_t>(sqlite3_column_bytes(st_, col)))
           : std::string();
}

quor::Err Exec(sqlite3* db, const char* sql, const char* owner) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return nullptr;
  quor::Err e = Errorf("%s: %s", owner, msg ? msg : "error");
  sqlite3_free(msg);
  return e;
}

Transaction::Transaction(sqlite3* db, const char* owner) : db_(db), owner_(owner) {
  begin_error_ = Exec(db, "BEGIN IMMEDIATE", owner);
}

Transaction::~Transaction() {
  // After a failed BEGIN there is nothing of its own to undo, and a ROLLBACK could end a
  // transaction already open on the connection.
  if (!begin_error_ && !done_) (void)Exec(db_, "ROLLBACK", owner_);
}

quor::Err Transaction::Commit() {
  done_ = true;
  return Exec(db_, "COMMIT", owner_);
}

}  // namespace host::sqlite
