// Signing throughput through OrbPKCS11Utility against the limit: a direct C_SignInit/C_Sign loop
// over the same module, session and key, measured in the same run. Each wrapper benchmark
// reports `ratio_vs_direct` (wrapper time per signature / direct time per signature).
//
// The BM_Part_*, BM_Module_* and BM_OpenSsl_* figures take apart what a Sign or SignPKCS7 request
// pays besides the signatures themselves (see each group's comment).
//
// The wrapper logs one line per operation, and so does SoftHSM for every C_Initialize of an
// initialised module ("SoftHSM is already initialized", at its lowest log level, ERROR). With no
// system logger each line goes to the console at about 1 ms; `--log-sink` binds a sink at /dev/log
// for the run, as a desktop's logger would be:
//   bench/token/kx_token_sign_bench --log-sink 2>/dev/null
#include <benchmark/benchmark.h>
#include <openssl/x509.h>
#include <syslog.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench/BenchToken.h"
#include "bench/LogSink.h"
#include "tests/support/SoftHsmToken.h"
#include "token/OrbPKCS11Utility.h"

namespace {

using kx::test::Bytes;

struct Bench {
  OrbPKCS11Utility p11;
  CK_OBJECT_HANDLE key = 0;
  Bytes modulus;
  Bytes certificate;  // DER, issued for the bench key
  Bytes digestInfo;   // 51-byte SHA-256 DigestInfo
  Bytes text;         // 200 bytes
  double directDigestInfoNs = 0;
  double directSha256Ns = 0;
  bool ready = false;
};

Bench& State() {
  static Bench& bench = *[] {
    auto* made = new Bench;  // lives for the process: the module stays loaded to the end
    Bench& b = *made;
    const auto signer = kx::bench::AddBenchSigner("01", "bench key");
    b.modulus = signer.key.modulus;
    b.certificate = signer.certificate;
    b.text.assign(200, 't');
    b.digestInfo = kx::test::Sha256DigestInfo(b.text);
    b.ready = !b.modulus.empty() && kx::bench::OpenBenchToken(b.p11) &&
              b.p11.get_private_handle_by_key_modulus(&b.key, b.modulus.data(), b.modulus.size()) == 0;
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
  const CK_FUNCTION_LIST& fn = b.p11.functions();
  CK_MECHANISM mech{mechanism, nullptr, 0};
  unsigned char signature[512];
  const auto start = Clock::now();
  for (auto _ : state) {
    CK_ULONG length = sizeof signature;
    if (fn.C_SignInit(b.p11.session_handle(), &mech, b.key) != CKR_OK ||
        fn.C_Sign(b.p11.session_handle(), const_cast<unsigned char*>(data.data()), data.size(), signature, &length) !=
            CKR_OK)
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
    return b.p11.sign_pkcs7_by_private_key(b.key, nullptr, 0, "SHA256", b.text.data(), b.text.size(), sig, len);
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

// The module calls the session check is made of, one by one, straight to the module (no wrapper):
// the cost that every token operation pays for C_Initialize, the two C_GetSlotList calls and
// C_GetSessionInfo whatever the wrapper does around them.
void BM_Module_Initialize(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  const CK_FUNCTION_LIST& fn = b.p11.functions();
  for (auto _ : state) benchmark::DoNotOptimize(fn.C_Initialize(nullptr));
}
void BM_Module_GetSlotListCount(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  const CK_FUNCTION_LIST& fn = b.p11.functions();
  for (auto _ : state) {
    CK_ULONG count = 0;
    benchmark::DoNotOptimize(fn.C_GetSlotList(CK_TRUE, nullptr, &count));
  }
}
void BM_Module_GetSlotListIds(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  const CK_FUNCTION_LIST& fn = b.p11.functions();
  CK_SLOT_ID slots[OrbPKCS11Utility::kMaxSlots];
  for (auto _ : state) {
    CK_ULONG count = OrbPKCS11Utility::kMaxSlots;
    benchmark::DoNotOptimize(fn.C_GetSlotList(CK_TRUE, slots, &count));
  }
}
void BM_Module_GetSessionInfo(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  const CK_FUNCTION_LIST& fn = b.p11.functions();
  for (auto _ : state) {
    CK_SESSION_INFO info{};
    benchmark::DoNotOptimize(fn.C_GetSessionInfo(b.p11.session_handle(), &info));
  }
}
// One system-log line as the wrapper must write it (open, write, close), without any formatting
// of ours: the floor of write_log.
void BM_Module_SyslogOpenWriteClose(benchmark::State& state) {
  for (auto _ : state) {
    openlog("PKCS#11", LOG_PID | LOG_CONS | LOG_PERROR, LOG_USER);
    syslog(LOG_ERR, "%s\n", "[bench] C_GetSlotList Token count is 2");
    closelog();
  }
}

// Direct and wrapper signatures in turn within one loop, so that both see the same load: the
// wrapper's extra time per signature, and how much of it the session check explains (a direct
// signature preceded by initialize_token alone).
void BM_Interleaved_RsaPkcs(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  const CK_FUNCTION_LIST& fn = b.p11.functions();
  CK_MECHANISM mech{CKM_RSA_PKCS, nullptr, 0};
  unsigned char signature[512];
  Clock::duration direct{}, wrapper{}, checkThenDirect{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    CK_ULONG length = sizeof signature;
    CK_RV rv = fn.C_SignInit(b.p11.session_handle(), &mech, b.key);
    if (rv == CKR_OK)
      rv = fn.C_Sign(b.p11.session_handle(), b.digestInfo.data(), b.digestInfo.size(), signature, &length);
    auto t1 = Clock::now();
    length = sizeof signature;
    if (rv == CKR_OK)
      rv = b.p11.sign_pkcs_by_private_key(b.key, b.digestInfo.data(), b.digestInfo.size(), signature, &length);
    auto t2 = Clock::now();
    length = sizeof signature;
    if (rv == CKR_OK) rv = b.p11.initialize_token(nullptr);
    if (rv == CKR_OK) rv = fn.C_SignInit(b.p11.session_handle(), &mech, b.key);
    if (rv == CKR_OK)
      rv = fn.C_Sign(b.p11.session_handle(), b.digestInfo.data(), b.digestInfo.size(), signature, &length);
    auto t3 = Clock::now();
    if (rv != CKR_OK) return state.SkipWithError("signing failed");
    direct += t1 - t0;
    wrapper += t2 - t1;
    checkThenDirect += t3 - t2;
  }
  const auto us = [&](Clock::duration d) {
    return std::chrono::duration<double, std::micro>(d).count() / static_cast<double>(state.iterations());
  };
  state.counters["direct_us"] = us(direct);
  state.counters["wrapper_us"] = us(wrapper);
  state.counters["check_then_direct_us"] = us(checkThenDirect);
  state.counters["ratio"] = us(direct) / us(wrapper);
}

// What one Sign or SignPKCS7 request pays once, before its texts: the login with the cached PIN
// (session check, C_Logout, C_Login) and the private-key lookup by modulus (the session check of
// the lookup, of its class search and of each modulus read). And what SignPKCS7 pays per text
// besides the signature: decoding the signer certificate (OpenSSL 3 decodes its public key
// through the provider decoders).
void BM_Part_LoginWithPin(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  const std::string& pin = kx::test::SharedSoftHsmToken().UserPin();
  for (auto _ : state) {
    if (b.p11.login_token(reinterpret_cast<const unsigned char*>(pin.data()), pin.size()) != CKR_OK)
      return state.SkipWithError("login failed");
  }
}
void BM_Part_PrivateKeyByModulus(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  for (auto _ : state) {
    CK_OBJECT_HANDLE key = 0;
    if (b.p11.get_private_handle_by_key_modulus(&key, b.modulus.data(), b.modulus.size()) != CKR_OK)
      return state.SkipWithError("key not found");
  }
}
void BM_OpenSsl_DecodeCertificate(benchmark::State& state) {
  Bench& b = State();
  for (auto _ : state) {
    const unsigned char* cursor = b.certificate.data();
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(b.certificate.size()));
    if (!certificate) return state.SkipWithError("certificate not decoded");
    X509_free(certificate);
  }
}

// The limit runs first so that each ratio compares with a figure of the same run.
BENCHMARK(BM_Direct_RsaPkcs_DigestInfo51)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Wrapper_RsaPkcs_DigestInfo51)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Direct_Sha256RsaPkcs_200)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Wrapper_Sha256RsaPkcs_200)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Part_InitializeToken)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Part_WriteLog)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Interleaved_RsaPkcs)->Unit(benchmark::kMicrosecond)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_Part_LoginWithPin)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Part_PrivateKeyByModulus)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_OpenSsl_DecodeCertificate)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Module_Initialize)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Module_GetSlotListCount)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Module_GetSlotListIds)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Module_GetSessionInfo)->Unit(benchmark::kMicrosecond)->MinTime(0.5);
BENCHMARK(BM_Module_SyslogOpenWriteClose)->Unit(benchmark::kMicrosecond)->MinTime(0.5);

}  // namespace

int main(int argc, char** argv) {
  std::unique_ptr<kx::bench::LogSink> sink;
  if (kx::bench::TakeLogSinkOption(argc, argv)) sink = std::make_unique<kx::bench::LogSink>();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
