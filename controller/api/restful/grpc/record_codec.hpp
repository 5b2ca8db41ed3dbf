// The codec of the account routes: the adapter between a REST request record
// and response record and the RPC's wire messages. `kRecord<Bind, Convert>`
// is the codec of the binder `Bind` (HTTP request to record, which gives
// the wire request by ToProto) and the converter `Convert` (wire reply to
// the record's JSON); its wire types are those of the two functions, which
// the route table holds against the RPC's.
#pragma once

#include <google/protobuf/message.h>

#include <type_traits>
#include <utility>

#include "controller/api/restful/grpc/envelope.hpp"
#include "controller/api/restful/grpc/route_table.hpp"
#include "controller/logger/logger.hpp"

namespace torvane::restful::bridge {

namespace detail {

template <class F>
struct ConverterArg;
template <class R, class A>
struct ConverterArg<R (*)(const A&)> {
  using type = A;
};

template <auto Bind, auto Convert>
struct RecordCodec {
  using Record = std::remove_cvref_t<decltype(*Bind(std::declval<engine::Context&>(), nullptr))>;
  using WireRequest = decltype(std::declval<const Record&>().ToProto());
  using WireReply = typename ConverterArg<decltype(Convert)>::type;

  static quor::Err Read(engine::Context& c, google::protobuf::Message* request) {
    auto rec = Bind(c, logger::R().get());
    if (!rec) return rec.error();
    // The table has held the RPC's types against this codec's; the check
    // stays because a wrong cast would be undefined behaviour.
    auto* wire = google::protobuf::DynamicCastToGenerated<WireRequest>(request);
    if (!wire) return quor::MakeError("the route's request message is not its record's");
    *wire = rec->ToProto();
    return nullptr;
  }
  static void Write(engine::Context& c, const google::protobuf::Message& reply) {
    const auto* wire = google::protobuf::DynamicCastToGenerated<WireReply>(&reply);
    if (!wire) return AppendErrorToRestful(c, quor::MakeError("the route's reply message is not its record's"));
    WriteSuccess(c, Convert(*wire));
  }
  static constexpr Codec kCodec{&Read, &Write, &WireRequest::descriptor, &WireReply::descriptor, "REST record"};
};

}  // namespace detail

template <auto Bind, auto Convert>
inline constexpr const Codec* kRecord = &detail::RecordCodec<Bind, Convert>::kCodec;

}  // namespace torvane::restful::bridge
