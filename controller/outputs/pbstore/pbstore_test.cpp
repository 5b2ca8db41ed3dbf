/*
 * Tests the Parquet store from the outside, through its fields, its log lines and the files it
 * leaves, and the Parquet writer's size limit. The fixture gives each test a folder of its own and
 * installs a logger that keeps the lines. That logger also serves as a gate: the write task logs
 * after a flush, so holding that call stops the task at a known point. Rows start as encoded meta
 * records, so a Write in a test goes through the store's own decoding.
 */
#include "controller/outputs/pbstore/pbstore.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "controller/logger/logger.hpp"
#include "controller/outputs/pbstore/parquet.hpp"
#include "controller/outputs/pbstore/test_meta.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::outputs::pbstore {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;

// Keeps the lines; while closed, holds back the write task at its
// "flushed" line, so that the test can fill the queue behind it.
class GateLogger final : public quor::QuorLogger {
 public:
  // The line is stored and the flush counted before the wait, so a test can see the flush while
  // the task is still held. Waiting releases mu_, which lets Open and WaitFlushes in.
  void Write(quor::LogLevel level, std::string_view message) override {
    lines.Write(level, message);
    if (!message.starts_with("[pbstore] flushed")) return;
    std::unique_lock lock(mu_);
    ++flushes_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  // A store must not be closed or destroyed while the gate holds its task: both join the task,
  // which would still be waiting for this call.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }
  void Close() {
    std::lock_guard lock(mu_);
    open_ = false;
  }
  // Waits (up to 10 s) until `n` flushes have been logged.
  bool WaitFlushes(int n) {
    // The count is cumulative and includes flushes logged before the call, so an early flush is
    // not missed.
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, 10s, [&] { return flushes_ >= n; });
  }
  bool Has(const std::string& line) const { return lines.Has(line); }
  std::vector<std::string> Lines() const { return lines.Lines(); }

  testkit::MemoryLogger lines;

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool open_ = true;
  int flushes_ = 0;
};

class PBStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep parallel runs apart; a folder left by an earlier run with the
    // same name is removed.
    dir_ = fs::path(::testing::TempDir()) / ("pbstore-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    logger::SetLogger(quor::LoggerSet{log_, nullptr, nullptr, nullptr});
  }
  void TearDown() override {
    log_->Open();
    logger::SetLogger({});
    fs::remove_all(dir_);
  }

  static RealtimeModel Row(const std::string& prefix, std::vector<uint8_t> payload = {1, 2, 3}) {
    return testmeta::ModelWithMeta(testmeta::EncodeMeta({prefix, 1, 2, 3, 4, {192, 168, 0, 1}, 5, std::move(payload)}));
  }

  // Parquet files under the store's folder, relative to it.
  std::set<std::string> Files() const {
    std::set<std::string> out;
    // Iterating over a missing folder would throw, so a store that made none gives an empty set.
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir_)) {
      if (e.is_regular_file()) out.insert(fs::relative(e.path(), dir_).string());
    }
    return out;
  }

  std::shared_ptr<GateLogger> log_ = std::make_shared<GateLogger>();
  fs::path dir_;
};

TEST_F(PBStoreTest, ConnectAppliesDefaultsAndChecksTheFolder) {
  PBStore none;
  EXPECT_EQ(none.Connect().Text(), "[pbstore] dir is required");
  // Connect sets the defaults before it checks Dir, so they show even after the failure.
  EXPECT_EQ(none.Interval, 60);
  EXPECT_EQ(none.QueueLen, 10000);

  fs::create_directories(dir_);
  std::ofstream(dir_ / "file") << "x";
  PBStore blocked;
  // MkdirAll works from the missing path up to the first element that exists; here that is a
  // regular file, so the inner error names it and not the whole path.
  blocked.Dir = (dir_ / "file" / "sub").string();
  // The error names the element that is in the way, as the platform's own does.
  EXPECT_EQ(blocked.Connect().Text(),
            "[pbstore] mkdir " + blocked.Dir + " failed: mkdir " + (dir_ / "file").string() + ": not a directory");

  PBStore store;
  store.Dir = (dir_ / "a" / "b").string();
  store.Interval = 5;
  ASSERT_FALSE(store.Connect());
  EXPECT_TRUE(fs::is_directory(store.Dir));
  EXPECT_EQ(fs::status(store.Dir).permissions() & fs::perms::others_write, fs::perms::none);
  EXPECT_TRUE(log_->Has("INFO [pbstore] connected, dir=" + store.Dir + " interval=5s queue_len=10000"));
}

