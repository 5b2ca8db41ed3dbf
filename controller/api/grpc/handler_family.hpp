// The dispatch that every family of handlers shares: given the X-macro list
// of its methods (X(name) each), a handler class gets `Serves<M>()`, whether
// it handles method M, and `Handle<M>(ctx, req, out)`, which calls its member
// function of the method's name. The server routes each method to the one
// family that serves it.
#pragma once

#include "controller/api/grpc/session.hpp"
#include "proto/master/methods.hpp"

#define TORVANE_FAMILY_SERVES_(name) || M == ::torvane::schema::MethodId::k##name
#define TORVANE_FAMILY_ROUTE_(name) \
  if constexpr (M == ::torvane::schema::MethodId::k##name) return name(ctx, req, out);

// Inside a class body: the request and reply types, Serves and Handle.
#define TORVANE_HANDLER_FAMILY(METHODS)                                                  \
  template <::torvane::schema::MethodId M>                                               \
  using Req = typename ::torvane::schema::MethodTypes<M>::Request;                       \
  template <::torvane::schema::MethodId M>                                               \
  using Rep = typename ::torvane::schema::MethodTypes<M>::Reply;                         \
  template <::torvane::schema::MethodId M>                                               \
  static constexpr bool Serves() {                                                       \
    return false METHODS(TORVANE_FAMILY_SERVES_);                                        \
  }                                                                                      \
  template <::torvane::schema::MethodId M>                                               \
  quor::Err Handle(const ::torvane::grpcapi::CallContext& ctx, const Req<M>& req, Rep<M>& out) { \
    METHODS(TORVANE_FAMILY_ROUTE_)                                                       \
    static_assert(Serves<M>(), "not a method of this family");                           \
    return nullptr;                                                                      \
  }
