/*
 * Runs the command against a context that records what it is asked to do, with real files on disk
 * as input. The tests cover the command's declared flags, a push that succeeds, a file that cannot
 * be read and a platform that refuses. Both the arguments passed down and the exact texts shown to
 * the user are compared, so a change of wording in the command shows up here.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

#include "controller/api/cli/set_config.hpp"

namespace torvane::api::cli {
namespace {

// Keeps the arguments of the latest ApplyOps call, while the call count and the printed text add
// up. A test therefore needs a fresh context for each run.
class RecordingContext : public quor::CLIContext {
 public:
  quor::Err ApplyOps(quor::ServiceScope scope, const std::vector<std::string>& targets, const std::string& op,
                     const std::string& text) override {
    ++calls;
    this->scope = scope;
    this->targets = targets;
    this->op = op;
    this->text = text;
    return fail;
  }
  void Print(const std::string& line) override { printed += line; }

  int calls = 0;
  quor::ServiceScope scope{};
  std::vector<std::string> targets;
  std::string op, text, printed;
  // Left unset it means no error, so ApplyOps succeeds unless a test assigns it.
  quor::Err fail;
};

// The name is built from the process ID and the content's length, so two contents of equal length
// in one process share a path and the later one overwrites the earlier. Callers remove the file.
std::string TempFile(const std::string& content) {
  std::string path = ::testing::TempDir() + "set_config_" + std::to_string(::getpid()) + "_" +
                     std::to_string(content.size());
  // The temporary stream is closed at the end of this statement, so the content is on disk before
  // the path is returned.
  std::ofstream(path, std::ios::binary) << content;
  return path;
}

TEST(SetConfig, CommandShape) {
  auto cmd = NewSetConfigCommand(std::make_shared<RecordingContext>());
  EXPECT_EQ(cmd.Use, "set-config");
  EXPECT_EQ(cmd.Short, "Push a config file to a service node");
  ASSERT_EQ(cmd.Flags.size(), 2u);
  EXPECT_EQ(cmd.Flags[0].Name, "node");
  EXPECT_EQ(cmd.Flags[0].Shorthand, "n");
  EXPECT_EQ(cmd.Flags[0].Usage, "Target service node ID (required)");
  EXPECT_TRUE(cmd.Flags[0].Required);
  EXPECT_EQ(cmd.Flags[1].Name, "file");
  EXPECT_EQ(cmd.Flags[1].Shorthand, "f");
  EXPECT_EQ(cmd.Flags[1].Usage, "Path to the config file (required)");
  EXPECT_TRUE(cmd.Flags[1].Required);
}

TEST(SetConfig, PushesTheFileAsItIs) {
  // An empty file is a valid config and is still pushed: the two runs report 14 and 0 bytes.
  for (std::string content : {std::string("event:\n  a: 1\n"), std::string()}) {
    auto ctx = std::make_shared<RecordingContext>();
    auto path = TempFile(content);
    auto err = NewSetConfigCommand(ctx).Run({{"node", "node-7"}, {"file", path}});
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(ctx->calls, 1);
    EXPECT_EQ(ctx->scope, quor::ServiceScope::kNode);
    EXPECT_EQ(ctx->targets, std::vector<std::string>{"node-7"});
    EXPECT_EQ(ctx->op, "set_config");
    EXPECT_EQ(ctx->text, content);
    EXPECT_EQ(ctx->printed,
              "Config successfully pushed to node \"node-7\" (" + std::to_string(content.size()) + " bytes)\n");
    std::remove(path.c_str());
  }
}

// The system's errors read as the platform prints them: lower case, after the step that failed.
TEST(SetConfig, UnreadableFileSendsNothing) {
  // The two paths fail at different steps: the missing file at open, the directory at read.
  struct Case {
    std::string file, want;
  } cases[] = {
      {"/nonexistent/cfg",
       "failed to read config file \"/nonexistent/cfg\": open /nonexistent/cfg: no such file or directory"},
      {"/", "failed to read config file \"/\": read /: is a directory"},
  };
  for (const auto& c : cases) {
    auto ctx = std::make_shared<RecordingContext>();
    auto err = NewSetConfigCommand(ctx).Run({{"node", "n1"}, {"file", c.file}});
    ASSERT_TRUE(err) << c.file;
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(ctx->calls, 0);
  }
}

TEST(SetConfig, PlatformErrorIsWrapped) {
  auto ctx = std::make_shared<RecordingContext>();
  auto cause = quor::MakeError("node offline");
  ctx->fail = cause;
  auto path = TempFile("x");
  auto err = NewSetConfigCommand(ctx).Run({{"node", "n1"}, {"file", path}});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "failed to set config for node \"n1\": node offline");
  // Equal text is not enough: the original error must stay reachable through the wrapping.
  EXPECT_TRUE(err.Is(cause));
  EXPECT_TRUE(ctx->printed.empty());
  std::remove(path.c_str());
}

}  // namespace
}  // namespace torvane::api::cli
