// Document-database handles of the platform.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/doc.hpp"
#include "hostapi/error.hpp"

namespace quor {

struct DocIndexOptions {
  bool Sparse = false;
  bool Unique = false;
};

struct DocIndex {
  std::string Name;  // the keys joined by ";", e.g. "hostnodeid;ip"
  DocIndexOptions Options;
};

struct DocCollOptions {
  std::vector<DocIndex> Indexes;
  bool RebuildIndex = false;
};

class DocCollection {
 public:
  virtual ~DocCollection() = default;
  virtual Result<std::vector<Document>> FindRecords(const DocQuery& query, const DocFindOptions* options = nullptr) = 0;
  // Replaces the one document the query selects, or adds `doc`; true when one was replaced.
  virtual Result<bool> ReplaceOrAddRecord(const DocQuery& query, const Document& doc) = 0;
  // Deletes the one document the query selects; true when one was deleted.
  virtual Result<bool> DeleteRecord(const DocQuery& query) = 0;
  // Applies an update to the documents the query selects; the count changed.
  virtual Result<int64_t> UpdateRecords(const DocQuery& query, const DocUpdate& update) = 0;
  virtual Err AddRecord(const Document& doc) = 0;
};

class DocDBHandler {
 public:
  virtual ~DocDBHandler() = default;
  virtual Result<std::shared_ptr<DocCollection>> FindOrCreateCollection(const std::string& name,
                                                                         const DocCollOptions& options) = 0;
  // Runs `body` so that the changes it makes through this database's
  // collections count together or not at all: an error from `body`, or a
  // failed commit, undoes every one of them. Other callers see none of them
  // before the end. A database that cannot do this answers an error and does
  // not run `body`.
  virtual Err RunInTransaction(const std::function<Err()>& body) {
    (void)body;
    return MakeError("this document database does not support transactions");
  }
};

}  // namespace quor
