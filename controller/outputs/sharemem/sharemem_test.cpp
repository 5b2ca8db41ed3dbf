#include "controller/outputs/sharemem/sharemem.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include "controller/logger/logger.hpp"
#include "controller/outputs/pbstore/test_meta.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::outputs::sharemem {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Each test gets a key of its own that no segment holds yet; the segment is
// removed at teardown.
class ShareMemTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logger::SetLogger(quor::LoggerSet{log_, nullptr, nullptr, nullptr});
    static int counter = 0;
    for (int i = 0; i < 1000 && key_ == 0; ++i) {
      const key_t k = static_cast<key_t>(0x54560000u ^ (uint32_t(::getpid()) << 8) ^ uint32_t(++counter * 7919));
      if (k != IPC_PRIVATE && ::shmget(k, 0, 0) < 0 && errno == ENOENT) key_ = k;
    }
    ASSERT_NE(key_, 0);
  }
  void TearDown() override {
    logger::SetLogger({});
    const int id = ::shmget(key_, 0, 0);
    if (id >= 0) ::shmctl(id, IPC_RMID, nullptr);
  }

  // A second attach, as the reader in another process makes it.
  struct Reader {
    explicit Reader(key_t key) {
      const int id = ::shmget(key, 0, 0);
      if (id >= 0) base = static_cast<uint8_t*>(::shmat(id, nullptr, SHM_RDONLY));
    }
    ~Reader() {
      if (base && base != reinterpret_cast<uint8_t*>(-1)) ::shmdt(base);
    }
    uint64_t Word(int i) const {
      return std::atomic_ref<uint64_t>(reinterpret_cast<uint64_t*>(base)[i]).load(std::memory_order_acquire);
    }
    uint8_t* base = nullptr;
  };

  std::unique_ptr<ShareMem> Make(int64_t memory, int64_t slot) {
    auto s = std::make_unique<ShareMem>();
    s->ShareKey = key_;
    s->MemorySize = memory;
    s->SlotSize = slot;
    return s;
  }

  key_t key_ = 0;
  std::shared_ptr<testkit::MemoryLogger> log_ = std::make_shared<testkit::MemoryLogger>();
};

RealtimeModel Record(std::vector<uint8_t> bytes) { return pbstore::testmeta::ModelWithMeta(std::move(bytes)); }

std::vector<uint8_t> Filled(size_t n, uint8_t v) { return std::vector<uint8_t>(n, v); }

TEST_F(ShareMemTest, RecordsGoRoundTheRingAndAReaderSeesHeaderAndSlots) {
  auto s = Make(100, 40);
  ASSERT_FALSE(s->Connect());
  Reader r(key_);
  ASSERT_NE(r.base, nullptr);
  EXPECT_EQ(r.Word(0), 0u);    // head
  EXPECT_EQ(r.Word(1), 0u);    // tail
  EXPECT_EQ(r.Word(2), 100u);  // size
  shmid_ds ds{};
  ASSERT_EQ(::shmctl(::shmget(key_, 0, 0), IPC_STAT, &ds), 0);
  EXPECT_EQ(ds.shm_perm.mode & 0777, 0600u) << "for the owner only";
  EXPECT_EQ(ds.shm_segsz, 124u);

  // Records of 20 bytes start at 0, 40, 80, then wrap to 20, 60, 0.
  const uint64_t starts[] = {0, 40, 80, 20, 60, 0};
  for (int i = 0; i < 6; ++i) {
    ASSERT_EQ(r.Word(1), starts[i]) << i;
    ASSERT_FALSE(s->Write(Record(Filled(20, uint8_t('a' + i))))) << i;
    EXPECT_EQ(std::memcmp(r.base + kHeaderBytes + starts[i], Filled(20, uint8_t('a' + i)).data(), 20), 0) << i;
  }
  EXPECT_EQ(r.Word(1), 40u);
  EXPECT_EQ(r.Word(0), 0u);  // head is the reader's: never moved
  // The slots as the reader finds them: the latest write wins where two overlap.
  EXPECT_EQ(r.base[kHeaderBytes + 0], 'f');
  EXPECT_EQ(r.base[kHeaderBytes + 20], 'd');
  EXPECT_EQ(r.base[kHeaderBytes + 40], 'b');
  EXPECT_EQ(r.base[kHeaderBytes + 60], 'e');
  EXPECT_EQ(r.base[kHeaderBytes + 80], 'c');
  EXPECT_FALSE(s->Close());
}

// A reader in another process polls tail with acquire loads and finds the
// records' bytes in place once tail has moved past them.
TEST_F(ShareMemTest, AReaderInAnotherProcessSeesTheRecordsBehindTail) {
  auto s = Make(4096, 1024);
  ASSERT_FALSE(s->Connect());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    Reader r(key_);
    if (!r.base || r.base == reinterpret_cast<uint8_t*>(-1)) ::_exit(2);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (r.Word(1) != 2048) {
      if (std::chrono::steady_clock::now() > deadline) ::_exit(4);  // tail never arrived
      ::usleep(100);
    }
    // The first record ran past its slot; the second overwrote that end.
    for (int i = 0; i < 3024; ++i) {
      if (r.base[kHeaderBytes + i] != (i < 1024 ? 'a' : 'b')) ::_exit(3);
    }
    ::_exit(0);
  }
  ASSERT_FALSE(s->Write(Record(Filled(2000, 'a'))));
  ASSERT_FALSE(s->Write(Record(Filled(2000, 'b'))));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST_F(ShareMemTest, ARecordMayEndAtTheSegmentsEndButNotPastIt) {
  auto s = Make(100, 60);
  ASSERT_FALSE(s->Connect());
  Reader r(key_);
  ASSERT_FALSE(s->Write(Record(Filled(10, 1))));  // tail 0 -> 60
  // 40 bytes from offset 60 end exactly at the segment's end (124 bytes).
  auto err = s->Write(Record(Filled(41, 2)));
  EXPECT_EQ(err.Text(), "[sharemem] payload exceeds shared memory slot: offset=84 payload=41 size=124");
  EXPECT_EQ(r.Word(1), 60u) << "a refused write leaves tail";
  EXPECT_FALSE(s->Write(Record(Filled(40, 3))));
  EXPECT_EQ(r.base[kHeaderBytes + 60], 3);
  EXPECT_EQ(r.base[kHeaderBytes + 99], 3);
  EXPECT_EQ(r.Word(1), 20u);  // (60 + 60) % 100
  // A record longer than a slot runs into the next slots.
  EXPECT_FALSE(s->Write(Record(Filled(70, 4))));
  EXPECT_EQ(r.base[kHeaderBytes + 89], 4);
}

