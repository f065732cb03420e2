// createPKCS10 with a 2048-bit key against its limit: C_GenerateKeyPair plus one C_Sign called
// directly on the same module, session and token, measured in the same run. Key generation
// dominates both; `ratio_vs_direct` (action time / direct time) shows what the action adds:
// login, attribute reads, the request built and encoded (the envelope is the endpoint's).
//
// A second pair isolates the request itself: the request built around an existing key and signed
// on the token (kx::MakeTokenRequest) against one direct C_Sign of the same 51-byte DigestInfo.
//
// Key generation takes a random time (SoftHSM: 50-600 ms for RSA-2048), so each side runs a fixed
// number of iterations; the key pairs are destroyed between iterations with the timer paused.
//
// The wrapper writes a system-log line per operation; with no logger at /dev/log each line would
// go to the console at about 1 ms. When /dev/log is absent the benchmark binds a datagram sink there
// for the run (and removes it afterwards), as a desktop's logger would be.
//
// Run: bench/actions/kx_enrolment_bench 2>/dev/null
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "actions/EnrolmentActions.h"
#include "actions/LibraryActions.h"
#include "actions/TokenRequests.h"
#include "actions/TokenSession.h"
#include "bench/LogSink.h"
#include "tests/support/SoftHsmToken.h"
#include "ui/DialogHosts.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kKeyIterations = 24;

// For the whole run: made before main, removed at exit.
kx::bench::LogSink gLogSink;

struct Bench {
  std::unique_ptr<kx::TokenSession> session;
  kx::test::Bytes digestInfo;
  CK_OBJECT_HANDLE publicKey = 0;  // an existing key pair for the request-only pair
  CK_OBJECT_HANDLE privateKey = 0;
  double directKeyNs = 0;
  double directSignNs = 0;
  bool ready = false;
};

// Runs one handler directly, as the endpoint would for a page of its own (no dialogs).
kx::ActionOutcome Run(kx::ActionHandler handler, kx::TokenSession& session, const nlohmann::json& params) {
  static kx::HeadlessDialogHost headless;
  return handler(session, kx::ActionRequest{"bench", params, headless, {"localhost", "http://localhost"}});
}

Bench& State() {
  static Bench& bench = *[] {
    auto* made = new Bench;  // lives for the process: the module stays loaded to the end
    Bench& b = *made;
    kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();
    kx::DeploymentSettings settings;
    settings.modules = {{"eToken", kx::test::kSoftHsmModule}};
    b.session = std::make_unique<kx::TokenSession>(settings);
    b.digestInfo = kx::test::Sha256DigestInfo(kx::test::Bytes(200, 't'));
    const std::string pin = token.UserPin();
    b.ready = Run(&kx::action_load_library, *b.session, {{"model", "eToken"}}).code == 0 &&
              Run(&kx::action_login_token, *b.session, {{"password", pin}}).code == 0 &&
              b.session->token().create_rsa_keypair(reinterpret_cast<const unsigned char*>("bench"), 5,
                                                    reinterpret_cast<const unsigned char*>("bench"), 5,
                                                    reinterpret_cast<const unsigned char*>("01"), 2, 2048) == 0;
    b.publicKey = b.session->token().generated_public_key();
    b.privateKey = b.session->token().generated_private_key();
    return made;
  }();
  return bench;
}

double NsPerIteration(Clock::duration spent, benchmark::State& state) {
  const double ns = std::chrono::duration<double, std::nano>(spent).count();
  return state.iterations() ? ns / static_cast<double>(state.iterations()) : 0;
}

// Destroys the key pair of the last generation, outside the timed part.
void DropKeyPair(OrbPKCS11Utility& p11, CK_OBJECT_HANDLE publicKey, CK_OBJECT_HANDLE privateKey) {
  p11.functions().C_DestroyObject(p11.session_handle(), publicKey);
  p11.functions().C_DestroyObject(p11.session_handle(), privateKey);
}

