/*
 * Opens SQLite connections and runs SQL on them, turning result codes into error values. A
 * statement carries its first failure in `rc_` from preparing through binding to stepping, so
 * callers can chain binds and check once at the end. A statement that runs again needs a Reset
 * first: after a step, binds do nothing until then.
 */
#include "host/sqlite.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "utils/format.hpp"

namespace host::sqlite {

using torvane::util::Errorf;

quor::Result<sqlite3*> Open(const std::string& path, const char* what) {
  if (quor::Err e = OwnerOnly(path)) return e;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr) !=
      SQLITE_OK) {
    // A failed open can still hand back a handle, which owns the message and must be closed, so
    // the text is copied out first.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return Errorf("open %s %q: %s", what, path, msg);
  }
  sqlite3_busy_timeout(db, 5000);
  // The stores share the host's file over connections of their own: in WAL
  // mode their readers run beside a writer. The mode is the file's, so the
  // first connection sets it for all; one that cannot (a file system without
  // shared memory) keeps the rollback journal, slower but as sound. A private
  // in-memory database has no other connection and keeps its own journal.
  if (!path.empty() && path != ":memory:") (void)Exec(db, "PRAGMA journal_mode=WAL;");
  return db;
}

namespace {

// The length goes along because a string_view need not end in a zero byte. A null connection
// becomes SQLITE_MISUSE, which the first Step returns.
int Prepare(sqlite3* db, std::string_view sql, unsigned flags, sqlite3_stmt** st) {
  return db ? sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()), flags, st, nullptr) : SQLITE_MISUSE;
}

}  // namespace

// The class declares `st_` before `rc_`, so it is already null when Prepare writes to it; in the
// other order its initializer would wipe the prepared handle.
Stmt::Stmt(sqlite3* db, std::string_view sql, const std::vector<Value>& values, const char* owner)
    : db_(db), owner_(owner), rc_(Prepare(db, sql, 0, &st_)) {
  BindAll(values);
}

Stmt::Stmt(sqlite3* db, std::string_view sql, Kept, const char* owner)
    : db_(db), owner_(owner), rc_(Prepare(db, sql, SQLITE_PREPARE_PERSISTENT, &st_)) {}

Stmt::~Stmt() { sqlite3_finalize(st_); }

Stmt& Stmt::Bind(std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's text may go away after the call.
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_text(st_, next_, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  ++next_;
  return *this;
}

Stmt& Stmt::Bind(int64_t n) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_int64(st_, next_, n);
  ++next_;
  return *this;
}

Stmt& Stmt::BindNull() {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_null(st_, next_);
  ++next_;
  return *this;
}

Stmt& Stmt::BindBlob(std::string_view bytes) {
  if (rc_ == SQLITE_OK) rc_ = sqlite3_bind_blob(st_, next_, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT);
  ++next_;
  return *this;
}

void Stmt::BindAll(const std::vector<Value>& values) {
  for (const auto& v : values) {
    if (const auto* n = std::get_if<int64_t>(&v)) Bind(*n);
    else if (const auto* t = std::get_if<std::string>(&v)) Bind(std::string_view(*t));
    else BindNull();
  }
}

int Stmt::Step() {
  if (!ok()) return rc_;
  rc_ = sqlite3_step(st_);
  return rc_;
}

quor::Err Stmt::Run(const char* what) {
  while (Step() == SQLITE_ROW) {
  }
  return rc_ == SQLITE_DONE ? nullptr : Error(what);
}

void Stmt::Reset() {
  if (!st_) return;  // never prepared: stays failed
  // The result is ignored: it repeats the last step's error, which `rc_` already held.
  sqlite3_reset(st_);
  sqlite3_clear_bindings(st_);
  rc_ = SQLITE_OK;
  next_ = 1;
}

void Stmt::Rebind(const std::vector<Value>& values) {
  Reset();
  BindAll(values);
}

std::string Stmt::ColText(int col) const {
  // The text is fetched before its length, since fetching may convert the value and change its
  // size. The length keeps zero bytes inside the text; NULL reads as an empty string.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(st_, col));
  return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(st_, col))) : std::string();
}

quor::Err Stmt::Error(const char* what) const {
  // This is the connection's latest message, so it must be read before anything else runs there.
  const char* msg = db_ ? sqlite3_errmsg(db_) : "the database is closed";
  return owner_ ? Errorf("%s: %s: %s", owner_, what, msg) : Errorf("sqlite %s: %s", what, msg);
}

quor::Err Exec(sqlite3* db, const char* sql, const char* owner) {
  const char* who = owner ? owner : "sqlite";
  if (!db) return Errorf("%s: the database is closed", who);
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return nullptr;
  quor::Err e = Errorf("%s: %s", who, msg ? msg : "error");
  sqlite3_free(msg);
  return e;
}

quor::Err OwnerOnly(const std::string& path) {
  if (path.empty() || path == ":memory:" || path.rfind("file:", 0) == 0) return nullptr;
  auto failed = [&](const std::string& what, const std::string& file, int err) {
    return quor::MakeError(what + " \"" + file + "\": " + std::strerror(err));
  };
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return failed("open database", path, errno);
  int rc = ::fchmod(fd, 0600);
  // Saved now because close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return failed("restrict to its owner the database", path, err);
  for (const char* suffix : {"-wal", "-shm"}) {
    std::string side = path + suffix;
    // Side files are often absent, so ENOENT is no failure.
    if (::chmod(side.c_str(), 0600) != 0 && errno != ENOENT) return failed("restrict to its owner", side, errno);
  }
  return nullptr;
}

// Clears the caller's pointer, so a second call does nothing.
void CheckpointAndClose(sqlite3*& db) {
  if (!db) return;
  (void)Exec(db, "PRAGMA wal_checkpoint(TRUNCATE);");
  // Unlike sqlite3_close, this accepts statements still open and frees the connection once the
  // last is finalized.
  sqlite3_close_v2(db);
  db = nullptr;
}

}  // namespace host::sqlite
