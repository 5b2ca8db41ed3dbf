// Request validation against decoding the same request from its binary form,
// the step that comes right before it in every call. Validation should cost
// no more than the decode.
#include <benchmark/benchmark.h>

#include <string>

#include "controller/api/grpc/validator/validator.hpp"
#include "proto/master/message.pb.h"

namespace {

// The first request of a sign-in from the web front end.
master::User_FlowInitRequest SignIn() {
  master::User_FlowInitRequest m;
  m.set_method(master::User_LoginMethod_LOGIN_METHOD_PHONE_PASSWORD);
  m.set_username("operator-7");
  m.mutable_phone()->set_country_code("86");
  m.mutable_phone()->set_number("13800138000");
  m.set_device_id("3f1c2a9e-6b1d-4c55-9f0a-7d2e8b6c4a11");
  m.set_device_category(5);
  m.set_device_type(2);
  m.set_device_os("Windows 11");
  m.set_device_language(2);
  m.set_device_name("Chrome on OPS-LAPTOP");
  m.set_device_model("x86_64");
  m.set_device_serial("PF3XK2LM");
  m.set_device_version("120.0.6099.130");
  return m;
}

// Binding an e-mail address: the e-mail rule and a length rule.
master::User_BindEmail BindEmail() {
  master::User_BindEmail m;
  m.set_email("zhang.wei+alerts@ops.example.com.cn");
  m.set_code("482913");
  return m;
}

template <class T, T (*Make)()>
void BM_Parse(benchmark::State& state) {
  const std::string bytes = Make().SerializeAsString();
  for (auto _ : state) {
    T m;
    benchmark::DoNotOptimize(m.ParseFromString(bytes));
    benchmark::DoNotOptimize(m);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

template <class T, T (*Make)()>
void BM_Validate(benchmark::State& state) {
  torvane::validate::ValidatorFactory factory;
  const T m = Make();
  if (factory.Prepare(T::descriptor())) {
    state.SkipWithError("rules do not compile");
    return;
  }
  for (auto _ : state) {
    auto result = factory.NewValidator().Validate(m);
    if (!result.ok() || !result->empty()) {
      state.SkipWithError("request is not valid");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(BM_Parse<master::User_FlowInitRequest, SignIn>)->Name("Parse/User.FlowInitRequest");
BENCHMARK(BM_Validate<master::User_FlowInitRequest, SignIn>)->Name("Validate/User.FlowInitRequest");
BENCHMARK(BM_Parse<master::User_BindEmail, BindEmail>)->Name("Parse/User.BindEmail");
BENCHMARK(BM_Validate<master::User_BindEmail, BindEmail>)->Name("Validate/User.BindEmail");

}  // namespace

BENCHMARK_MAIN();