TEST_F(PBStoreTest, CloseWithoutConnectSkipsAndASecondCloseDoesNothing) {
  PBStore store;
  // This Close does not mark the store closed, so the Connect below still starts its task.
  EXPECT_FALSE(store.Close());
  EXPECT_TRUE(log_->Has("INFO [pbstore] close called without connect, skip"));

  store.Dir = dir_.string();
  ASSERT_FALSE(store.Connect());
  EXPECT_FALSE(store.Close());
  EXPECT_FALSE(store.Close());
  auto lines = log_->Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "INFO [pbstore] closed"), 1);
}

TEST_F(PBStoreTest, OneFilePerDevicePerFlushNumberedAcrossFlushes) {
  PBStore store;
  store.Dir = dir_.string();
  store.Interval = 1;
  ASSERT_FALSE(store.Connect());
  ASSERT_FALSE(store.Write(Row("sw1_port_eth0-in_T1")));
  // Waiting here gives the first row a flush of its own. The three rows after it go to a later
  // one, in which the two of sw1 share a file.
  ASSERT_TRUE(log_->WaitFlushes(1));  // the first tick writes sw1's file
  ASSERT_FALSE(store.Write(Row("sw1_eth0-out_T2")));
  ASSERT_FALSE(store.Write(Row("sw2_eth1-in_T3")));
  ASSERT_FALSE(store.Write(Row("sw1_eth0-in_T4")));
  ASSERT_FALSE(store.Close());  // flushes the rest: one file for each device

  const std::regex name(R"((sw[12])/(\d{8})/part-(\d{8})-\d{6}-(\d+)\.parquet)");
  std::multiset<std::string> devices;
  std::set<int> numbers;
  for (const auto& f : Files()) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(f, m, name)) << f;
    EXPECT_EQ(m[2], m[3]) << "the day folder is the file's day";
    devices.insert(m[1]);
    numbers.insert(std::stoi(m[4]));
  }
  EXPECT_EQ(devices, (std::multiset<std::string>{"sw1", "sw1", "sw2"}));
  // The umask can be read only by setting it, so the second call puts the old value back.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  for (const auto& f : Files()) {
    EXPECT_EQ(static_cast<mode_t>(fs::status(dir_ / f).permissions()), 0666 & ~mask) << f;
  }
  // The counter belongs to the store and not to a flush: the first flush takes 1, the second 2 and
  // 3.
  EXPECT_EQ(numbers, (std::set<int>{1, 2, 3}));
  EXPECT_EQ(store.FilesWritten(), 3u);
  EXPECT_THAT(log_->Lines(), Contains(HasSubstr("INFO [pbstore] flushed 1 records in ")));
  EXPECT_THAT(log_->Lines(), Contains(HasSubstr("INFO [pbstore] flushed 3 records in ")));
}

TEST_F(PBStoreTest, AFullQueueDropsTheRowWithAWarning) {
  PBStore store;
  store.Dir = dir_.string();
  store.Interval = 1;
  // A capacity of 3 gives a wake mark of 1 (3 / 2), so a free task takes rows from the queue
  // early. To fill the queue the test must hold the task in its flush.
  store.QueueLen = 3;
  ASSERT_FALSE(store.Connect());
  log_->Close();
  ASSERT_FALSE(store.Write(Row("sw1_eth0-in_T")));
  ASSERT_TRUE(log_->WaitFlushes(1));  // the write task now waits in its first flush
  for (int i = 0; i < 3; ++i) ASSERT_FALSE(store.Write(Row("sw1_eth0-in_T")));
  EXPECT_FALSE(log_->Has("WARN [pbstore] queue full, drop one record (sw1/eth0)"));
  EXPECT_FALSE(store.Write(Row("sw1_eth9-in_T")));  // the fourth row finds the queue full
  EXPECT_TRUE(log_->Has("WARN [pbstore] queue full, drop one record (sw1/eth9)"));
  log_->Open();
  ASSERT_FALSE(store.Close());
  // The fourth row was dropped, so three remain, whether the overdue tick or Close flushes them.
  EXPECT_THAT(log_->Lines(), Contains(HasSubstr("INFO [pbstore] flushed 3 records in ")));
}

TEST_F(PBStoreTest, AClosedStoreStaysClosed) {
  PBStore store;
  store.Dir = dir_.string();
  ASSERT_FALSE(store.Connect());
  ASSERT_FALSE(store.Close());
  EXPECT_FALSE(store.Write(Row("sw1_eth0-in_T")));
  // Connect finds the shared state of the first connection and keeps it, with its done flag set,
  // so the next Write still returns early.
  ASSERT_FALSE(store.Connect());  // starts no second write task
  EXPECT_FALSE(store.Write(Row("sw1_eth0-in_T")));
  EXPECT_TRUE(Files().empty());
  EXPECT_THAT(log_->Lines(), Not(Contains(HasSubstr("flushed"))));
}

