// The host's time-series database: points kept in memory per collection.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "hostapi/tsdb.hpp"
#include "utils/mutex.hpp"

namespace host {

class MemoryTSDB : public quor::TSDBHandler {
 public:
  explicit MemoryTSDB(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  quor::Result<std::shared_ptr<quor::TSCollection>> Collection(const std::string& name) override;

 private:
  std::string name_;
  torvane::util::Mutex mu_;
  std::map<std::string, std::shared_ptr<quor::TSCollection>> collections_ ABSL_GUARDED_BY(mu_);
};

}  // namespace host
