/*
 * Exercises the SQLite document store through its database and collection handles, on files in a
 * directory of the test's own and on :memory: where nothing has to persist. The cases write
 * through one handle and then check what a later read, a reopened file or a refused call shows.
 * Open and Key reduce the setup to a path and a (hostnodeid, ip) pair, and the fixture clears the
 * directory before and after a test.
 */
#include "host/docdb_sqlite.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace host {
namespace {

using quor::DocAll;
using quor::DocAnd;
using quor::DocEq;
using quor::Document;

// One unique index over two fields. Documents may share a hostnodeid or an ip, but not both, which
// the replace and duplicate cases below depend on.
quor::DocCollOptions UniqueHostIp() {
  quor::DocCollOptions o;
  o.Indexes.push_back({"hostnodeid;ip", {false, true}});
  return o;
}

// Returns the collection alone, which keeps its database and connection alive. Dropping the
// returned handle therefore closes the file, and the tests that reopen the path rely on that.
std::shared_ptr<quor::DocCollection> Open(const std::string& path) {
  auto db = SqliteDocDB::Open(path, "torvane");
  EXPECT_TRUE(db.ok()) << db.error().Text();
  auto coll = (*db)->FindOrCreateCollection("indirect_device", UniqueHostIp());
  EXPECT_TRUE(coll.ok());
  return *coll;
}

quor::DocQuery Key(const std::string& host, const std::string& ip) {
  return DocAnd({DocEq("hostnodeid", host), DocEq("ip", ip)});
}

class DocStoreContract : public ::testing::Test {
 protected:
  void SetUp() override {
    // The pid and the test name keep parallel runs apart; the removal below clears what an
    // interrupted run may have left under the same name.
    dir_ = std::filesystem::temp_directory_path() / ("docdb-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "store.db").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(DocStoreContract, ReplaceOrAddFindDelete) {
  auto c = Open(path_);
  // The star reads the value inside the Result: false means added and true means replaced, so
  // ASSERT_FALSE here does not test for failure.
  ASSERT_FALSE(*c->ReplaceOrAddRecord(Key("n1", "10.0.0.1"), {{"hostnodeid", "n1"}, {"ip", "10.0.0.1"}, {"v", 1}}));
  ASSERT_FALSE(*c->ReplaceOrAddRecord(Key("n1", "10.0.0.2"), {{"hostnodeid", "n1"}, {"ip", "10.0.0.2"}, {"v", 2}}));
  ASSERT_FALSE(*c->ReplaceOrAddRecord(Key("n2", "10.0.0.1"), {{"hostnodeid", "n2"}, {"ip", "10.0.0.1"}, {"v", 3}}));
  // Same key: replaced, not added.
  ASSERT_TRUE(*c->ReplaceOrAddRecord(Key("n1", "10.0.0.1"), {{"hostnodeid", "n1"}, {"ip", "10.0.0.1"}, {"v", 9}}));

  EXPECT_EQ(c->FindRecords(DocAll())->size(), 3u);
  auto n1 = c->FindRecords(DocEq("hostnodeid", "n1"));
  ASSERT_EQ(n1->size(), 2u);
  auto one = c->FindRecords(Key("n1", "10.0.0.1"));
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0]["v"], 9);
  EXPECT_TRUE(c->FindRecords(Key("n3", "10.0.0.1"))->empty());
  EXPECT_EQ(c->FindRecords(DocEq("v", 2.0))->size(), 1u);  // numbers compare by value

  EXPECT_TRUE(*c->DeleteRecord(Key("n1", "10.0.0.2")));
  EXPECT_FALSE(*c->DeleteRecord(Key("n1", "10.0.0.2")));
  EXPECT_EQ(c->FindRecords(DocAll())->size(), 2u);
}

TEST_F(DocStoreContract, UniqueIndexRefusesASecondDocument) {
  auto c = Open(path_);
  ASSERT_TRUE(c->AddRecord({{"hostnodeid", "n1"}, {"ip", "a"}}) == nullptr);
  quor::Err dup = c->AddRecord({{"hostnodeid", "n1"}, {"ip", "a"}, {"other", true}});
  ASSERT_TRUE(dup);
  EXPECT_NE(dup.Text().find("hostnodeid;ip"), std::string::npos);
  // A replace that selects another document may not create a duplicate either.
  ASSERT_TRUE(c->AddRecord({{"hostnodeid", "n1"}, {"ip", "b"}}) == nullptr);
  // The query selects the document with ip b, but the new body has the key (n1, a), which the
  // first document holds. The replace is refused and both documents stay.
  auto clash = c->ReplaceOrAddRecord(Key("n1", "b"), {{"hostnodeid", "n1"}, {"ip", "a"}});
  EXPECT_FALSE(clash.ok());
  EXPECT_EQ(c->FindRecords(DocAll())->size(), 2u);
}

TEST_F(DocStoreContract, SurvivesReopen) {
  {
    // The handle ends with this block, so the read below goes through a new connection and has to
    // find the text in the file.
    auto c = Open(path_);
    ASSERT_FALSE(*c->ReplaceOrAddRecord(Key("n1", "ip1"), {{"hostnodeid", "n1"}, {"ip", "ip1"}, {"name", "数据"}}));
  }
  auto c = Open(path_);
  auto all = c->FindRecords(DocAll());
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0]["name"], "数据");
}

