/*
 * Binds a statement's values and turns SQLite's failures into errors that name the store.
 */
#include "host/sqlite_stmt.hpp"

#include "utils/format.hpp"

namespace host::sql {

// Parameters count from 1: {5, "a", nullptr} fills the first three. The first bind that fails ends
// the loop, and its code in `rc_` is what Step then returns.
void Stmt::BindAll(const std::vector<Bind>& binds) {
  int i = 1;
  for (const auto& b : binds) {
    if (rc_ != SQLITE_OK) break;
    if (const auto* n = std::get_if<int64_t>(&b)) {
      rc_ = sqlite3_bind_int64(st_, i++, *n);
    } else if (const auto* t = std::get_if<std::string>(&b)) {
      rc_ = sqlite3_bind_text(st_, i++, t->data(), static_cast<int>(t->size()), SQLITE_TRANSIENT);
    } else {
      rc_ = sqlite3_bind_null(st_, i++);
    }
  }
}

quor::Err Stmt::Error(const char* what) const {
  return torvane::util::Errorf("%s: %s: %s", owner_, what, sqlite3_errmsg(db_));
}

quor::Err Exec(sqlite3* db, const char* sql, const char* owner) {
  char* msg = nullptr;
  if (sqlite3_exec(db, sql, nullptr, nullptr, &msg) == SQLITE_OK) return nullptr;
  quor::Err e = torvane::util::Errorf("%s: %s", owner, msg ? msg : "error");
  sqlite3_free(msg);
  return e;
}

}  // namespace host::sql