void BM_Direct_GenerateKeyPair2048AndSign(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  OrbPKCS11Utility& p11 = b.session->token();
  const CK_FUNCTION_LIST& fn = p11.functions();
  // The same templates as the token wrapper's key generation.
  CK_BBOOL yes = CK_TRUE;
  CK_BBOOL no = CK_FALSE;
  CK_ULONG bits = 2048;
  unsigned char exponent[] = {0x01, 0x00, 0x01};
  unsigned char label[] = "CN=Direct";
  unsigned char id[] = "20260101120000Vorlane";
  CK_OBJECT_CLASS publicClass = CKO_PUBLIC_KEY;
  CK_OBJECT_CLASS privateClass = CKO_PRIVATE_KEY;
  CK_ATTRIBUTE publicTemplate[] = {{CKA_LABEL, label, sizeof label - 1},
                                   {CKA_ID, id, sizeof id - 1},
                                   {CKA_MODULUS_BITS, &bits, sizeof bits},
                                   {CKA_PUBLIC_EXPONENT, exponent, 3},
                                   {CKA_CLASS, &publicClass, sizeof publicClass},
                                   {CKA_PRIVATE, &no, 1},
                                   {CKA_TOKEN, &yes, 1},
                                   {CKA_VERIFY, &yes, 1},
                                   {CKA_WRAP, &yes, 1}};
  CK_ATTRIBUTE privateTemplate[] = {{CKA_LABEL, label, sizeof label - 1},
                                    {CKA_ID, id, sizeof id - 1},
                                    {CKA_CLASS, &privateClass, sizeof privateClass},
                                    {CKA_PRIVATE, &yes, 1},
                                    {CKA_TOKEN, &yes, 1},
                                    {CKA_SIGN, &yes, 1}};
  CK_MECHANISM generate{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_MECHANISM sign{CKM_RSA_PKCS, nullptr, 0};
  Clock::duration spent{};
  for (auto _ : state) {
    const auto start = Clock::now();
    CK_OBJECT_HANDLE publicKey = 0;
    CK_OBJECT_HANDLE privateKey = 0;
    unsigned char signature[1024];
    CK_ULONG length = sizeof signature;
    if (fn.C_GenerateKeyPair(p11.session_handle(), &generate, publicTemplate, 9, privateTemplate, 6, &publicKey,
                             &privateKey) != CKR_OK ||
        fn.C_SignInit(p11.session_handle(), &sign, privateKey) != CKR_OK ||
        fn.C_Sign(p11.session_handle(), b.digestInfo.data(), b.digestInfo.size(), signature, &length) != CKR_OK)
      return state.SkipWithError("direct key generation or signing failed");
    benchmark::DoNotOptimize(signature);
    spent += Clock::now() - start;
    state.PauseTiming();
    DropKeyPair(p11, publicKey, privateKey);
    state.ResumeTiming();
  }
  b.directKeyNs = NsPerIteration(spent, state);
}

void BM_Action_CreatePkcs10_2048(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  const nlohmann::json params = {{"commonName", "Bench User"}, {"keyLength", 2048}};
  Clock::duration spent{};
  for (auto _ : state) {
    const auto start = Clock::now();
    const kx::ActionOutcome outcome = Run(&kx::action_create_PKCS10, *b.session, params);
    if (outcome.code != 0) return state.SkipWithError("createPKCS10 failed");
    benchmark::DoNotOptimize(outcome.result);
    spent += Clock::now() - start;
    state.PauseTiming();
    DropKeyPair(b.session->token(), b.session->token().generated_public_key(),
                b.session->token().generated_private_key());
    state.ResumeTiming();
  }
  const double ns = NsPerIteration(spent, state);
  if (b.directKeyNs > 0) state.counters["ratio_vs_direct"] = ns / b.directKeyNs;
}

void BM_Direct_Sign(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  OrbPKCS11Utility& p11 = b.session->token();
  CK_MECHANISM sign{CKM_RSA_PKCS, nullptr, 0};
  const auto start = Clock::now();
  for (auto _ : state) {
    unsigned char signature[1024];
    CK_ULONG length = sizeof signature;
    if (p11.functions().C_SignInit(p11.session_handle(), &sign, b.privateKey) != CKR_OK ||
        p11.functions().C_Sign(p11.session_handle(), b.digestInfo.data(), b.digestInfo.size(), signature, &length) !=
            CKR_OK)
      return state.SkipWithError("direct signing failed");
    benchmark::DoNotOptimize(signature);
  }
  b.directSignNs = NsPerIteration(Clock::now() - start, state);
}

void BM_Part_RequestOnExistingKey(benchmark::State& state) {
  Bench& b = State();
  if (!b.ready) return state.SkipWithError("no SoftHSM token");
  std::string body;
  std::string message;
  const auto start = Clock::now();
  for (auto _ : state) {
    if (kx::MakeTokenRequest(b.session->token(), b.publicKey, b.privateKey, "Bench User", {}, body, message) != 0)
      return state.SkipWithError("request failed");
    benchmark::DoNotOptimize(body);
  }
  const double ns = NsPerIteration(Clock::now() - start, state);
  if (b.directSignNs > 0) state.counters["ratio_vs_direct"] = ns / b.directSignNs;
}

// The limit runs first so that each ratio compares with a figure of the same run. The request-only
// pair runs before createPKCS10, whose login (a logout first) ends the existing key's handles.
BENCHMARK(BM_Direct_Sign)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Part_RequestOnExistingKey)->Unit(benchmark::kMicrosecond)->MinTime(1.0);
BENCHMARK(BM_Direct_GenerateKeyPair2048AndSign)->Unit(benchmark::kMillisecond)->Iterations(kKeyIterations);
BENCHMARK(BM_Action_CreatePkcs10_2048)->Unit(benchmark::kMillisecond)->Iterations(kKeyIterations);

}  // namespace

BENCHMARK_MAIN();
