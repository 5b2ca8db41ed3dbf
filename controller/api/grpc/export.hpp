// Export files of the incident and log exports: CSV or JSON lines, built in
// one buffer from caller-supplied columns and rows (every cell already text),
// and the one loop that gathers an export's rows page by page.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/records.hpp"

namespace torvane::grpcapi {

inline constexpr std::string_view kFormatCSV = "csv";
inline constexpr std::string_view kFormatJSONL = "jsonl";

using ExportRow = std::vector<std::string>;

inline constexpr int64_t kExportPageSize = 500;   // rows per read of an export's source
inline constexpr int64_t kExportMaxRows = 10000;  // rows an export holds at the most
inline constexpr int64_t kExportUncapped = std::numeric_limits<int64_t>::max();

// What one read of an export's source gave.
struct ExportPageRead {
  int64_t kept = 0;   // what it found (rows, or source records); a read that finds none ends the export
  int64_t read = 0;   // how far it moved through the source: the next read starts there
  int64_t total = 0;  // the source's total; the export ends once a read reaches it
};

// An export's rows: reads pages of kExportPageSize from offset 0 through
// `readPage(page, rows)`, which appends the page's rows and says what it read,
// until a read keeps no row, reaches the total, or `maxRows` rows are held
// (the rows beyond are dropped). The first failed read ends it with its error.
template <class ReadPage>
quor::Result<std::vector<ExportRow>> collectRows(ReadPage&& readPage, int64_t maxRows = kExportMaxRows) {
  std::vector<ExportRow> rows;
  for (int64_t offset = 0;;) {
    quor::Result<ExportPageRead> got = readPage(quor::Page{offset, kExportPageSize}, rows);
    if (!got.ok()) return got.error();
    if (static_cast<int64_t>(rows.size()) >= maxRows) {
      rows.resize(static_cast<size_t>(maxRows));
      break;
    }
    // offset < total here, so neither side overflows.
    if (got->kept <= 0 || got->read <= 0 || got->read >= got->total - offset) break;
    offset += got->read;
  }
  return rows;
}

// The request's format text, trimmed and lower-cased: "csv" (also for empty)
// or "jsonl"; anything else is refused before any row is gathered.
quor::Result<std::string> exportFormat(std::string_view format);

// The file's content. Any format other than "jsonl" writes CSV, each row's
// cells through util::CsvCell (formula guard, then RFC 4180 quoting). Never
// fails; callers pass one cell per column.
std::string writeExport(std::string_view format, const std::vector<std::string>& columns,
                        const std::vector<ExportRow>& rows);

// The plain CSV of the scan and situation exports: lines ended by "\n", each
// cell util::PlainCsvCell's (also quoted when it begins with white space or
// is exactly "\."; the formula guard first, since these cells also come
// from nodes).
std::string plainCsv(const std::vector<std::string>& columns, const std::vector<ExportRow>& rows);

}  // namespace torvane::grpcapi