// The file holds password hashes: it and its -wal and -shm files are the
// owner's only, also when an older host left it readable; closing the last
// handle checkpoints the log away.
TEST_F(DocStoreContract, FilesAreTheOwnersOnlyAndCloseCheckpoints) {
  auto mode = [](const std::string& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  };
  // With this umask new files would normally be readable by group and others, so the 0600 checked
  // below has to come from the store and not from the environment.
  const mode_t old = ::umask(022);
  std::ofstream(path_).close();
  ::chmod(path_.c_str(), 0644);
  {
    auto c = Open(path_);
    ASSERT_FALSE(*c->ReplaceOrAddRecord(Key("n1", "ip1"), {{"hostnodeid", "n1"}, {"ip", "ip1"}}));
    // Checked while the handle is open, since the -wal and -shm files exist only during use.
    EXPECT_EQ(mode(path_), 0600);
    EXPECT_EQ(mode(path_ + "-wal"), 0600);
    EXPECT_EQ(mode(path_ + "-shm"), 0600);
  }
  ::umask(old);
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  EXPECT_EQ(Open(path_)->FindRecords(DocAll())->size(), 1u);
}

// The host closes the file at exit while others may still hold handles: the
// log is folded in and later calls fail cleanly.
TEST_F(DocStoreContract, CloseCheckpointsWhileHandlesRemain) {
  // Opened without the helper, because Close belongs to the database and the helper returns just
  // the collection.
  auto db = SqliteDocDB::Open(path_, "torvane");
  ASSERT_TRUE(db.ok());
  auto c = (*db)->FindOrCreateCollection("indirect_device", UniqueHostIp());
  ASSERT_FALSE(*(*c)->ReplaceOrAddRecord(Key("n1", "ip1"), {{"hostnodeid", "n1"}, {"ip", "ip1"}}));
  (*db)->Close();
  EXPECT_FALSE(std::filesystem::exists(path_ + "-wal"));
  auto late = (*c)->FindRecords(DocAll());
  ASSERT_FALSE(late.ok());
  EXPECT_NE(late.error().Text().find("closed"), std::string::npos);
  EXPECT_FALSE((*c)->AddRecord({{"hostnodeid", "n2"}, {"ip", "ip2"}}).Text().empty());
  (*db)->Close();  // twice is harmless
  EXPECT_EQ(Open(path_)->FindRecords(DocAll())->size(), 1u);
}

TEST_F(DocStoreContract, CollectionsAndDatabasesAreSeparate) {
  auto db = *SqliteDocDB::Open(path_, "torvane");
  auto a = *db->FindOrCreateCollection("a", {});
  auto b = *db->FindOrCreateCollection("b", {});
  // The same collection name under another database name in the same file; the db column alone
  // keeps the two apart.
  auto other = *db->Sibling("other")->FindOrCreateCollection("a", {});
  ASSERT_TRUE(a->AddRecord({{"k", 1}}) == nullptr);
  EXPECT_TRUE(b->FindRecords(DocAll())->empty());
  EXPECT_TRUE(other->FindRecords(DocAll())->empty());
}

