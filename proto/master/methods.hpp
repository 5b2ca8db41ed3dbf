// The method table of master.TorvaneMaster as data: one record per RPC with
// its name, full method name and message types, and the C++ types per RPC for
// code that is generated from the table at compile time.
#pragma once

#include <cstddef>
#include <iterator>
#include <string_view>

#include "proto/master/message.pb.h"

namespace torvane::schema {

inline constexpr std::string_view kServiceName = "master.TorvaneMaster";

enum class MethodId : int {
#define TORVANE_MASTER_METHOD(name, request, reply) k##name,
#include "proto/master/methods.def"
#undef TORVANE_MASTER_METHOD
};

struct MethodInfo {
  MethodId id;
  std::string_view name;       // "GetMasterVersion"
  std::string_view full_name;  // "/master.TorvaneMaster/GetMasterVersion"
  const google::protobuf::Descriptor* (*request)();
  const google::protobuf::Descriptor* (*reply)();
};

inline constexpr MethodInfo kMethods[] = {
#define TORVANE_MASTER_METHOD(name, request, reply)                            \
  {MethodId::k##name, #name, "/master.TorvaneMaster/" #name,                 \
   &::master::request::descriptor, &::master::reply::descriptor},
#include "proto/master/methods.def"
#undef TORVANE_MASTER_METHOD
};

inline constexpr std::size_t kMethodCount = std::size(kMethods);
static_assert(kMethodCount == 81, "master.TorvaneMaster has 81 RPCs");

constexpr const MethodInfo& Method(MethodId id) { return kMethods[static_cast<std::size_t>(id)]; }

// The request and reply types of one RPC.
template <MethodId M>
struct MethodTypes;

#define TORVANE_MASTER_METHOD(name, request, reply)      \
  template <>                                            \
  struct MethodTypes<MethodId::k##name> {                \
    using Request = ::master::request;                   \
    using Reply = ::master::reply;                       \
  };
#include "proto/master/methods.def"
#undef TORVANE_MASTER_METHOD

}  // namespace torvane::schema
