// The host's few SQLite helpers, shared by its stores (documents, audit
// records, the platform's own tables): a prepared statement whose values are
// always bound, never pasted into the SQL; SQL text of our own run as it is;
// and a write transaction that rolls back unless committed. Errors name the
// store they come from (`owner`).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "hostapi/error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace host::sqlite {

// Bytes bound as a BLOB: stored and read back exactly, UTF-8 or not.
struct Blob {
  std::string bytes;
};
using Bind = std::variant<int64_t, std::string, Blob>;

class Stmt {
 public:
  // Prepares `sql` and binds the values to ?1, ?2, ... in order.
  Stmt(sqlite3* db, const std::string& sql, const std::vector<Bind>& binds = {}, const char* owner = "sqlite");
  ~Stmt();
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const;
  // SQLITE_ROW, SQLITE_DONE or an error code.
  int Step();
  // Steps to the end; an error unless it ends done.
  quor::Err Run(const char* what);
  quor::Err Error(const char* what) const;
  int64_t Int(int col) const;
  // The column's bytes as stored (text or blob).
  std::string Text(int col) const;

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
  const char* owner_;
};

quor::Err Exec(sqlite3* db, const char* sql, const char* owner = "sqlite");

// BEGIN IMMEDIATE ... COMMIT, rolled back unless committed.
class Transaction {
 public:
  explicit Transaction(sqlite3* db, const char* owner = "sqlite");
  ~Transaction();
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  bool begun() const { return !begin_error_; }
  // Why it could not begin; none once begun.
  const quor::Err& begin_error() const { return begin_error_; }
  quor::Err Commit();

 private:
  sqlite3* db_;
  const char* owner_;
  quor::Err begin_error_;
  bool done_ = false;
};

}  // namespace host::sqlite
