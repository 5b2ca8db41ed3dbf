// Time-series database handles of the platform.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "hostapi/doc.hpp"
#include "hostapi/error.hpp"
#include "hostapi/time.hpp"

namespace quor {

struct TSPoint {
  Time At;
  std::map<std::string, std::string> Tags;
  std::map<std::string, Value> Fields;
};

struct TSQuery {
  Time From, To;                                // [From, To); zero times leave that side open
  std::map<std::string, std::string> TagsEqual;  // every tag must match
  int64_t Limit = 0;                             // 0: no limit
  bool Desc = false;                             // newest first
};

class TSCollection {
 public:
  virtual ~TSCollection() = default;
  virtual Err Write(const std::vector<TSPoint>& points) = 0;
  virtual Result<std::vector<TSPoint>> Query(const TSQuery& query) = 0;
  virtual Result<int64_t> Count(const TSQuery& query) = 0;
  // Counts per value of one tag.
  virtual Result<std::map<std::string, int64_t>> CountBy(const TSQuery& query, const std::string& tag) = 0;
};

class TSDBHandler {
 public:
  virtual ~TSDBHandler() = default;
  virtual std::string Name() const = 0;
  virtual Result<std::shared_ptr<TSCollection>> Collection(const std::string& name) = 0;
};

}  // namespace quor
