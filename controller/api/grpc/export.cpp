/*
 * Turns a request's format text into one of two fixed names and renders rows already in memory as
 * one string. writeExport compares its format with those names exactly, so request text has to
 * pass through exportFormat first. plainCsv is a separate path that takes no format. No state is
 * kept between calls.
 */
#include "controller/api/grpc/export.hpp"

#include "common/errormng/errormng.hpp"
#include "utils/csv.hpp"
#include "utils/format.hpp"
#include "utils/text.hpp"

namespace torvane::grpcapi {
namespace {

void AppendJSONString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  // Invalid UTF-8 is replaced by U+FFFD so that every line stays valid JSON.
  std::string valid = util::ValidUtf8(text);
  out += '"';
  // The bytes must be unsigned: as signed char, UTF-8 bytes from 0x80 up would be negative and
  // pass the c < 0x20 test.
  for (unsigned char c : valid) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

}  // namespace

quor::Result<std::string> exportFormat(std::string_view format) {
  std::string f = util::AsciiLower(util::TrimAsciiSpace(format));
  if (f.empty() || f == kFormatCSV) return std::string(kFormatCSV);
  if (f == kFormatJSONL) return std::string(kFormatJSONL);
  return errormng::NewError("shared.request.param_invalid",
                            {errormng::WithMeta("field", "format"), errormng::WithReason("format is csv or jsonl")});
}

std::string plainCsv(const std::vector<std::string>& columns, const std::vector<ExportRow>& rows) {
  std::string out;
  // Unlike in writeExport, the header goes through the same cell function as the rows.
  util::AppendCsvLine(out, columns, util::PlainCsvCell);
  for (const auto& row : rows) util::AppendCsvLine(out, row, util::PlainCsvCell);
  return out;
}

std::string writeExport(std::string_view format, const std::vector<std::string>& columns,
                        const std::vector<ExportRow>& rows) {
  std::string out;
  if (format == kFormatJSONL) {
    for (const auto& row : rows) {
      out += '{';
      for (size_t i = 0; i < columns.size(); ++i) {
        if (i) out += ',';
        AppendJSONString(out, columns[i]);
        out += ':';
        // A row shorter than the columns gets empty strings for the missing keys; cells beyond the
        // last column are dropped.
        AppendJSONString(out, i < row.size() ? std::string_view(row[i]) : std::string_view());
      }
      out += "}\n";
    }
    return out;
  }
  // The header is written as given: the callers' own column names.
  util::AppendCsvHeader(out, columns);
  for (const auto& row : rows) util::AppendCsvLine(out, row, util::CsvCell);
  return out;
}

}  // namespace torvane::grpcapi
