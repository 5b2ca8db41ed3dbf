// The routing every handler family shares: given the X-macro list of its
// methods, a family class answers whether it serves a method (`Serves<M>()`,
// at compile time) and routes a method's request to the member of that name
// (`Handle<M>`), so that the server's table and each family's list of methods
// are the only places that name them.
#pragma once

#include "controller/api/grpc/session.hpp"
#include "hostapi/error.hpp"
#include "proto/master/methods.hpp"

#define TORVANE_FAMILY_SERVES_(name) || M == ::torvane::schema::MethodId::k##name
#define TORVANE_FAMILY_ROUTE_(name) \
  if constexpr (M == ::torvane::schema::MethodId::k##name) return name(ctx, req, out);

// Inside the class body (public): the request and reply types, Serves and Handle.
#define TORVANE_HANDLER_FAMILY(METHODS)                                                         \
  template <::torvane::schema::MethodId M>                                                      \
  using Req = typename ::torvane::schema::MethodTypes<M>::Request;                              \
  template <::torvane::schema::MethodId M>                                                      \
  using Rep = typename ::torvane::schema::MethodTypes<M>::Reply;                                \
  template <::torvane::schema::MethodId M>                                                      \
  static constexpr bool Serves() {                                                              \
    return false METHODS(TORVANE_FAMILY_SERVES_);                                               \
  }                                                                                             \
  template <::torvane::schema::MethodId M>                                                      \
  ::quor::Err Handle(const ::torvane::grpcapi::CallContext& ctx, const Req<M>& req, Rep<M>& out) { \
    METHODS(TORVANE_FAMILY_ROUTE_)                                                              \
    static_assert(Serves<M>(), "not a method of this family");                                  \
    return nullptr;                                                                             \
  }
