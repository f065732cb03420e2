// Signing throughput through OrbPKCS11Utility against the limit: a direct C_SignInit/C_Sign loop
// over the same module, session and key, measured in the same run. Each wrapper benchmark
// reports `ratio_vs_direct` (wrapper time per signature / direct time per signature).
//
// Run: bench/token/kx_token_sign_bench 2>/dev/null   (the wrapper logs one line per operation)
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "tests/support/SoftHsmToken.h"
#include "token/OrbPKCS11Utility.h"

namespace {

using kx::test::Bytes;

struct Bench {
  OrbPKCS11Utility p11;
  CK_OBJECT_HANDLE key = 0;
  Bytes digestInfo;  // 51-byte SHA-256 DigestInfo
  Bytes text;        // 200 bytes
  double directDigestInfoNs = 0;
  double directSha256Ns = 0;
  bool ready = false;
};

Bench& State() {
  static Bench& bench = *[] {
    auto* made = new Bench;  // lives for the process: the module stays loaded to the end
    Bench& b = *made;
    kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();
    kx::test::TokenKeyPair kp = token.AddKeyPair("01", "bench key");
    const std::string path = kx::test::kSoftHsmModule;
    const std::string& pin = token.UserPin();
    b.text.assign(200, 't');
    b.digestInfo = kx::test::Sha256DigestInfo(b.text);
    b.ready = !kp.modulus.empty() && b.p11.load_library(path.c_str(), path.size(), true) == 0 &&
              b.p11.login_token(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()) == 0 &&
              b.p11.get_private_handle_by_key_modulus(&b.key, kp.modulus.data(), kp.modulus.size()) == 0;
    return made;
  }();
  return bench;
}

using Clock = std::chrono::steady_clock;

double NsPerIteration(Clock::time_point start, benchmark::State& state) {
  const double ns = std::chrono::duration<double, std::nano>(Clock::now() - start).count();
  return state.iterations() ? ns / static_cast<double>(state.iterations()) : 0;
}

void Direct(benchmark::State& state, CK_MECHANISM_TYPE mechanism, const Bytes& data, double& out) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  CK_FUNCTION_LIST& fn = *b.p11.mFuncList;
  CK_MECHANISM mech{mechanism, nullptr, 0};
  unsigned char signature[512];
  const auto start = Clock::now();
  for (auto _ : state) {
    CK_ULONG length = sizeof signature;
    if (fn.C_SignInit(b.p11.mSessionHandle, &mech, b.key) != CKR_OK ||
        fn.C_Sign(b.p11.mSessionHandle, const_cast<unsigned char*>(data.data()), data.size(),
                  signature, &length) != CKR_OK)
      return state.SkipWithError("direct C_Sign failed");
    benchmark::DoNotOptimize(signature);
  }
  out = NsPerIteration(start, state);
}

template <class SignFn>
void Wrapper(benchmark::State& state, double direct, SignFn sign) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  unsigned char signature[512];
  const auto start = Clock::now();
  for (auto _ : state) {
    CK_ULONG length = sizeof signature;
    if (sign(b, signature, &length) != CKR_OK) return state.SkipWithError("wrapper signing failed");
    benchmark::DoNotOptimize(signature);
  }
  const double ns = NsPerIteration(start, state);
  if (direct > 0) state.counters["ratio_vs_direct"] = ns / direct;
}

void BM_Direct_RsaPkcs_DigestInfo51(benchmark::State& state) {
  Direct(state, CKM_RSA_PKCS, State().digestInfo, State().directDigestInfoNs);
}
void BM_Wrapper_RsaPkcs_DigestInfo51(benchmark::State& state) {
  Wrapper(state, State().directDigestInfoNs, [](Bench& b, unsigned char* sig, CK_ULONG* len) {
    return b.p11.sign_pkcs_by_private_key(b.key, b.digestInfo.data(), b.digestInfo.size(), sig, len);
  });
}
void BM_Direct_Sha256RsaPkcs_200(benchmark::State& state) {
  Direct(state, CKM_SHA256_RSA_PKCS, State().text, State().directSha256Ns);
}
void BM_Wrapper_Sha256RsaPkcs_200(benchmark::State& state) {
  Wrapper(state, State().directSha256Ns, [](Bench& b, unsigned char* sig, CK_ULONG* len) {
    return b.p11.sign_pkcs7_by_private_key(b.key, nullptr, 0, "SHA256", b.text.data(),
                                           b.text.size(), sig, len);
  });
}

// Where the wrapper's extra time goes: the session check every operation starts with, and the
// system-log line it writes.
void BM_Part_InitializeToken(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  for (auto _ : state) benchmark::DoNotOptimize(b.p11.initialize_token(nullptr));
}
void BM_Part_WriteLog(benchmark::State& state) {
  Bench& b = State();
  for (auto _ : state) b.p11.write_log("[%s] C_GetSlotList Token count is %d", "bench", 2);
}

// The limit runs first so that each ratio compares with a figure of the same run.
BENCHMARK(BM_Direct_RsaPkcs_DigestInfo51)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Wrapper_RsaPkcs_DigestInfo51)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Direct_Sha256RsaPkcs_200)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Wrapper_Sha256RsaPkcs_200)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Part_InitializeToken)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Part_WriteLog)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
