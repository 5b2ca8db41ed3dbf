#include "controller/api/grpc/export.hpp"

#include <cctype>

#include "common/errormng/errormng.hpp"
#include "utils/csv.hpp"
#include "utils/format.hpp"

namespace torvane::grpcapi {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

void AppendJSONString(std::string& out, std::string_view text) {
  static const char kHex[] = "0123456789abcdef";
  // Invalid UTF-8 is replaced by U+FFFD so that every line stays valid JSON.
  std::string valid = util::ValidUtf8(text);
  out += '"';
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
  size_t b = 0, e = format.size();
  while (b < e && IsBlank(format[b])) ++b;
  while (e > b && IsBlank(format[e - 1])) --e;
  std::string f(format.substr(b, e - b));
  for (char& c : f) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (f.empty() || f == kFormatCSV) return std::string(kFormatCSV);
  if (f == kFormatJSONL) return std::string(kFormatJSONL);
  return errormng::NewError("shared.request.param_invalid",
                            {errormng::WithMeta("field", "format"), errormng::WithReason("format is csv or jsonl")});
}

std::string csvCell(std::string_view cell) { return util::CsvCell(cell); }

std::string plainCsvCell(std::string_view cell) { return util::PlainCsvCell(cell); }

std::string plainCsv(const std::vector<std::string>& columns, const std::vector<ExportRow>& rows) {
  std::string out;
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    out += plainCsvCell(columns[i]);
  }
  out += '\n';
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      out += plainCsvCell(row[i]);
    }
    out += '\n';
  }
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
        AppendJSONString(out, i < row.size() ? std::string_view(row[i]) : std::string_view());
      }
      out += "}\n";
    }
    return out;
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    if (i) out += ',';
    out += columns[i];
  }
  out += '\n';
  for (const auto& row : rows) {
    for (size_t i = 0; i < row.size(); ++i) {
      if (i) out += ',';
      out += csvCell(row[i]);
    }
    out += '\n';
  }
  return out;
}

}  // namespace torvane::grpcapi
