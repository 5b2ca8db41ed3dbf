// The host's document database: documents as JSON text in one SQLite file
// (or ":memory:"), a table per database with the collection name as a
// column. Filters, sorting and projections are applied in memory after
// reading a collection, which keeps every query free of SQL built from input.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostapi/docdb.hpp"

struct sqlite3;

namespace host {

class SqliteDocStore;

// Whether a document matches a filter ("eq", "and", "all").
quor::Result<bool> DocMatches(const quor::DocQuery& query, const quor::Document& doc);

class SqliteDocDB : public quor::DocDBHandler, public std::enable_shared_from_this<SqliteDocDB> {
 public:
  // Opens (creating if needed) the file; ":memory:" keeps everything in memory.
  static quor::Result<std::shared_ptr<SqliteDocDB>> Open(const std::string& path, const std::string& db_name);
  ~SqliteDocDB() override;

  quor::Result<std::shared_ptr<quor::DocCollection>> FindOrCreateCollection(
      const std::string& name, const quor::DocCollOptions& options) override;
  // One SQLite transaction over the whole file; other threads wait for its end.
  quor::Err RunInTransaction(const std::function<quor::Err()>& body) override;

  // Checkpoints and closes the file for every database of it; later
  // operations fail. The host does this at exit, so no log is left behind.
  void Close();

  // A database of another name in the same file.
  std::shared_ptr<SqliteDocDB> Sibling(const std::string& db_name);

 private:
  friend class SqliteCollection;
  SqliteDocDB(std::shared_ptr<SqliteDocStore> store, std::string name)
      : store_(std::move(store)), name_(std::move(name)) {}
  std::shared_ptr<SqliteDocStore> store_;
  std::string name_;
};

}  // namespace host
