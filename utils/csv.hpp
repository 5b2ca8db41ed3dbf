// One CSV cell as export files write it: a spreadsheet formula guard, then
// RFC 4180 quoting. Shared by the controller's exports and the host's audit
// export, so that every file this system writes guards cells the same way.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace torvane::util {

// A cell that a spreadsheet would run as a formula ("=", "+", "-", "@", tab or
// carriage return first, unless it is a plain number or a lone "-") gets a
// single quote in front; a cell holding a comma, quote or line break is quoted.
std::string CsvCell(std::string_view cell);

// The same guard, then the quoting of Go's encoding/csv (the scan and
// situation exports' dialect): a cell is also quoted when it begins with
// white space or is exactly "\."; an empty cell never is.
std::string PlainCsvCell(std::string_view cell);

// One CSV line onto `out`: each cell through `cellOf` (CsvCell or
// PlainCsvCell), separated by commas, then "\n".
template <class CellOf>
void AppendCsvLine(std::string& out, const std::vector<std::string>& cells, CellOf cellOf) {
  for (size_t i = 0; i < cells.size(); ++i) {
    if (i) out += ',';
    out += cellOf(cells[i]);
  }
  out += '\n';
}

// A header line of this system's own column names, which need no guard.
inline void AppendCsvHeader(std::string& out, const std::vector<std::string>& names) {
  AppendCsvLine(out, names, [](const std::string& name) -> const std::string& { return name; });
}

}  // namespace torvane::util
