// The host's time-series database on SQLite, so that points survive a
// restart. Points sit in one table indexed by series and time and by
// collection and time; each collection keeps its series (distinct tag sets)
// and every series' latest point in memory, so that "latest value per group"
// reads touch one row per series at most.
#pragma once

#include <memory>
#include <string>

#include "hostapi/tsdb.hpp"

namespace host {

class SqliteTSStore;

class SqliteTSDB : public quor::TSDBHandler {
 public:
  // Opens (creating if needed) the file; ":memory:" keeps everything in memory.
  static quor::Result<std::shared_ptr<SqliteTSDB>> Open(const std::string& path, const std::string& name);

  std::string Name() const override { return name_; }
  quor::Result<std::shared_ptr<quor::TSCollection>> FindOrCreateCollection(const std::string& name,
                                                                           const quor::TSCollOptions& options) override;
  // A database of another name in the same file.
  std::shared_ptr<SqliteTSDB> Sibling(const std::string& name) const;
  // At the host's exit: checkpoints and closes the file for every database of it; later calls fail.
  void Close();

 private:
  SqliteTSDB(std::shared_ptr<SqliteTSStore> store, std::string name) : store_(std::move(store)), name_(std::move(name)) {}
  std::shared_ptr<SqliteTSStore> store_;
  std::string name_;
};

}  // namespace host
