// The routes that carry wire messages straight through: the body read in the
// protobuf JSON mapping into the RPC's request message, one unary call made by
// method name over the gateway's client connection, and the reply written in
// the same mapping into "resp" of the envelope. Everything about a route
// lives in its one immutable record, built once from the service's
// descriptors; one generic call serves every route.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>
#include <grpcpp/generic/generic_stub.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "controller/api/restful/engine/engine.hpp"
#include "controller/api/restful/grpc/bridge.hpp"
#include "hostapi/error.hpp"

namespace torvane::restful::passthrough {

// One row as written in the route table.
struct RouteSpec {
  std::string_view group;    // "/event"
  std::string_view method;   // "GET"
  std::string_view path;     // within the group: "/rules/:ruleId"
  std::string_view param;    // "ruleId", or "" for none
  std::string_view field;    // the request field the parameter sets: "rule_id"
  std::string_view request;  // "EvRuleID", checked against the RPC's input type
  std::string_view rpc;      // "EventRuleGet"
  std::string_view reply;    // "EvRule", checked against the RPC's output type
};

// One route, resolved against the descriptors.
struct Route {
  std::string group, method, path, param;
  std::string full_method;  // "/master.TorvaneMaster/EventRuleGet"
  const google::protobuf::Message* request = nullptr;  // prototypes of the generated factory
  const google::protobuf::Message* reply = nullptr;
  const google::protobuf::FieldDescriptor* id_field = nullptr;  // set by the path parameter
};

// Resolves rows against the service "master.TorvaneMaster" of the generated
// pool: an unknown RPC, message names that are not the RPC's, or a parameter
// field that is not the request's text field number 1 is an error.
quor::Result<std::vector<Route>> Resolve(const std::vector<RouteSpec>& specs);

// The generic client: calls by full method name over one channel.
class Client {
 public:
  explicit Client(std::shared_ptr<grpc::Channel> channel) : stub_(std::move(channel)) {}
  // One unary call without deadline; blocks until it ends.
  grpc::Status Call(grpc::ClientContext* ctx, const std::string& full_method,
                    const google::protobuf::Message& request, google::protobuf::Message* reply);

 private:
  grpc::TemplatedGenericStub<google::protobuf::Message, google::protobuf::Message> stub_;
};

// Answers one request of `route`: always status 200 and the envelope.
void Forward(engine::Context& c, const Route& route, Client& client);

// The reply in the mapping's default form; "{}" when it cannot be written.
std::string RawProto(const google::protobuf::Message& message);

// The success envelope around a reply that is JSON text already: compacted
// text is taken as it is, with "<", ">", "&", U+2028 and U+2029 escaped.
std::string RawEnvelope(std::string_view resp_json);

}  // namespace torvane::restful::passthrough
