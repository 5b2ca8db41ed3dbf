// Small RAII helpers over the SQLite C API for the host's stores: one
// connection used under its owner's mutex, statements with bound parameters
// (never SQL text built from input), finalised on scope exit.
#pragma once

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "hostapi/error.hpp"

namespace host::sqlite {

class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) { rc_ = sqlite3_prepare_v2(db, sql, -1, &st_, nullptr); }
  ~Stmt() { sqlite3_finalize(st_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  bool ok() const { return rc_ == SQLITE_OK || rc_ == SQLITE_ROW || rc_ == SQLITE_DONE; }
  Stmt& Text(int i, std::string_view v) {
    if (ok()) rc_ = sqlite3_bind_text(st_, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Int(int i, int64_t v) {
    if (ok()) rc_ = sqlite3_bind_int64(st_, i, v);
    return *this;
  }
  // True while a row is there; false at the end or on an error (see ok()).
  bool Next() {
    if (!ok()) return false;
    rc_ = sqlite3_step(st_);
    return rc_ == SQLITE_ROW;
  }
  // Runs a statement that returns no rows.
  quor::Err Run(const char* what) {
    while (Next()) {
    }
    return ok() ? nullptr : Error(what);
  }
  void Reset() {
    sqlite3_reset(st_);
    sqlite3_clear_bindings(st_);
    rc_ = SQLITE_OK;
  }
  int64_t ColInt(int i) const { return sqlite3_column_int64(st_, i); }
  std::string ColText(int i) const {
    auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, i))) : std::string();
  }
  quor::Err Error(const char* what) const {
    return quor::MakeError(std::string("sqlite ") + what + ": " + sqlite3_errmsg(db_));
  }

 private:
  sqlite3* db_;
  sqlite3_stmt* st_ = nullptr;
  int rc_;
};

inline quor::Err Exec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    quor::Err e = quor::MakeError(std::string("sqlite: ") + (msg ? msg : "error"));
    sqlite3_free(msg);
    return e;
  }
  return nullptr;
}

// The host's files hold password hashes, sealed secrets and audit records:
// a database file is created 0600 before SQLite opens it, and SQLite gives
// its -wal and -shm files the database file's mode. Files an older host left
// with wider modes are narrowed.
inline quor::Err OwnerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return nullptr;
  auto failed = [&](const std::string& what, const std::string& file, int err) {
    return quor::MakeError(what + " \"" + file + "\": " + std::strerror(err));
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failed("open database", path, errno);
  int rc = ::fchmod(fd, 0600);
  int err = errno;
  ::close(fd);
  if (rc != 0) return failed("restrict to its owner the database", path, err);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = path + suffix;
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) return failed("restrict to its owner", side, errno);
  }
  return nullptr;
}

// Folds the write-ahead log into the file and closes the connection; the
// last connection to a file that closes removes its -wal and -shm files.
inline void CheckpointAndClose(sqlite3*& db) {
  if (!db) return;
  (void)Exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  sqlite3_close_v2(db);
  db = nullptr;
}

}  // namespace host::sqlite
