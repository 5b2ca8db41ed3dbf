/*
 * Runs SQL text whose rows go unused, copying SQLite's message into the error before freeing it.
 */
#include "host/sqlite_exec.hpp"

#include <sqlite3.h>

#include "utils/format.hpp"

namespace host {

quor::Err SqliteExec(sqlite3* db, const char* sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    quor::Err e = torvane::util::Errorf("sqlite: %s", msg ? msg : "error");
    sqlite3_free(msg);
    return e;
  }
  return nullptr;
}

}  // namespace host
