// The host identity service's token check, which every API call with a token
// makes: HMAC-SHA256 over a signed access token, then its claims read.
#include <benchmark/benchmark.h>

#include <string>

#include "host/identity/crypto.hpp"
#include "host/identity/token.hpp"

namespace {

using host::identity::TokenClaims;
using host::identity::TokenFault;
using host::identity::TokenSigner;

const std::string kKey(32, 'k');

std::string SignedToken(const TokenSigner& signer) {
  TokenClaims c;
  c.subject = "acc-0123456789abcdef";
  c.username = "admin";
  c.device_id = "dev-0123456789abcdef";
  c.session_id = "ses-0123456789abcdef";
  c.token_id = "tok-0123456789abcdef";
  c.type = "access";
  c.issued_at = 1700000000;
  c.expires_at = 4000000000;
  c.user_claims = R"({"root_id":"net-hq"})";
  return signer.Sign(c);
}

void BM_TokenVerify(benchmark::State& state) {
  TokenSigner signer(kKey);
  const std::string token = SignedToken(signer);
  for (auto _ : state) {
    TokenClaims out;
    if (signer.Verify(token, 1700000100, &out) != TokenFault::kNone) state.SkipWithError("refused");
    benchmark::DoNotOptimize(out);
  }
}
BENCHMARK(BM_TokenVerify)->ThreadRange(1, 4);

void BM_HmacSha256(benchmark::State& state) {
  const std::string data(300, 'd');  // about a token's signed part
  for (auto _ : state) benchmark::DoNotOptimize(host::identity::HmacSha256(kKey, data));
}
BENCHMARK(BM_HmacSha256)->ThreadRange(1, 4);

}  // namespace

BENCHMARK_MAIN();
