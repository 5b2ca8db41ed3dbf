// What the stand-in platform keeps of its own, beside the services' documents,
// in the same SQLite file: the configuration operations per node and the
// operations that command-line commands applied to nodes (event points are
// the time-series database's). A real platform keeps these across a
// restart, so the host does too. The store has its own connection to the file (":memory:"
// gives it a private database of its own), and every statement binds its
// values.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/error.hpp"
#include "hostapi/records.hpp"

struct sqlite3;

namespace host {

// Only the newest are kept: the operator fills this table.
inline constexpr int64_t kMaxAppliedOpsPerNode = 64;

struct AppliedOp {
  std::string Operation;
  std::string Text;
  quor::Time At;
};

class PlatformStore {
 public:
  static quor::Result<std::unique_ptr<PlatformStore>> Open(const std::string& path);
  ~PlatformStore();
  PlatformStore(const PlatformStore&) = delete;
  PlatformStore& operator=(const PlatformStore&) = delete;
  // Closes the connection at the host's exit; later calls fail.
  void Close();

  // Node-scope operations of the service, per node in the order they were added.
  quor::Result<std::map<std::string, std::vector<quor::ConfigOp>>> LoadConfigOps();
  // Adds the texts to the node as new operations, all or none; the new
  // operations with the identifiers given to them (never given twice).
  quor::Result<std::vector<quor::ConfigOp>> AddConfigOps(const std::string& node,
                                                         const std::vector<std::string>& texts);
  // The node's operations become these, with their identifiers (a test's
  // arrangement of what another writer left), all or none.
  quor::Err ReplaceConfigOps(const std::string& node, const std::vector<quor::ConfigOp>& ops);
  quor::Err UpdateConfigOp(const std::string& node, const std::string& op_id, const std::string& text);
  // Removes the operations, all or none; an identifier the node does not carry refuses the whole call.
  quor::Err DeleteConfigOps(const std::string& node, const std::vector<std::string>& op_ids);

  quor::Err AddAppliedOp(const std::string& node, const AppliedOp& op);
  // Oldest first.
  quor::Result<std::vector<AppliedOp>> AppliedOps(const std::string& node);

 private:
  explicit PlatformStore(sqlite3* db) : db_(db) {}

  std::mutex mu_;
  sqlite3* db_;
};

}  // namespace host
