// Stand-in for the indirect device store until its own change lands (which
// replaces this file and device_store.cpp with the same names): a store over
// the default document database whose load reads nothing.
#pragma once

#include <memory>

#include "hostapi/docdb.hpp"
#include "hostapi/logger.hpp"

namespace torvane::server {

inline constexpr const char* kIndirectDeviceCollection = "indirect_device";

class IndirectDeviceStore {
 public:
  IndirectDeviceStore(std::shared_ptr<quor::DocDBHandler> db, std::shared_ptr<quor::QuorLogger> log)
      : db_(std::move(db)), log_(std::move(log)) {}
  // Reads the collection; a failure is only logged.
  void Load() {}

 private:
  std::shared_ptr<quor::DocDBHandler> db_;
  std::shared_ptr<quor::QuorLogger> log_;
};

}  // namespace torvane::server
