// The gateway's one route table: every API route as one immutable record,
// built once at start from rows of verb, path in the group, RPC of the method
// table and codec. The RPC's record gives the full method name and the wire
// types (prototypes of the generated factory), so no row repeats a type name;
// the codec says how the HTTP request becomes the request message and how
// the reply message becomes the answer: the protobuf JSON mapping, or the
// adapter of a REST request and response record. Requests only read the
// table, so serving takes no lock.
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "controller/api/restful/engine/engine.hpp"
#include "hostapi/error.hpp"
#include "proto/master/methods.hpp"

namespace torvane::restful::bridge {

// How a route carries its messages over HTTP.
struct Codec {
  // Fills `request`, an empty message of the RPC's request type, from the
  // HTTP request. An error is answered through AppendErrorToRestful, after a
  // status the codec may have sent already (a REST record's 400 or 413).
  quor::Err (*read)(engine::Context& c, google::protobuf::Message* request);
  // Answers the RPC's reply: status 200 and the success envelope.
  void (*write)(engine::Context& c, const google::protobuf::Message& reply);
  // The wire types the codec is written for, checked against the RPC's when
  // the table is built; null for a codec that takes any message.
  const google::protobuf::Descriptor* (*request_type)() = nullptr;
  const google::protobuf::Descriptor* (*reply_type)() = nullptr;
  // The codec's name in error texts and the routes document.
  std::string_view name;
};

// A route as the table spells it. A path segment ":name" is the route's one
// path parameter: it sets the request's text field number 1, whose JSON name
// it is, over whatever the body put there (when not empty).
struct RouteRow {
  std::string_view method;  // "GET"
  std::string_view path;    // in the group: "/rules/:ruleId"; "" for the group path itself
  schema::MethodId rpc;
  const Codec* codec;
};

// A route group and its rows; each group is spelled once.
struct RouteGroup {
  std::string_view prefix;  // "/event"
  std::span<const RouteRow> rows;
};

// One route, resolved against the method table and the descriptors.
struct Route {
  std::string group, method, path;  // path within the group
  std::string full_method;  // "/master.TorvaneMaster/EventRuleGet"
  const google::protobuf::Message* request = nullptr;  // prototypes of the generated factory
  const google::protobuf::Message* reply = nullptr;
  std::string param;                                            // "ruleId", or ""
  const google::protobuf::FieldDescriptor* id_field = nullptr;  // what the parameter sets
  const Codec* codec = nullptr;
};

class RouteTable {
 public:
  // Resolves every row: an RPC outside the method table, a codec whose wire
  // types are not the RPC's, more than one parameter, or a parameter that
  // names no singular text field 1 of the request is an error.
  static quor::Result<std::shared_ptr<const RouteTable>> Build(std::span<const RouteGroup> groups);

  // In the order of the groups and their rows.
  const std::vector<Route>& Routes() const { return routes_; }

 private:
  std::vector<Route> routes_;
};

}  // namespace torvane::restful::bridge
