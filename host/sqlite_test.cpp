#include "host/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

namespace host::sqlite {
namespace {

// A COMMIT that fails (here a deferred foreign key) must not leave the
// connection inside the transaction: the next one begins.
TEST(SqliteTransaction, AFailedCommitIsRolledBack) {
  auto db = Open(":memory:", "test store");
  ASSERT_TRUE(db.ok()) << db.error().Text();
  ASSERT_FALSE(Exec(*db, "PRAGMA foreign_keys=ON"));
  ASSERT_FALSE(Exec(*db, "CREATE TABLE p(id INTEGER PRIMARY KEY)"));
  ASSERT_FALSE(Exec(*db, "CREATE TABLE c(pid INTEGER REFERENCES p(id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    Transaction tx(*db);
    ASSERT_TRUE(tx.begun());
    ASSERT_FALSE(Exec(*db, "INSERT INTO c(pid) VALUES (7)"));
    EXPECT_TRUE(tx.Commit());
  }
  EXPECT_NE(sqlite3_get_autocommit(*db), 0);
  {
    Transaction tx(*db);
    ASSERT_TRUE(tx.begun()) << tx.begin_error().Text();
    ASSERT_FALSE(Exec(*db, "INSERT INTO p(id) VALUES (1)"));
    EXPECT_FALSE(tx.Commit());
  }
  sqlite3* handle = *db;
  CheckpointAndClose(handle);
}

}  // namespace
}  // namespace host::sqlite
