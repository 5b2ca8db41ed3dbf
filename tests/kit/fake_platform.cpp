/*
 * Answers platform calls from memory so that controller code can run without a platform. Every
 * platform operation of the controller first passes its own name to Enter, which logs the call and
 * returns the failure scripted for that name, if there is one. Only then does the operation give
 * its canned answer: a shared handle, an empty result or a reply channel that is already closed.
 * The log, the scripted failures and the service list share one mutex, so a test may change or
 * read them while controller threads are calling.
 */
#include "tests/kit/fake_platform.hpp"

#include <algorithm>

namespace torvane::testkit {

// Fails for any name and options, so code that needs a collection takes its error path; a handle
// from InitDocDB alone does not mean that storage works.
quor::Result<std::shared_ptr<quor::DocCollection>> EmptyDocDB::FindOrCreateCollection(const std::string&,
                                                                                       const quor::DocCollOptions&) {
  return quor::MakeError("fake: no collections");
}

quor::Result<std::shared_ptr<quor::TSCollection>> NamedTSDB::FindOrCreateCollection(const std::string&,
                                                                                   const quor::TSCollOptions&) {
  return quor::MakeError("fake: no collections");
}

// One service is listed from the start, so a test that never calls SetServices still sees
// "torvane".
FakeController::FakeController() { services_ = {{"torvane", {}, true}}; }

// An operation fails exactly while it has an entry here, so a scripted failure lasts until it is
// cleared and is not used up by one call. The key must equal the string the method gives to Enter;
// "WriteAudit" works as well as the init operations.
void FakeController::Fail(const std::string& op, const std::string& text) {
  std::lock_guard lock(mu_);
  if (text.empty()) failures_.erase(op);
  else failures_[op] = text;
}

void FakeController::SetServices(std::vector<quor::AvailableService> services) {
  std::lock_guard lock(mu_);
  services_ = std::move(services);
}

std::vector<std::string> FakeController::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

int FakeController::CallCount(const std::string& op) const {
  std::lock_guard lock(mu_);
  return static_cast<int>(std::count(calls_.begin(), calls_.end(), op));
}

// The call is logged before the failure is looked up, so failed attempts count too: two failed
// tries of "InitTSDB" and one good one give a CallCount of 3.
quor::Err FakeController::Enter(const std::string& op) {
  std::lock_guard lock(mu_);
  calls_.push_back(op);
  auto it = failures_.find(op);
  return it == failures_.end() ? quor::Err() : quor::MakeError(it->second);
}

quor::Result<quor::LoggerSet> FakeController::InitLogger() {
  if (auto err = Enter("InitLogger")) return err;
  return quor::LoggerSet{logger, logger, logger, logger};
}

quor::Result<std::shared_ptr<quor::DocDBHandler>> FakeController::InitDocDB(const std::string&) {
  if (auto err = Enter("InitDocDB")) return err;
  return docdb;
}

// An empty name gives the shared tsdb member, the same handle on each call. Any other name gives a
// new handler, so two calls with "a" return different objects that both report "a".
quor::Result<std::shared_ptr<quor::TSDBHandler>> FakeController::InitTSDB(const std::string& name) {
  if (auto err = Enter("InitTSDB")) return err;
  if (name.empty()) return tsdb;
  return std::shared_ptr<quor::TSDBHandler>(std::make_shared<NamedTSDB>(name));
}

quor::Result<std::shared_ptr<quor::Instance>> FakeController::GetIAM() {
  if (auto err = Enter("GetIAM")) return err;
  return iam;
}

quor::Result<std::vector<quor::AvailableService>> FakeController::ListAvailableServices() {
  if (auto err = Enter("ListAvailableServices")) return err;
  // Enter has released mu_ by now. The mutex is not recursive, so holding it across both steps
  // would deadlock.
  std::lock_guard lock(mu_);
  return services_;
}

quor::Result<std::vector<quor::Network>> FakeController::GetNetworks() {
  if (auto err = Enter("GetNetworks")) return err;
  return std::vector<quor::Network>{};
}

quor::Result<quor::NetworkPage> FakeController::ListNetworks(const quor::NetworkFilter&, const quor::Page&) {
  if (auto err = Enter("ListNetworks")) return err;
  return quor::NetworkPage{};
}

quor::Result<quor::NodesOfNetwork> FakeController::GetNodesOfNetwork(const std::string&, bool, bool) {
  if (auto err = Enter("GetNodesOfNetwork")) return err;
  return quor::NodesOfNetwork{};
}

quor::Result<std::vector<quor::ConfigOp>> FakeController::ListConfigOps(const std::string&, quor::ServiceScope,
                                                                        const std::string&) {
  if (auto err = Enter("ListConfigOps")) return err;
  return std::vector<quor::ConfigOp>{};
}

namespace {
// Builds a reply stream with nothing in it. It is closed before it is handed out, because no one
// here would close it later for a reader waiting for its end.
quor::OpsReplies Closed() {
  auto ch = std::make_shared<quor::Channel<quor::OpsResponse>>();
  ch->Close();
  return ch;
}
}  // namespace

quor::Result<quor::OpsReplies> FakeController::AddConfigOps(const std::string&, quor::ServiceScope,
                                                            const std::string&, const std::vector<std::string>&) {
  if (auto err = Enter("AddConfigOps")) return err;
  return Closed();
}

quor::Result<quor::OpsReplies> FakeController::UpdateConfigOp(const std::string&, quor::ServiceScope,
                                                              const std::string&, const std::string&,
                                                              const std::string&) {
  if (auto err = Enter("UpdateConfigOp")) return err;
  return Closed();
}

quor::Result<quor::OpsReplies> FakeController::DeleteConfigOps(const std::string&, quor::ServiceScope,
                                                               const std::string&, const std::vector<std::string>&) {
  if (auto err = Enter("DeleteConfigOps")) return err;
  return Closed();
}

quor::Err FakeController::WriteAudit(const std::string&, const quor::AuditEvent&) { return Enter("WriteAudit"); }

quor::Err FakeController::WriteEventPoints(const std::string&, const std::vector<quor::EventPoint>&) {
  return Enter("WriteEventPoints");
}

}  // namespace torvane::testkit