TEST_F(ShareMemTest, LogLinesOfAWrite) {
  auto s = Make(1000, 0);  // slot size defaults to 20 MiB
  ASSERT_FALSE(s->Connect());
  EXPECT_EQ(s->SlotSize, 20971520);
  ASSERT_FALSE(s->Write(Record(pbstore::testmeta::EncodeMeta({"sw1_eth0-in_T", 12.345, 6.789, 0, 0, {}, 0, {}}))));
  const auto lines = log_->Lines();
  EXPECT_THAT(lines, Contains(HasSubstr("DEBUG [SHMDBG] Connect: ShareKey=" + std::to_string(key_) +
                                        " MemorySize=1000 SlotSize=20971520 shmid=")));
  EXPECT_THAT(lines, Contains(HasSubstr(" ms=1024 attachLen=1024 p.size=1000")));
  EXPECT_THAT(lines, Contains("DEBUG Ready to write"));
  EXPECT_THAT(lines, Contains(::testing::MatchesRegex(
                         R"(INFO Write start: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ready to copy bytes)")));
  EXPECT_THAT(lines, Contains("INFO  >>>>>>>>>>>> sharemem data: first 2 byte: 13, mark: sw1_eth0-in_T"));
  EXPECT_THAT(lines, Contains("INFO  >>>>>>>>>>> sharemem data: bps: 12.35 ,pps: 6.79"));
  EXPECT_THAT(lines, Contains("INFO [SHMDBG] write: p.size=1000 SlotSize=20971520 tail=0 shmDataLen=1024 "
                              "headerSz=24 bytsLen=55"));
  EXPECT_THAT(lines, Contains(::testing::MatchesRegex(R"(INFO Write end: [0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})")));
  EXPECT_THAT(lines, Contains(::testing::MatchesRegex(R"(INFO \[CTRTIMELINE\] shmwrite bytes=55 heldMs=[0-9]+)")));

  // A record too short for the rates leaves out the two decoded lines.
  ASSERT_FALSE(s->Write(Record({13, 0, 's'})));
  const auto after = log_->Lines();
  EXPECT_EQ(std::count_if(after.begin(), after.end(),
                          [](const std::string& l) { return l.find("sharemem data") != std::string::npos; }),
            2);
}

TEST_F(ShareMemTest, RefusalsAndTheirTexts) {
  auto never = Make(100, 10);
  EXPECT_EQ(never->Write(Record({1})).Text(), "[sharemem] not connected");
  EXPECT_EQ(never->Close().Text(), "invalid argument");
  RealtimeModel no_metric;
  EXPECT_EQ(never->Write(no_metric).Text(), "[sharemem] convert models failed");
  auto no_meta = Record({});
  std::static_pointer_cast<Metric>(no_meta.Model_)->Fields.clear();
  EXPECT_FALSE(never->Write(no_meta)) << "without a meta record nothing happens";

  auto zero = Make(0, 10);
  EXPECT_EQ(zero->Connect().Text(), "[sharemem] memory_size must be at least 1, got 0");
  auto wide = Make(100, 10);
  wide->ShareKey = int64_t(1) << 40;
  EXPECT_EQ(wide->Connect().Text(), "[sharemem] share_key 1099511627776 does not fit in 32 bits");

  // A segment of the key that is smaller than asked cannot be had.
  const int id = ::shmget(key_, 64, IPC_CREAT | 0600);
  ASSERT_GE(id, 0);
  auto big = Make(1000, 10);
  EXPECT_THAT(big->Connect().Text(), HasSubstr("shmget failed: invalid argument"));
}

TEST_F(ShareMemTest, ALargerSegmentIsUsedAndEveryConnectResetsTheHeader) {
  ASSERT_GE(::shmget(key_, 4096, IPC_CREAT | 0600), 0);
  auto s = Make(100, 30);
  ASSERT_FALSE(s->Connect());
  ASSERT_FALSE(s->Write(Record(Filled(10, 1))));
  Reader r(key_);
  EXPECT_EQ(r.Word(1), 30u);
  ASSERT_FALSE(s->Connect());  // attaches again
  EXPECT_EQ(r.Word(1), 0u);
  EXPECT_EQ(r.Word(2), 100u);
  // The check is against the attached length, the step against the header's size.
  ASSERT_FALSE(s->Write(Record(Filled(500, 2))));
  EXPECT_EQ(r.Word(1), 30u);
  EXPECT_FALSE(s->Close());
  EXPECT_EQ(s->Close().Text(), "invalid argument");
}

}  // namespace
}  // namespace torvane::outputs::sharemem