TEST_F(PBStoreTest, WritesWithoutARowChangeNothing) {
  PBStore unconnected;
  EXPECT_FALSE(unconnected.Write(Row("sw1_eth0-in_T")));  // no queue yet

  PBStore store;
  store.Dir = dir_.string();
  ASSERT_FALSE(store.Connect());
  RealtimeModel no_model;
  auto no_meta = testmeta::ModelWithMeta({});
  std::static_pointer_cast<Metric>(no_meta.Model_)->Fields.clear();
  auto text_meta = testmeta::ModelWithMeta({});
  std::static_pointer_cast<Metric>(text_meta.Model_)->Fields["meta"] = std::string{'\x02', '\0', 'a', 'b'};
  // Each model ends Write at a different check: no model, no "meta" field, a field that holds text
  // and not Bytes, and bytes that parseMeta turns down.
  for (const RealtimeModel& m : {no_model, no_meta, text_meta, testmeta::ModelWithMeta({5, 0, 'a'})}) {
    EXPECT_FALSE(store.Write(m));
  }
  ASSERT_FALSE(store.Close());
  EXPECT_TRUE(Files().empty());
  EXPECT_THAT(log_->Lines(), Not(Contains(HasSubstr("flushed"))));
}

TEST_F(PBStoreTest, DevicesThatAreNoSinglePathElementAreRefused) {
  fs::create_directories(dir_);
  std::ofstream(dir_ / "blocked") << "x";  // a file where the device folder would be
  PBStore store;
  store.Dir = dir_.string();
  ASSERT_FALSE(store.Connect());
  // These six rows wait for the flush at Close, since the default interval is 60 seconds. Each
  // device is written on its own, so a refused one does not stop the rest.
  for (const char* prefix : {"._x-in_T", ".._x-in_T", "a/b_x-in_T", "blocked_x-in_T", "good_x-in_T", "x-in"}) {
    ASSERT_FALSE(store.Write(Row(prefix)));
  }
  ASSERT_FALSE(store.Close());

  for (const char* device : {".", "..", "a/b"}) {
    EXPECT_TRUE(log_->Has(std::string("ERROR [pbstore] write parquet for ") + device + " failed: device name \"" +
                          device + "\" is not a single path element"))
        << ::testing::PrintToString(log_->Lines());
  }
  EXPECT_THAT(log_->Lines(), Contains(HasSubstr("ERROR [pbstore] write parquet for blocked failed: mkdir " +
                                                (dir_ / "blocked").string() + ": not a directory")));
  // The good device and the one without a device (its day folder sits in Dir) are written.
  std::set<std::string> folders;
  for (const auto& f : Files()) folders.insert(f.substr(0, f.find('/')));
  // The blocking file is itself a regular file, so Files() lists it.
  folders.erase("blocked");
  ASSERT_EQ(folders.size(), 2u) << ::testing::PrintToString(Files());
  EXPECT_TRUE(folders.count("good"));
  // The count is that of the batch, rows of failed devices included.
  EXPECT_THAT(log_->Lines(), Contains(HasSubstr("INFO [pbstore] flushed 6 records in ")));
}

// A source that claims a value too large for a page.
class HugeValue final : public parquet::RowSource {
 public:
  size_t Rows() const override { return 2; }
  // Row 1 claims one byte too many, without any such memory being allocated; row 0 is valid.
  size_t ValueSize(size_t, size_t r) const override { return r == 1 ? parquet::kMaxValueBytes + 1 : 4; }
  void AppendValue(size_t, size_t, std::string* out) const override { parquet::AppendInt32(0, out); }
};

TEST(ParquetWriter, RefusesAValueAboveThePageLimitBeforeWriting) {
  const auto path = fs::path(::testing::TempDir()) / ("huge-" + std::to_string(::getpid()) + ".parquet");
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto err = parquet::WriteFile(fd, {{"v", parquet::PhysicalType::kByteArray}}, HugeValue());
  ::close(fd);
  EXPECT_EQ(err.Text(), "parquet: column v of row 1 holds 1073741825 bytes, above the limit of 1073741824");
  // An empty file shows that the sizes of all rows are checked before even the magic is written.
  EXPECT_EQ(fs::file_size(path), 0u);
  fs::remove(path);
}

}  // namespace
}  // namespace torvane::outputs::pbstore
