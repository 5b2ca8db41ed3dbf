// The two realtime outputs as the configuration declares them: created with
// their settings at load, then driven by whoever holds the record.
#include <gtest/gtest.h>

#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "controller/config/config.hpp"
#include "controller/outputs/pbstore/test_meta.hpp"

namespace torvane::outputs {
namespace {

namespace fs = std::filesystem;

TEST(OutputsFromConfiguration, DeclaredOutputsWriteTheirFileAndSegment) {
  // The process id keeps parallel runs apart; leftovers under a reused id are removed next, since
  // the file count below must start from nothing.
  const fs::path dir = fs::path(::testing::TempDir()) / ("outputs-config-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  key_t key = 0;
  // Looks for an unused key: shmget without IPC_CREAT only looks up, and ENOENT means no segment
  // has that key. Zero can stand for "none found" because it is IPC_PRIVATE on Linux, not a usable
  // shared key.
  for (uint32_t i = 1; i < 1000 && key == 0; ++i) {
    const key_t k = static_cast<key_t>(0x54570000u ^ (uint32_t(::getpid()) << 4) ^ i);
    if (::shmget(k, 0, 0) < 0 && errno == ENOENT) key = k;
  }
  ASSERT_NE(key, 0);
  // Results convert to true on error, so ASSERT_FALSE means success here and below.
  ASSERT_FALSE(config::NewConfigReader(nullptr));
  const std::string text = "outputs:\n  realtime:\n    pbstore: {dir: " + dir.string() +
                           ", interval: 3600}\n    sharemem: {share_key: " + std::to_string(key) +
                           ", memory_size: 4096, slot_size: 1024}\n";
  ASSERT_FALSE(config::LoadConfig(text));
  const auto cfg = config::Current();
  ASSERT_EQ(cfg->RltmOutputs.size(), 2u);

  const auto record = pbstore::testmeta::EncodeMeta({"sw1_eth0-in_T", 1, 2, 3, 4, {10, 0, 0, 1}, 5, {0xAA}});
  for (const auto& rt : cfg->RltmOutputs) {
    // Names the output in a failure message, as both kinds run through the same loop.
    SCOPED_TRACE(rt.Config.Name);
    ASSERT_FALSE(rt.Output->Connect());
    ASSERT_FALSE(rt.Output->Write(pbstore::testmeta::ModelWithMeta(record)));
    ASSERT_FALSE(rt.Output->Close());
  }

  size_t files = 0;
  // The iterator throws if the directory "sw1", the start of the record's name, was not created,
  // which also fails the test.
  for (const auto& e : fs::recursive_directory_iterator(dir / "sw1")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
  // Looked up again without IPC_CREAT, so this succeeds only if the segment outlived Close.
  const int id = ::shmget(key, 0, 0);
  ASSERT_GE(id, 0);
  auto* seg = static_cast<uint8_t*>(::shmat(id, nullptr, SHM_RDONLY));
  ASSERT_NE(seg, reinterpret_cast<uint8_t*>(-1));
  uint64_t tail;
  std::memcpy(&tail, seg + 8, 8);
  // One write moves the tail, kept at byte 8, by one slot_size of 1024; the record's bytes begin
  // at byte 24.
  EXPECT_EQ(tail, 1024u);
  EXPECT_EQ(std::memcmp(seg + 24, record.data(), record.size()), 0);
  ::shmdt(seg);
  ::shmctl(id, IPC_RMID, nullptr);
  fs::remove_all(dir);
  ASSERT_FALSE(config::NewConfigReader(nullptr));  // drops the record and its outputs
}

}  // namespace
}  // namespace torvane::outputs
