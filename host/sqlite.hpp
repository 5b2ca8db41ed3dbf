// The host stores' one SQLite layer: opening a file for one owner's
// connection, statements whose values are always bound (never pasted into
// the SQL text), plain runs, transactions that roll back unless committed,
// and the close that leaves no write-ahead log behind. A connection is used
// under its owner's mutex. Errors name the owner when one is given
// ("audit store: insert: ...") and SQLite otherwise ("sqlite insert: ...").
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "hostapi/error.hpp"

namespace host::sqlite {

// Opens (or creates) the database file read-write for a connection used
// under one mutex, owner-only (OwnerOnly), in WAL mode, waiting up to 5 s for
// another connection's lock. The error reads "open <what> \"path\": ...".
quor::Result<sqlite3*> Open(const std::string& path, const char* what);

// A value bound to the next parameter; text is bound as text.
using Value = std::variant<int64_t, std::string, std::nullptr_t>;

class Stmt {
 public:
  // Prepares the SQL (a closed connection, null, fails at the first step)
  // and binds the values to its parameters in order.
  Stmt(sqlite3* db, std::string_view sql, const std::vector<Value>& values = {}, const char* owner = nullptr);
  // A statement its owner keeps and runs again and again under its mutex
  // (SQLite then prepares it for long use): Reset() after each run, so that
  // it holds no read open, and finalized before the connection closes.
  struct Kept {};
  Stmt(sqlite3* db, std::string_view sql, Kept, const char* owner = nullptr);
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  // The next parameter, in order after those bound before.
  Stmt& Bind(std::string_view text);
  Stmt& Bind(int64_t n);
  Stmt& BindNull();
  // Bytes as they are (a configuration text need not be UTF-8); read back with ColText.
  Stmt& BindBlob(std::string_view bytes);

  // Whether preparing, binding and every step so far went well.
  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  // SQLITE_ROW, SQLITE_DONE or an error code (also of a failed prepare or bind).
  int Step();
  // True while a row is there; false at the end or on an error (see ok()).
  bool Next() { return Step() == SQLITE_ROW; }
  // Steps to the end; an error unless it ends done.
  quor::Err Run(const char* what);
  // Ready to run again: no values bound, the next Bind is the first parameter.
  void Reset();
  // Reset, then the values in order.
  void Rebind(const std::vector<Value>& values);

  int64_t ColInt(int col) const { return sqlite3_column_int64(st_, col); }
  bool ColNull(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
  std::string ColText(int col) const;
  // Rows the last finished statement on the connection changed.
  int Changes() const { return db_ ? sqlite3_changes(db_) : 0; }
  // The row identifier the connection's last INSERT gave.
  int64_t LastInsertId() const { return db_ ? sqlite3_last_insert_rowid(db_) : 0; }

  quor::Err Error(const char* what) const;

 private:
  void BindAll(const std::vector<Value>& values);

  sqlite3* db_;
  const char* owner_;
  sqlite3_stmt* st_ = nullptr;
  int rc_ = SQLITE_OK;
  int next_ = 1;
};

// Runs statements without results.
quor::Err Exec(sqlite3* db, const char* sql, const char* owner = nullptr);

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db, const char* owner = nullptr)
      : db_(db), owner_(owner), begin_error_(Exec(db, "BEGIN IMMEDIATE", owner)) {}
  ~Transaction() {
    if (begun() && !done_) (void)Exec(db_, "ROLLBACK", owner_);
  }
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool begun() const { return !begin_error_; }
  // Why it did not begin; none once begun.
  const quor::Err& begin_error() const { return begin_error_; }
  // A COMMIT that fails (busy, say) leaves the transaction open: it is then
  // rolled back here at the end, so the connection can begin the next one.
  quor::Err Commit() {
    if (quor::Err e = Exec(db_, "COMMIT", owner_)) return e;
    done_ = true;
    return nullptr;
  }

 private:
  sqlite3* db_;
  const char* owner_;
  quor::Err begin_error_;
  bool done_ = false;
};

// BEGIN ... COMMIT around reads, so that they all see one state of the file
// (a writer may still go on beside them); ended as it goes out of scope.
class ReadTransaction {
 public:
  explicit ReadTransaction(sqlite3* db, const char* owner = nullptr)
      : db_(db), owner_(owner), begin_error_(Exec(db, "BEGIN", owner)) {}
  ~ReadTransaction() {
    if (!begin_error_) (void)Exec(db_, "COMMIT", owner_);
  }
  ReadTransaction(const ReadTransaction&) = delete;
  ReadTransaction& operator=(const ReadTransaction&) = delete;
  // Why it did not begin; none once begun.
  const quor::Err& begin_error() const { return begin_error_; }

 private:
  sqlite3* db_;
  const char* owner_;
  quor::Err begin_error_;
};

// The host's files hold password hashes, sealed secrets and audit records:
// a database file is created 0600 before SQLite opens it, and SQLite gives
// its -wal and -shm files the database file's mode. Files an older host left
// with wider modes are narrowed.
quor::Err OwnerOnly(const std::string& path);

// Folds the write-ahead log into the file and closes the connection; the
// last connection to a file that closes removes its -wal and -shm files.
void CheckpointAndClose(sqlite3*& db);

// A store's statements and transactions, whose errors name the store:
//   constexpr char kOwner[] = "log store";
//   using Stmt = sqlite::Owned<kOwner>::Stmt;
template <const char* Owner>
struct Owned {
  class Stmt : public sqlite::Stmt {
   public:
    Stmt(sqlite3* db, std::string_view sql, const std::vector<Value>& values = {})
        : sqlite::Stmt(db, sql, values, Owner) {}
  };
  class Transaction : public sqlite::Transaction {
   public:
    explicit Transaction(sqlite3* db) : sqlite::Transaction(db, Owner) {}
  };
  class ReadTransaction : public sqlite::ReadTransaction {
   public:
    explicit ReadTransaction(sqlite3* db) : sqlite::ReadTransaction(db, Owner) {}
  };
  static quor::Err Exec(sqlite3* db, const char* sql) { return sqlite::Exec(db, sql, Owner); }
};

}  // namespace host::sqlite
