// Stand-in gRPC server and web-handler factories for the life-cycle tests:
// they count what they build and fail when told to.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "controller/seams.hpp"

namespace torvane::testkit {

// Must be owned by a shared_ptr before Make is called, as shared_from_this throws otherwise. The
// factories and the servers they build hold a reference to it, so the counters stay valid however
// late a server is finished.
class FakeSeams : public std::enable_shared_from_this<FakeSeams> {
 public:
  struct Server : controller::TorvaneServer {
    explicit Server(std::shared_ptr<FakeSeams> s) : seams(std::move(s)) {}
    // Counts calls, not servers: finishing one server twice adds 2.
    void Finish() override { seams->finished.fetch_add(1); }
    std::shared_ptr<FakeSeams> seams;
  };

  struct WebCall {
    std::string path, addr;
    bool has_apple = false;
  };

  controller::Seams Make() {
    auto self = shared_from_this();
    controller::Seams s;
    s.InitTorvaneServer = [self](const std::string& addr, std::shared_ptr<server::Master> m)
        -> quor::Result<std::shared_ptr<controller::TorvaneServer>> {
      std::lock_guard lock(self->mu);
      // The address is noted before any check, so refused attempts are visible too: one failed and
      // one good start leave two entries in server_addrs but a servers count of 1.
      self->server_addrs.push_back(addr);
      if (!self->listen_error.empty()) return quor::MakeError(self->listen_error);
      if (!m) return quor::MakeError("no master");
      self->servers.fetch_add(1);
      return std::shared_ptr<controller::TorvaneServer>(std::make_shared<Server>(self));
    };
    s.GetWebHandler = [self](const std::string& path, const std::string& addr, quor::HttpHandlerFunc apple)
        -> quor::Result<std::shared_ptr<quor::HttpHandler>> {
      std::lock_guard lock(self->mu);
      self->web_calls.push_back({path, addr, static_cast<bool>(apple)});
      if (!self->web_error.empty()) return quor::MakeError(self->web_error);
      return std::shared_ptr<quor::HttpHandler>(
          std::make_shared<quor::FuncHandler>([path, addr](const quor::HttpRequest&, quor::HttpResponse& resp) {
            resp.status = 200;
            resp.body = "web " + path + " " + addr;
          }));
    };
    return s;
  }

  std::vector<WebCall> WebCalls() {
    std::lock_guard lock(mu);
    return web_calls;
  }

  // Guards the strings and vectors below; the factories read the error texts under it. An empty
  // error text means success.
  std::mutex mu;
  std::string listen_error, web_error;
  std::vector<std::string> server_addrs;
  std::vector<WebCall> web_calls;
  std::atomic<int> servers{0}, finished{0};
};

}  // namespace torvane::testkit
