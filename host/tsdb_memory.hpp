// The host's time-series database: points kept in memory per collection.
// Nodes fill it, so it is bounded: the newest points of each collection, and
// so many collections.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostapi/tsdb.hpp"

namespace host {

inline constexpr size_t kMaxPointsPerCollection = 100000;
inline constexpr size_t kMaxCollections = 4096;

class MemoryTSDB : public quor::TSDBHandler {
 public:
  explicit MemoryTSDB(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  quor::Result<std::shared_ptr<quor::TSCollection>> Collection(const std::string& name) override;

 private:
  std::string name_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<quor::TSCollection>> collections_;
};

}  // namespace host
