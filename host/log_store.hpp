// The stand-in platform's collected logs, log parsers and the nodes'
// system-log collection settings, in tables of their own in the host's SQLite
// file. Log records sit in a real table indexed by root, node and time, so a
// query of one node over a day reads only that node's index range; queries
// are bound parameters only. The table is bounded: past `max_records` the
// oldest records go first.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/logs.hpp"
#include "hostapi/records.hpp"

struct sqlite3;

namespace host {
namespace sqlite {
class Stmt;
}

struct LogStoreOptions {
  int64_t max_records = 5'000'000;  // the oldest beyond this are dropped
  int64_t max_parsers = 1000;       // parsers that may be saved
};

// A record as it is stored: the record and the root and item it belongs to.
struct StoredLogRecord {
  std::string root_id;
  std::string item;
  quor::LogRecord record;
};

class LogStore {
 public:
  // Opens (creating if needed) the tables in the file; ":memory:" keeps them in memory.
  static quor::Result<std::shared_ptr<LogStore>> Open(const std::string& path, LogStoreOptions options = {});
  ~LogStore();
  // Checkpoints and closes the connection (at exit; nothing is read after).
  void Close();
  LogStore(const LogStore&) = delete;
  LogStore& operator=(const LogStore&) = delete;

  // Appends the records in one transaction.
  quor::Err Append(const std::vector<StoredLogRecord>& records);
  int64_t Count();

  // Newest first, the total before paging. The root is required; an empty
  // node list matches no record (never every node).
  quor::Result<quor::LogRecordPage> List(const quor::Page& page, const quor::LogQuery& query);

  // The built-in parsers first, then the saved ones in the order they were made.
  quor::Result<std::vector<quor::LogParser>> ListParsers();
  // An empty identifier creates a parser; any other must name a saved one.
  // Built-in parsers are neither changed nor deleted.
  quor::Result<quor::LogParser> SaveParser(const quor::LogParser& parser);
  quor::Err DeleteParser(const std::string& id);

  // The setting of a node (an empty record when none was set).
  quor::Result<quor::LogCollection> GetCollection(const std::string& node_id);
  quor::Err SetCollection(const std::string& node_id, const quor::LogCollection& setting);

  // The parsers every platform carries.
  static const std::vector<quor::LogParser>& BuiltinParsers();

 private:
  LogStore(sqlite3* db, LogStoreOptions options);
  quor::Err Trim();

  std::mutex mu_;
  sqlite3* db_;
  LogStoreOptions options_;
  int64_t count_ = 0;
  // The parser listing's statement, kept: the REST listing calls it often (under mu_).
  std::unique_ptr<sqlite::Stmt> list_parsers_;
};

}  // namespace host
