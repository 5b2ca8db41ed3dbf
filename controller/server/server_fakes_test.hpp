// In-memory document database for the device-store tests: "all", "eq" and
// "and" queries, per-operation failure switches and the options each
// collection was opened with.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/docdb.hpp"

namespace torvane::testing {

class FakeCollection : public quor::DocCollection {
 public:
  std::vector<quor::Document> docs;
  bool fail_find = false, fail_replace = false, fail_delete = false;

  static bool Matches(const quor::DocQuery& q, const quor::Document& d) {
    if (q.Op == "all") return true;
    if (q.Op == "eq") return d.contains(q.Field) && d[q.Field] == q.Value_;
    if (q.Op == "and") {
      for (const auto& s : q.Subs)
        if (!Matches(s, d)) return false;
      return true;
    }
    return false;
  }

  quor::Result<std::vector<quor::Document>> FindRecords(const quor::DocQuery& q,
                                                        const quor::DocFindOptions* = nullptr) override {
    std::lock_guard l(mu_);
    if (fail_find) return quor::MakeError("find failed");
    std::vector<quor::Document> out;
    for (const auto& d : docs)
      if (Matches(q, d)) out.push_back(d);
    return out;
  }
  quor::Result<bool> ReplaceOrAddRecord(const quor::DocQuery& q, const quor::Document& doc) override {
    std::lock_guard l(mu_);
    if (fail_replace) return quor::MakeError("disk full");
    for (auto& d : docs)
      if (Matches(q, d)) {
        d = doc;
        return true;
      }
    docs.push_back(doc);
    return false;
  }
  quor::Result<bool> DeleteRecord(const quor::DocQuery& q) override {
    std::lock_guard l(mu_);
    if (fail_delete) return quor::MakeError("locked");
    for (auto it = docs.begin(); it != docs.end(); ++it)
      if (Matches(q, *it)) {
        docs.erase(it);
        return true;
      }
    return false;
  }
  quor::Result<int64_t> UpdateRecords(const quor::DocQuery&, const quor::DocUpdate&) override { return int64_t{0}; }
  quor::Err AddRecord(const quor::Document& doc) override {
    std::lock_guard l(mu_);
    docs.push_back(doc);
    return nullptr;
  }

 private:
  std::mutex mu_;
};

class FakeDocDB : public quor::DocDBHandler {
 public:
  bool fail_open = false;
  std::map<std::string, std::shared_ptr<FakeCollection>> collections;
  std::vector<quor::DocCollOptions> opened_with;

  std::shared_ptr<FakeCollection> Coll(const std::string& name) {
    std::lock_guard l(mu_);
    auto& c = collections[name];
    if (!c) c = std::make_shared<FakeCollection>();
    return c;
  }
  quor::Result<std::shared_ptr<quor::DocCollection>> FindOrCreateCollection(const std::string& name,
                                                                             const quor::DocCollOptions& o) override {
    {
      std::lock_guard l(mu_);
      if (fail_open) return quor::MakeError("database is closed");
      opened_with.push_back(o);
    }
    return std::shared_ptr<quor::DocCollection>(Coll(name));
  }

 private:
  std::mutex mu_;
};

}  // namespace torvane::testing
