// Export files of the incident and log exports: CSV or JSON lines, built in
// one buffer from caller-supplied columns and rows (every cell already text).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "hostapi/error.hpp"

namespace torvane::grpcapi {

inline constexpr std::string_view kFormatCSV = "csv";
inline constexpr std::string_view kFormatJSONL = "jsonl";

using ExportRow = std::vector<std::string>;

// The request's format text, trimmed and lower-cased: "csv" (also for empty)
// or "jsonl"; anything else is refused before any row is gathered.
quor::Result<std::string> exportFormat(std::string_view format);

// The file's content. Any format other than "jsonl" writes CSV. Never fails;
// callers pass one cell per column.
std::string writeExport(std::string_view format, const std::vector<std::string>& columns,
                        const std::vector<ExportRow>& rows);

// One CSV cell as written: spreadsheet formula guard, then RFC 4180 quoting.
std::string csvCell(std::string_view cell);

// The plain CSV of the scan and situation exports: lines ended by "\n", a
// cell quoted when it holds a comma, a quote, CR or LF, begins with white
// space or is exactly "\."; the formula guard comes first, as in csvCell,
// since these cells also come from nodes.
std::string plainCsv(const std::vector<std::string>& columns, const std::vector<ExportRow>& rows);
std::string plainCsvCell(std::string_view cell);

}  // namespace torvane::grpcapi
