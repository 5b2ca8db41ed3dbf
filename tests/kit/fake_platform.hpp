// Small fakes of the platform for the controller's tests: a controller
// interface with a call log and per-operation failures, a logger that keeps
// its lines, and empty database handles.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "hostapi/controller.hpp"
#include "hostapi/identity_empty.hpp"
#include "tests/kit/memory_logger.hpp"

namespace torvane::testkit {

// A document database handle that exists but holds nothing: getting one succeeds, while asking it
// for a collection is an error.
class EmptyDocDB final : public quor::DocDBHandler {
 public:
  quor::Result<std::shared_ptr<quor::DocCollection>> FindOrCreateCollection(const std::string& name,
                                                                             const quor::DocCollOptions&) override;
};

// A time-series handle that remembers only its name, so a test can tell which database the
// controller asked for. Its collections fail as those of EmptyDocDB do.
class NamedTSDB final : public quor::TSDBHandler {
 public:
  explicit NamedTSDB(std::string name) : name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  quor::Result<std::shared_ptr<quor::TSCollection>> FindOrCreateCollection(const std::string& name,
                                                                           const quor::TSCollOptions& options) override;

 private:
  std::string name_;
};

// Adds nothing to the empty identity; it gives the tests a concrete type to create and hand out
// through GetIAM.
class FakeIdentity final : public quor::EmptyIdentity {};

// With nothing scripted, every operation succeeds. Tests steer it through Fail, SetServices and
// the public handles, then check what was called through Calls and CallCount.
class FakeController final : public quor::QuorController {
 public:
  FakeController();

  // Makes the named operation ("InitLogger", "InitDocDB", "InitTSDB",
  // "GetIAM", "ListAvailableServices") fail with the text, or succeed again
  // with an empty text.
  void Fail(const std::string& op, const std::string& text);
  // Replaces the whole list, including the entry set by the constructor; an empty vector leaves no
  // service available.
  void SetServices(std::vector<quor::AvailableService> services);
  // Operation names in call order.
  std::vector<std::string> Calls() const;
  // Counts exact matches of the name, failed calls included, and gives 0 for a name that was never
  // called.
  int CallCount(const std::string& op) const;

  // The handles are public so that a test can inspect them or put its own in their place. The init
  // methods return whatever is here at the time of the call, and mu_ does not cover them, so swap
  // them before other threads use the controller. All members of the LoggerSet from InitLogger are
  // this one logger, so its lines end up together.
  std::shared_ptr<MemoryLogger> logger = std::make_shared<MemoryLogger>();
  std::shared_ptr<quor::DocDBHandler> docdb = std::make_shared<EmptyDocDB>();
  // The empty name matches the empty argument for which InitTSDB returns this handle.
  std::shared_ptr<quor::TSDBHandler> tsdb = std::make_shared<NamedTSDB>("");
  std::shared_ptr<quor::Instance> iam = std::make_shared<FakeIdentity>();

  quor::Result<quor::LoggerSet> InitLogger() override;
  quor::Result<std::shared_ptr<quor::DocDBHandler>> InitDocDB(const std::string& name) override;
  quor::Result<std::shared_ptr<quor::TSDBHandler>> InitTSDB(const std::string& name) override;
  quor::Result<std::shared_ptr<quor::Instance>> GetIAM() override;
  quor::Result<std::vector<quor::AvailableService>> ListAvailableServices() override;
  quor::Result<std::vector<quor::Network>> GetNetworks() override;
  quor::Result<quor::NetworkPage> ListNetworks(const quor::NetworkFilter&, const quor::Page&) override;
  quor::Result<quor::NodesOfNetwork> GetNodesOfNetwork(const std::string&, bool, bool) override;
  quor::Result<std::vector<quor::ConfigOp>> ListConfigOps(const std::string&, quor::ServiceScope,
                                                          const std::string&) override;
  quor::Result<quor::OpsReplies> AddConfigOps(const std::string&, quor::ServiceScope, const std::string&,
                                              const std::vector<std::string>&) override;
  quor::Result<quor::OpsReplies> UpdateConfigOp(const std::string&, quor::ServiceScope, const std::string&,
                                                const std::string&, const std::string&) override;
  quor::Result<quor::OpsReplies> DeleteConfigOps(const std::string&, quor::ServiceScope, const std::string&,
                                                 const std::vector<std::string>&) override;
  quor::Err WriteAudit(const std::string&, const quor::AuditEvent&) override;
  quor::Err WriteEventPoints(const std::string&, const std::vector<quor::EventPoint>&) override;

 private:
  // Must come first in each operation, and must be called without mu_ held, since it takes the
  // lock itself.
  quor::Err Enter(const std::string& op);

  // Mutable so that the const readers can lock it; guards the three fields below.
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  // Failure text by operation name; a missing key means success, and Fail never stores an empty
  // text.
  std::map<std::string, std::string> failures_;
  std::vector<quor::AvailableService> services_;
};

}  // namespace torvane::testkit
