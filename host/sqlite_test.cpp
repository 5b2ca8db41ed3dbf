#include "host/sqlite.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <string>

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

// The stores share one file over connections of their own: every connection
// to a file is in WAL mode (readers beside a writer), and the last to close
// leaves no log beside the file. An in-memory database keeps its own journal.
TEST(SqliteOpen, FilesAreInWalModeAndLeaveNoLogBehind) {
  auto mode = [](sqlite3* db) {
    Stmt st(db, "PRAGMA journal_mode");
    return st.Next() ? st.ColText(0) : st.Error("journal mode").Text();
  };
  const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("sqlite-open-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string path = (dir / "host.db").string();
  auto first = Open(path, "test store");
  auto second = Open(path, "test store");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(mode(*first), "wal");
  EXPECT_EQ(mode(*second), "wal");
  ASSERT_FALSE(Exec(*first, "CREATE TABLE t(x); INSERT INTO t VALUES (1)"));
  {
    // A reader's open transaction does not hold up the writer.
    Stmt read(*second, "SELECT x FROM t");
    ASSERT_TRUE(read.Next());
    EXPECT_FALSE(Exec(*first, "INSERT INTO t VALUES (2)"));
  }
  for (auto* db : {&*first, &*second}) CheckpointAndClose(*db);
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path + "-shm"));

  auto memory = Open(":memory:", "test store");
  ASSERT_TRUE(memory.ok());
  EXPECT_EQ(mode(*memory), "memory");
  CheckpointAndClose(*memory);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace host::sqlite
