/*
 * Keeps each collection's points in one vector sorted by time and answers reads by walking it from
 * end to end. Writes insert in time order, so queries need no sort and trimming can cut from the
 * front. Every collection has its own mutex, apart from the database's, which guards only the map
 * of names.
 */
#include "host/tsdb_memory.hpp"

#include <algorithm>

#include "utils/format.hpp"

namespace host {
namespace {

// The range is half open: a point at From counts, one at To does not. A zero time leaves that side
// open, and a point lacking a wanted tag fails.
bool Selected(const quor::TSQuery& q, const quor::TSPoint& p) {
  if (!q.From.IsZero() && p.At < q.From) return false;
  if (!q.To.IsZero() && !(p.At < q.To)) return false;
  for (const auto& [k, v] : q.TagsEqual) {
    auto it = p.Tags.find(k);
    if (it == p.Tags.end() || it->second != v) return false;
  }
  return true;
}

class MemoryCollection : public quor::TSCollection {
 public:
  quor::Err Write(const std::vector<quor::TSPoint>& points) override {
    std::lock_guard lock(mu_);
    for (const auto& p : points) {
      // The upper bound puts a point behind those of equal time, so ties keep their order of
      // arrival.
      auto at = std::upper_bound(points_.begin(), points_.end(), p,
                                 [](const quor::TSPoint& a, const quor::TSPoint& b) { return a.At < b.At; });
      points_.insert(at, p);
    }
    // The oldest go first; trimmed in steps so that a steady stream costs little.
    if (points_.size() > kMaxPointsPerCollection + kMaxPointsPerCollection / 8)
      points_.erase(points_.begin(), points_.end() - kMaxPointsPerCollection);
    return nullptr;
  }

  quor::Result<std::vector<quor::TSPoint>> Query(const quor::TSQuery& q) override {
    std::lock_guard lock(mu_);
    std::vector<quor::TSPoint> out;
    for (const auto& p : points_)
      if (Selected(q, p)) out.push_back(p);
    if (q.Desc) std::reverse(out.begin(), out.end());
    // The cut comes after the reversal, so Limit keeps the newest points when Desc is set and the
    // oldest otherwise.
    if (q.Limit > 0 && out.size() > static_cast<size_t>(q.Limit)) out.resize(q.Limit);
    return out;
  }

  quor::Result<int64_t> Count(const quor::TSQuery& q) override {
    std::lock_guard lock(mu_);
    int64_t n = 0;
    for (const auto& p : points_) n += Selected(q, p);
    return n;
  }

  quor::Result<std::map<std::string, int64_t>> CountBy(const quor::TSQuery& q, const std::string& tag) override {
    std::lock_guard lock(mu_);
    std::map<std::string, int64_t> out;
    for (const auto& p : points_) {
      if (!Selected(q, p)) continue;
      auto it = p.Tags.find(tag);
      // Points without the tag are counted under the empty string, together with those whose value
      // is empty.
      ++out[it == p.Tags.end() ? std::string() : it->second];
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<quor::TSPoint> points_;  // by time
};

}  // namespace

quor::Result<std::shared_ptr<quor::TSCollection>> MemoryTSDB::Collection(const std::string& name) {
  if (name.empty()) return torvane::util::Errorf("a time-series collection needs a name");
  std::lock_guard lock(mu_);
  // A full database still hands out the collections it already has; only a new name is refused.
  if (collections_.size() >= kMaxCollections && !collections_.count(name))
    return torvane::util::Errorf("time-series database %q holds %d collections, the most it keeps", name_,
                                 kMaxCollections);
  auto& c = collections_[name];
  if (!c) c = std::make_shared<MemoryCollection>();
  return c;
}

}  // namespace host
