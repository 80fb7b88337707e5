// Cost of token checks and permission matching on the request path.
#include <benchmark/benchmark.h>

#include "auth/dpop.hpp"
#include "auth/jwt_service.hpp"
#include "auth/rbac.hpp"

using namespace vostrel_auth;

namespace {

jwt_service::TimePoint now() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

vostrel_config::Auth auth_with_keys(int count) {
  vostrel_config::Auth auth;
  auth.server_domain = "chat.example";
  // Key ids sort so that the active key is tried last.
  for (int i = 0; i < count; ++i) auth.jwt_signing_keys["k" + std::to_string(i)] = jose::Key::generate_p256().private_pkcs8_pem();
  auth.active_signing_key_id = "k" + std::to_string(count - 1);
  return auth;
}

void BM_BearerVerify(benchmark::State& state) {
  auto auth = auth_with_keys(int(state.range(0)));
  std::string token = jwt_service::encode_bearer_token(auth, now(), "alice", "chat.example")->first;
  for (auto _ : state) benchmark::DoNotOptimize(jwt_service::decode_bearer_token(auth, token));
}
BENCHMARK(BM_BearerVerify)->Arg(1)->Arg(3)->Unit(benchmark::kMicrosecond);

void BM_DpopProofCheck(benchmark::State& state) {
  jose::Key client = jose::Key::generate_p256();
  jose::Key server = jose::Key::generate_p256();
  std::string uri = "https://chat.example/api/v1/users/me";
  auto t = now();
  std::int64_t iat = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::string proof = *jose::sign_es256(
      "{\"typ\":\"dpop+jwt\",\"alg\":\"ES256\",\"jwk\":" + jose::jwk_to_json(client.public_jwk()) + "}",
      "{\"jti\":\"j\",\"htm\":\"GET\",\"htu\":\"" + uri + "\",\"iat\":" + std::to_string(iat) + "}", client);
  dpop::DpopCheckContext ctx{server, "chat.example", std::nullopt, nullptr, t};
  for (auto _ : state) benchmark::DoNotOptimize(dpop::validate_dpop_proof_for_request(ctx, "GET", uri, proof));
}
BENCHMARK(BM_DpopProofCheck)->Unit(benchmark::kMicrosecond);

// The request's target reduced to the form a proof's htu is compared in: a plain path, and one
// with escapes (a user reference written by encodeURIComponent) and a dot segment.
void BM_NormalizeHtu(benchmark::State& state) {
  const std::string uri = state.range(0) == 0
                              ? "https://chat.example/api/v1/users/me"
                              : "https://Chat.Example:443/api/v1/users/alice%40peer.example/./profile%7e";
  for (auto _ : state) benchmark::DoNotOptimize(dpop::normalize_htu(uri));
}
BENCHMARK(BM_NormalizeHtu)->Arg(0)->Arg(1);

void BM_PermissionSatisfied(benchmark::State& state) {
  std::vector<rbac::Permission> grants;
  for (int i = 0; i < state.range(0); ++i) {
    auto id = vostrel_models::uuid7::Uuid7::generate().to_base62();
    grants.push_back({rbac::PermissionEntity::Channel, "view", id + "/*"});
  }
  // The match is the last grant, so every grant is looked at.
  auto community = vostrel_models::uuid7::Uuid7::generate();
  auto channel = vostrel_models::uuid7::Uuid7::generate();
  grants.back().instance = community.to_base62() + "/*";
  for (auto _ : state)
    benchmark::DoNotOptimize(rbac::channel_view_granted_by_permissions(community, channel, grants));
}
BENCHMARK(BM_PermissionSatisfied)->Arg(10)->Arg(100)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
