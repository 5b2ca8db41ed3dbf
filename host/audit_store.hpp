// The host's audit store: the platform's audit records and saved audit
// filters in the host's SQLite file, in tables of their own. Records sit in
// one table indexed by service, root and time (and by time alone), so a query
// of one root and one day reads only that day's index range. Every write is a
// committed transaction (synchronous=FULL) before it returns: an acknowledged
// record survives a crash of the process and of the machine.
//
// Filters become SQL with bound parameters only: what comes from outside
// decides how many placeholders a statement has, never its text.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/audit.hpp"
#include "hostapi/error.hpp"
#include "hostapi/time.hpp"

struct sqlite3;

namespace host {

// How far one request may reach into the store.
struct AuditStoreLimits {
  int64_t max_filter_values = 1000;   // identifiers, codes and tag values in one filter
  int64_t max_buckets = 10000;        // trend buckets of one summary
  int64_t max_top = 1000;             // length of a summary's top list
  int64_t max_export_rows = 10000;    // rows of one export, newest first
  int64_t max_page = 500;             // records of one list call
  int64_t max_filters_per_owner = 200;  // saved filters of one scope and root
};

class AuditStore {
 public:
  // Opens (creating if needed) the tables in the SQLite file at `path`
  // (":memory:" keeps them in memory).
  static quor::Result<std::unique_ptr<AuditStore>> Open(const std::string& path, AuditStoreLimits limits = {});
  ~AuditStore();
  // At the host's exit: checkpoints and closes the file; later calls fail.
  void Close();
  AuditStore(const AuditStore&) = delete;
  AuditStore& operator=(const AuditStore&) = delete;

  // Stores the records in one transaction: all of them, or none with the error.
  quor::Err Append(const std::vector<quor::AuditRecord>& records);
  quor::Result<int64_t> Count();
  // Every record in the order written.
  quor::Result<std::vector<quor::AuditRecord>> All();

  // Newest first (time, then the order written); the total counts every match.
  quor::Result<quor::AuditRecordPage> List(const quor::Page& page, const quor::AuditFilter& filter);
  // Counts by level, event type, tag, subject type, service and caller; the
  // top subjects; and the trend in buckets from the filter's start to its stop
  // (or over the matching records when the filter leaves a bound open).
  quor::Result<quor::AuditSummary> Summarize(quor::Duration bucket, int top, const quor::AuditFilter& filter);
  // "csv" (a header line, then one line per record) or "jsonl" (one object per
  // line), newest first, at most max_export_rows; the number of rows written.
  quor::Result<int64_t> Export(const std::string& format, const quor::ContentWriter& out,
                               const quor::AuditFilter& filter);
  // The export's columns, in order (the CSV header and the JSON keys).
  static const std::vector<std::string>& ExportColumns();

  // The filters of the scope kept for the root, and the shared ones (empty
  // root), oldest first.
  quor::Result<std::vector<quor::SavedAuditFilter>> ListFilters(const std::string& scope, const std::string& root);
  // A filter without an identifier is created (with a new one); one with an
  // identifier replaces the stored filter only when scope and root match it,
  // else it reads as not found. An empty scope means "service".
  quor::Result<quor::SavedAuditFilter> SaveFilter(const quor::SavedAuditFilter& filter);
  // Deletes the filter when its scope matches and its root is `root` or empty.
  quor::Err DeleteFilter(const std::string& scope, const std::string& root, const std::string& id);

 private:
  AuditStore(sqlite3* db, AuditStoreLimits limits) : db_(db), limits_(limits) {}

  std::mutex mu_;
  sqlite3* db_;
  AuditStoreLimits limits_;
};

}  // namespace host
