// Document-database records of the platform: updates, filters and find
// options, with the builders that callers use to make them.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "hostapi/error.hpp"

namespace quor {

using Value = nlohmann::json;     // any value
using Document = nlohmann::json;  // a JSON object: key to value

struct DocQuery {
  std::string Op;  // "eq", "and", "all"
  std::string Field;
  Value Value_;
  std::vector<Value> Values;
  std::string Options;
  std::vector<DocQuery> Subs;
};

struct DocChange {
  std::string Op;  // "set", "unset", "inc"
  std::string Field;
  Value Value_;
  std::vector<Value> Values;
  std::optional<DocQuery> Where;
};

struct DocUpdate {
  std::vector<DocChange> Changes;

  // Each returns a new update: this one's changes and then the new one.
  DocUpdate Set(const std::string& field, Value value) const;
  DocUpdate Unset(const std::string& field) const;
  DocUpdate Inc(const std::string& field, Value amount) const;
};

struct DocSortKey {
  std::string Field;
  bool Desc = false;
};

struct DocFindOptions {
  std::vector<DocSortKey> Sort;
  int64_t Skip = 0;
  int64_t Limit = 0;
  std::optional<std::map<std::string, bool>> Fields;  // projection; true includes
  Err err;                                            // internal error slot

  // Records the projection; a later mention of a field overrides an earlier one.
  void project(const std::vector<std::string>& fields, bool include);
};

DocChange DocSet(const std::string& field, Value value);
DocChange DocUnset(const std::string& field);
DocChange DocInc(const std::string& field, Value amount);
DocUpdate DocUpdates(std::vector<DocChange> changes);
DocQuery DocEq(const std::string& field, Value value);
DocQuery DocAnd(std::vector<DocQuery> queries);
DocQuery DocAll();

}  // namespace quor
