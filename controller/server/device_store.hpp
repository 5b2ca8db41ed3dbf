// Stand-in for the indirect device store until its own change lands (which
// replaces this file and device_store.cpp): a store over the default
// document database whose load does nothing.
#pragma once

#include <memory>

#include "hostapi/docdb.hpp"

namespace torvane::server {

class indirectDeviceStore {
 public:
  explicit indirectDeviceStore(std::shared_ptr<quor::DocDBHandler> db) : db_(std::move(db)) {}
  // Reads the collection "indirect_device"; a failure is only logged.
  void load();

 private:
  std::shared_ptr<quor::DocDBHandler> db_;
};

std::shared_ptr<indirectDeviceStore> newIndirectDeviceStore(std::shared_ptr<quor::DocDBHandler> db);

}  // namespace torvane::server
