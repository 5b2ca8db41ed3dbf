#include "controller/api/grpc/export.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "errors/error.hpp"

namespace torvane::grpcapi {
namespace {

TEST(ExportFormat, Choices) {
  struct Case {
    const char* in;
    const char* want;  // nullptr: refused
  } cases[] = {
      {"", "csv"}, {"csv", "csv"}, {"  CSV \t", "csv"}, {"jsonl", "jsonl"}, {" JsonL\n", "jsonl"},
      {"json", nullptr}, {"c sv", nullptr}, {"xlsx", nullptr},
  };
  for (const auto& c : cases) {
    auto got = exportFormat(c.in);
    if (!c.want) {
      ASSERT_FALSE(got.ok()) << c.in;
      auto rec = got.error().As<errors::Error>();
      ASSERT_NE(rec, nullptr);
      EXPECT_EQ(rec->Code, "shared.request.param_invalid");
      EXPECT_EQ(rec->Meta.at("field"), "format");
      EXPECT_EQ(rec->Reason, "format is csv or jsonl");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.in;
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

TEST(CSVCell, QuotingAndFormulaGuard) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"   ", "   "},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"cr\rhere", "\"cr\rhere\""},
      // formula guard
      {"=SUM(A1:A2)", "'=SUM(A1:A2)"},
      {"+cmd|' /C calc'!A0", "'+cmd|' /C calc'!A0"},
      {"-2+3", "'-2+3"},
      {"@SUM(1)", "'@SUM(1)"},
      {"\tlead", "'\tlead"},
      {"\rlead", "\"'\rlead\""},
      {"=HYPERLINK(\"x\",\"y\")", "\"'=HYPERLINK(\"\"x\"\",\"\"y\"\")\""},
      {"=1,2", "\"'=1,2\""},
      // plain numbers and the lone minus stay as they are
      {"-", "-"},
      {"-12", "-12"},
      {"+3.5", "+3.5"},
      {"-0.25e-3", "-0.25e-3"},
      {"-.5", "-.5"},
      {"-1e", "'-1e"},
      {"--1", "'--1"},
      {"-+", "'-+"},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) EXPECT_EQ(csvCell(c.in), c.want) << c.in;
}

TEST(WriteExport, CSV) {
  std::vector<std::string> cols{"time", "node", "message"};
  EXPECT_EQ(writeExport("csv", cols, {}), "time,node,message\n");
  EXPECT_EQ(writeExport("csv", cols, {{"t1", "n1", "a,b"}, {"t2", "n2", "=cmd"}}),
            "time,node,message\n"
            "t1,n1,\"a,b\"\n"
            "t2,n2,'=cmd\n");
  // The header is written as given, and any unknown format writes CSV.
  EXPECT_EQ(writeExport("whatever", {"a,b", "=c"}, {{"1", "2"}}), "a,b,=c\n1,2\n");
}

TEST(WriteExport, JSONLines) {
  std::vector<std::string> cols{"a", "b"};
  EXPECT_EQ(writeExport("jsonl", cols, {}), "");
  std::string got = writeExport("jsonl", cols, {{"1", "x\ny"}, {"q\"\\", "\x01\t\b\f\r"}});
  EXPECT_EQ(got,
            "{\"a\":\"1\",\"b\":\"x\\ny\"}\n"
            "{\"a\":\"q\\\"\\\\\",\"b\":\"\\u0001\\t\\b\\f\\r\"}\n");
  // No formula guard in JSON lines; each line is one object with the keys in column order.
  std::string line = writeExport("jsonl", {"z", "a"}, {{"=x", "\xc3\xa9"}});
  EXPECT_EQ(line, "{\"z\":\"=x\",\"a\":\"\xc3\xa9\"}\n");
  auto j = nlohmann::ordered_json::parse(line);
  EXPECT_EQ(j.begin().key(), "z");
  // Bytes that are not UTF-8 become U+FFFD, so the line still parses.
  std::string bad = writeExport("jsonl", {"a"}, {{"x\xff"}});
  EXPECT_EQ(bad, "{\"a\":\"x\xef\xbf\xbd\"}\n");
  EXPECT_TRUE(nlohmann::json::accept(bad));
}

}  // namespace
}  // namespace torvane::grpcapi
