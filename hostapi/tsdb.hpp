// Time-series database handles of the platform: collections of points, each
// point a time, tags (texts that select and group) and values (fields).
#pragma once

#include <map>
#include <memory>
#include <optional>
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

// Which points a read covers. Every condition must hold.
struct TSQuery {
  std::map<std::string, std::string> TagsEqual;             // the tag equals the text
  std::map<std::string, std::vector<std::string>> TagsIn;   // the tag is one of the texts
  std::optional<Time> Start, Stop;                          // [Start, Stop); absent leaves that side open
  int64_t Limit = 0;                                        // 0: no limit
  int64_t Page = 0;                                         // pages of Limit skipped first
  bool Desc = false;                                        // newest first (plain reads)
};

// How an aggregate folds the points of a query into buckets.
struct TSAggregation {
  std::vector<std::string> Fields;   // values carried into each bucket
  std::string Function;              // "last" or "count"
  std::vector<std::string> GroupBy;  // tags; points without one of them form no group
  Duration Window{0};                // 0: one bucket per group over the whole range
  std::string OrderBy;               // "lastTime" or "" (group, then window order)
  bool Desc = false;
};

struct TSBucket {
  std::map<std::string, std::string> Group;  // the grouped tags and the others all its points share
  Time Start;                                // the window's start (the range's start without a window)
  Time LastTime;                             // the time of the bucket's last point
  std::map<std::string, Value> Values;       // "last": each field's value at its last point
  int64_t Count = 0;                         // "count": the points in the bucket
};

struct TSAggregate {
  std::vector<TSBucket> Buckets;  // the page asked for, in the asked order
  int64_t Total = 0;              // buckets before paging
};

struct TSCollOptions {};

class TSCollection {
 public:
  virtual ~TSCollection() = default;
  virtual Err Write(const std::vector<TSPoint>& points) = 0;
  // Points in time order (newest first with Desc), paged by Limit and Page.
  virtual Result<std::vector<TSPoint>> Query(const TSQuery& query) = 0;
  virtual Result<int64_t> Count(const TSQuery& query) = 0;
  // The buckets are paged by the query's Limit and Page.
  virtual Result<TSAggregate> Aggregate(const TSQuery& query, const TSAggregation& aggregation) = 0;
};

class TSDBHandler {
 public:
  virtual ~TSDBHandler() = default;
  virtual std::string Name() const = 0;
  virtual Result<std::shared_ptr<TSCollection>> FindOrCreateCollection(const std::string& name,
                                                                       const TSCollOptions& options) = 0;
};

}  // namespace quor
