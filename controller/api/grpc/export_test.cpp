#include "controller/api/grpc/export.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "errors/error.hpp"
#include "utils/csv.hpp"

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
  for (const auto& c : cases) EXPECT_EQ(util::CsvCell(c.in), c.want) << c.in;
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

// A source of `records` numbered rows whose platform claims `total`; a read
// keeps the rows `keep` lets through and fails at `failAt`, if given.
struct Source {
  int64_t records = 0;
  int64_t total = 0;
  bool movesByPage = false;  // the read moves on by the page asked for, not by what it returned
  std::function<bool(int64_t)> keep = [](int64_t) { return true; };
  int64_t failAt = -1;
  std::vector<int64_t> offsets{};

  quor::Result<ExportPageRead> operator()(const quor::Page& at, std::vector<ExportRow>& into) {
    offsets.push_back(at.Offset);
    EXPECT_EQ(at.Limit, kExportPageSize);
    if (at.Offset == failAt) return quor::MakeError("store is down");
    int64_t returned = 0, kept = 0;
    for (int64_t i = at.Offset; i < records && returned < at.Limit; ++i, ++returned)
      if (keep(i)) {
        into.push_back({std::to_string(i)});
        ++kept;
      }
    return ExportPageRead{kept, movesByPage ? at.Limit : returned, total};
  }
};

// The offsets of the first n pages.
std::vector<int64_t> pages(int64_t n) {
  std::vector<int64_t> out;
  for (int64_t i = 0; i < n; ++i) out.push_back(i * kExportPageSize);
  return out;
}

TEST(CollectRows, PagesAndStops) {
  auto even = [](int64_t i) { return i % 2 == 0; };
  auto firstPageOnly = [](int64_t i) { return i < 500; };
  struct Case {
    const char* name;
    Source source;
    int64_t maxRows;
    std::vector<int64_t> wantOffsets;
    int64_t wantRows;
  } cases[] = {
      {"none", {.records = 0, .total = 0}, kExportMaxRows, {0}, 0},
      {"up to the total", {.records = 1200, .total = 1200}, kExportMaxRows, {0, 500, 1000}, 1200},
      {"one short page", {.records = 3, .total = 3}, kExportMaxRows, {0}, 3},
      {"exactly a page", {.records = 500, .total = 500}, kExportMaxRows, {0}, 500},
      // A total above what the source holds ends at the first empty page.
      {"total overstated", {.records = 700, .total = 5000}, kExportMaxRows, {0, 500, 700}, 700},
      // The cap ends the export without reading on, also in the middle of a page.
      {"cap at a page end", {.records = 12000, .total = 12000}, 1000, {0, 500}, 1000},
      {"cap in a page", {.records = 12000, .total = 12000}, 750, {0, 500}, 750},
      {"the default cap", {.records = 10600, .total = 10600}, kExportMaxRows, pages(20), kExportMaxRows},
      {"uncapped", {.records = 10600, .total = 10600}, kExportUncapped, pages(22), 10600},
      // Filtered after the read: moves by whole pages, ends at a page that keeps nothing.
      {"filtered", {.records = 1200, .total = 1200, .movesByPage = true, .keep = even}, kExportUncapped,
       {0, 500, 1000}, 600},
      {"a filtered page keeps none",
       {.records = 1500, .total = 1500, .movesByPage = true, .keep = firstPageOnly}, kExportUncapped, {0, 500}, 500},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto rows = collectRows(c.source, c.maxRows);
    ASSERT_TRUE(rows.ok()) << rows.error().Text();
    ASSERT_EQ(static_cast<int64_t>(rows->size()), c.wantRows);
    EXPECT_EQ(c.source.offsets, c.wantOffsets);
    // Rows keep the source's order; a cap keeps the first ones.
    if (rows->empty()) continue;
    EXPECT_EQ(rows->front(), ExportRow{"0"});
    if (!c.source.movesByPage) {
      EXPECT_EQ(rows->back(), ExportRow{std::to_string(c.wantRows - 1)});
    }
  }
}

TEST(CollectRows, AFailedReadEndsItWithItsError) {
  Source source{.records = 1200, .total = 1200, .failAt = 500};
  auto rows = collectRows(source);
  ASSERT_FALSE(rows.ok());
  EXPECT_EQ(rows.error().Text(), "store is down");
  EXPECT_EQ(source.offsets, (std::vector<int64_t>{0, 500}));
}

}  // namespace
}  // namespace torvane::grpcapi