TEST_F(DocStoreContract, FindOptionsAndUpdates) {
  auto db = *SqliteDocDB::Open(":memory:", "torvane");
  auto c = *db->FindOrCreateCollection("items", {});
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(c->AddRecord({{"n", i}, {"g", i % 2}, {"x", "y"}}) == nullptr);
  quor::DocFindOptions o;
  // Sorted by n downwards the documents are 4, 3, 2, 1, 0. Skipping one and keeping two leaves 3
  // and 2, and the projection strips g and x.
  o.Sort = {{"n", true}};
  o.Skip = 1;
  o.Limit = 2;
  o.project({"n"}, true);
  auto got = *c->FindRecords(DocAll(), &o);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], Document({{"n", 3}}));
  EXPECT_EQ(got[1], Document({{"n", 2}}));

  // g is 0 for n = 0, 2 and 4, so three documents change, to 10, 12 and 14. The Unset belongs to
  // the same update and removes x from those three.
  auto changed = c->UpdateRecords(DocEq("g", 0), quor::DocUpdates({quor::DocInc("n", 10)}).Unset("x"));
  ASSERT_TRUE(changed.ok());
  EXPECT_EQ(*changed, 3);
  EXPECT_EQ(c->FindRecords(DocEq("n", 14))->size(), 1u);
  EXPECT_FALSE((*c->FindRecords(DocEq("n", 14)))[0].contains("x"));
}

TEST_F(DocStoreContract, RefusesBadInput) {
  auto db = *SqliteDocDB::Open(":memory:", "torvane");
  EXPECT_FALSE(db->FindOrCreateCollection("", {}).ok());
  auto c = *db->FindOrCreateCollection("x", {});
  EXPECT_TRUE(c->AddRecord(Document::array()));
  quor::DocQuery bad;
  bad.Op = "regex";
  // The collection needs a document here: the operation is checked when a document is tested, so
  // on an empty collection the bad query below would succeed.
  ASSERT_TRUE(c->AddRecord({{"a", 1}}) == nullptr);
  EXPECT_FALSE(c->FindRecords(bad).ok());
  // A field name full of SQL stays a field name.
  EXPECT_TRUE(c->FindRecords(DocEq("a'); DROP TABLE documents; --", 1))->empty());
  EXPECT_EQ(c->FindRecords(DocAll())->size(), 1u);
  EXPECT_FALSE(SqliteDocDB::Open("/nonexistent-dir/x/y.db", "t").ok());
}

TEST_F(DocStoreContract, TransactionsCommitWholeOrNotAtAll) {
  // A file and not :memory:, because the end of the test reads the result through a second
  // connection.
  auto db = *SqliteDocDB::Open(path_, "torvane");
  auto a = *db->FindOrCreateCollection("a", {});
  auto b = *db->FindOrCreateCollection("b", {});
  ASSERT_TRUE(a->AddRecord({{"k", 1}}) == nullptr);
  ASSERT_TRUE(b->AddRecord({{"k", 2}}) == nullptr);

  // A failing body undoes its changes in every collection.
  quor::Err failed = db->RunInTransaction([&]() -> quor::Err {
    EXPECT_TRUE(*a->DeleteRecord(DocEq("k", 1)));
    EXPECT_TRUE(b->AddRecord({{"k", 3}}) == nullptr);
    EXPECT_EQ(b->FindRecords(DocAll())->size(), 2u);  // the body sees its own changes
    return quor::MakeError("stop");
  });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed.Text(), "stop");
  EXPECT_EQ(a->FindRecords(DocAll())->size(), 1u);
  EXPECT_EQ(b->FindRecords(DocAll())->size(), 1u);

  // A transaction inside one is refused, and the outer one still fails whole.
  quor::Err nested = db->RunInTransaction([&]() -> quor::Err {
    EXPECT_TRUE(*a->DeleteRecord(DocEq("k", 1)));
    // The sibling shares the store, so this thread gets the recursive mutex again instead of
    // blocking; it is the second begin that is refused. Returning that error also undoes the
    // delete above.
    return db->Sibling("other")->RunInTransaction([] { return quor::Err(); });
  });
  EXPECT_TRUE(nested);
  EXPECT_EQ(a->FindRecords(DocAll())->size(), 1u);

  ASSERT_FALSE(db->RunInTransaction([&]() -> quor::Err {
    if (auto r = a->DeleteRecord(DocEq("k", 1)); !r) return r.error();
    return b->AddRecord({{"k", 3}});
  }));
  // A separate connection sees just what was committed: a is empty, and b holds k = 2 and k = 3.
  auto reopened = *SqliteDocDB::Open(path_, "torvane");
  EXPECT_TRUE((*reopened->FindOrCreateCollection("a", {}))->FindRecords(DocAll())->empty());
  EXPECT_EQ((*reopened->FindOrCreateCollection("b", {}))->FindRecords(DocAll())->size(), 2u);
}

}  // namespace
}  // namespace host
