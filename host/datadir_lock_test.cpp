#include "host/datadir_lock.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace host {
namespace {

TEST(DataDirLock, ASecondHolderIsRefusedWithTheFirstOnesPid) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "datadir-lock-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  {
    auto first = DataDirLock::Acquire(dir);
    ASSERT_TRUE(first.ok()) << first.error().Text();
    // Each open file holds its own lock, so a second acquisition here stands for a second host.
    auto second = DataDirLock::Acquire(dir);
    ASSERT_FALSE(second.ok());
    const std::string text = second.error().Text();
    EXPECT_NE(text.find("in use by another torvane-host (pid " + std::to_string(::getpid()) + ")"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(dir), std::string::npos) << text;
  }
  // Released with its holder.
  EXPECT_TRUE(DataDirLock::Acquire(dir).ok());
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace host
