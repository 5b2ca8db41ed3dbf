/*
 * Exercises the output layer through its public types: filtering and buffering in TsOutputRuntime,
 * the buffer on its own, tags on a metric, JSON encoding and the registry of output kinds. A
 * recording output takes the place of a real one, so the tests can check which metrics pass the
 * runtime's name lists and how often Write reaches the output. No test connects a store or writes
 * a file.
 */
#include <gtest/gtest.h>

#include "controller/outputs/output.hpp"
#include "controller/outputs/pbstore/pbstore.hpp"

namespace torvane::outputs {
namespace {

class RecordingTs : public TsOutput {
 public:
  // Counts calls, so a test can tell a skipped write from a write of an empty batch.
  int writes = 0;
  std::vector<Metric> last;
  quor::Err Close() override { return nullptr; }
  quor::Err Connect() override { return nullptr; }
  quor::Err Write(const std::vector<Metric>& ms) override {
    ++writes;
    last = ms;
    return nullptr;
  }
  quor::Err Configure(const SettingsSection&) override { return nullptr; }
};

Metric Named(const std::string& name) {
  Metric m;
  m.Name = name;
  return m;
}

TEST(TsOutputRuntime, AllowOverridesExceptOnlyForItsNames) {
  auto out = std::make_shared<RecordingTs>();
  TsOutputRuntime rt;
  rt.Output = out;
  // "a" is on both lists and passes, "b" is on the except list alone and is dropped, "c" is on
  // neither and passes. So the allow list lifts an exclusion and does not restrict other names.
  rt.Config.allowdMetrics = {"a"};
  rt.Config.exceptMetrics = {"a", "b"};
  for (const char* n : {"a", "b", "c"}) rt.AddMetric(Named(n));
  EXPECT_EQ(rt.buffer->Size(), 2);
  ASSERT_FALSE(rt.Write());
  ASSERT_EQ(out->last.size(), 2u);
  EXPECT_EQ(out->last[0].Name, "a");
  EXPECT_EQ(out->last[1].Name, "c");
  // The buffer was taken: a second write does not call the output.
  ASSERT_FALSE(rt.Write());
  EXPECT_EQ(out->writes, 1);
}

TEST(TsOutputRuntime, EmptyBufferDoesNotCallOutput) {
  auto out = std::make_shared<RecordingTs>();
  TsOutputRuntime rt;
  rt.Output = out;
  EXPECT_FALSE(rt.Write());
  EXPECT_EQ(out->writes, 0);
}

TEST(TsBuffer, CopyTakesEverythingOnce) {
  TsBuffer b;
  b.AddMetric(Named("x"));
  b.AddMetrics({Named("y"), Named("z")});
  EXPECT_EQ(b.Size(), 3);
  EXPECT_EQ(b.Copy().size(), 3u);
  EXPECT_EQ(b.Size(), 0);
  EXPECT_TRUE(b.Copy().empty());
}

TEST(Metric, AddTagCreatesTableAndReplaces) {
  Metric m;
  EXPECT_FALSE(m.Tags.has_value());
  m.AddTag("k", "1");
  m.AddTag("k", "2");
  ASSERT_TRUE(m.Tags.has_value());
  EXPECT_EQ(m.Tags->at("k"), "2");
}

TEST(RealtimeModel, JsonEncodeUsesRecordKeysAndBase64) {
  auto metric = std::make_shared<Metric>();
  metric->Name = "traffic";
  metric->Fields["meta"] = Bytes{1, 2, 3, 4};
  RealtimeModel rm;
  rm.Model_ = metric;
  rm.FieldName = "meta";
  // Content and the byte field both come out as base64 text: the two bytes of "hi" give "aGk=".
  rm.Content = std::make_shared<const Bytes>(Bytes{'h', 'i'});
  rm.AddTag("dev", "sw1");
  auto text = rm.JsonEncode();
  ASSERT_TRUE(text.ok());
  auto j = nlohmann::json::parse(*text);
  EXPECT_EQ(j["model_type"], 3);
  EXPECT_EQ(j["field_name"], "meta");
  EXPECT_EQ(j["content"], "aGk=");
  EXPECT_EQ(j["model"]["Name"], "traffic");
  EXPECT_EQ(j["model"]["Tags"]["dev"], "sw1");
  EXPECT_EQ(j["model"]["Fields"]["meta"], "AQIDBA==");
  // A copy shares the model.
  auto copy = rm.Copy();
  EXPECT_EQ(copy.Model_.get(), rm.Model_.get());
}

TEST(Registry, BuiltInKindsPresentAndReplaceable) {
  ASSERT_TRUE(FindRealtmOutput("pbstore"));
  ASSERT_TRUE(FindRealtmOutput("sharemem"));
  EXPECT_FALSE(FindRealtmOutput("nope"));
  EXPECT_FALSE(FindTsOutput("pbstore"));
  EXPECT_NE(dynamic_cast<pbstore::PBStore*>(FindRealtmOutput("pbstore")().get()), nullptr);
  int made = 0;
  // The factory gives a null pointer, which is enough here: the counter shows that registering,
  // looking up and calling run it once in total.
  AddRealtmOutput("custom", [&] {
    ++made;
    return std::shared_ptr<RealtimeOutput>();
  });
  FindRealtmOutput("custom")();
  EXPECT_EQ(made, 1);
}

}  // namespace
}  // namespace torvane::outputs
