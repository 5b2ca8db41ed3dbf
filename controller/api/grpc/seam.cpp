/*
 * Lets the controller's life cycle hold the gRPC server through its own interface. The factory's
 * callable starts the server and hands back a start error unchanged; on success it wraps the
 * server in an adapter that shares ownership and forwards the stop and dial address.
 */
#include "controller/api/grpc/seam.hpp"

#include "controller/api/grpc/server.hpp"

namespace torvane::grpcapi {
namespace {

class RunningServer final : public controller::TorvaneServer {
 public:
  explicit RunningServer(std::shared_ptr<grpcapi::TorvaneServer> s) : s_(std::move(s)) {}
  void Finish() override { s_->Finish(); }
  std::string DialAddress() const override { return s_->dialTarget(); }

 private:
  std::shared_ptr<grpcapi::TorvaneServer> s_;
};

}  // namespace

controller::InitTorvaneServerFn torvaneServerFactory() {
  return [](const std::string& addr,
            std::shared_ptr<server::Master> master) -> quor::Result<std::shared_ptr<controller::TorvaneServer>> {
    auto s = InitTorvaneServer(addr, std::move(master));
    if (!s.ok()) return s.error();
    return std::shared_ptr<controller::TorvaneServer>(std::make_shared<RunningServer>(std::move(s).value()));
  };
}

}  // namespace torvane::grpcapi
