// Sign and SignPKCS7 through the real endpoint over TLS (cached PIN, no dialog) against a direct
// C_SignInit/C_Sign loop over the same DigestInfos on the same SoftHSM token, measured in the same
// run request by request in turn:
//   BM_SignBatch100        Sign of 100 texts vs 100 direct signatures   (ratio = agent / direct throughput)
//   BM_SignOneText         Sign of one text (by serial number) vs one direct signature
//   BM_SignPkcs7OneText    SignPKCS7 of one text (by serial number) likewise
//   BM_SignPkcs7Batch100   SignPKCS7 of 100 texts vs 100 direct signatures
// The one-text benchmarks also measure a direct loop that makes the token calls one such request
// makes (DirectSigner::SignLikeARequest): `same_calls_ratio` is the agent's throughput against
// it, the limit of what the agent could reach with the token calls it must make.
// `ratio` is over the whole run; `ratio_median` is the median of the per-iteration ratios, which a
// burst of load from other processes on a shared machine moves less; `cpu_ratio` compares the
// process's CPU time (direct loop / agent, client and log sink), which such load hardly moves.
//
// This machine has no system logger: each log line then falls back to the console at about 1 ms.
// A desktop always has one, so `--log-sink` binds a datagram sink at /dev/log for the run (only
// when none exists; removed at the end). Run both ways:
//   build/bench/service/bench_sign
//   build/bench/service/bench_sign --log-sink
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "actions/ActionTable.h"
#include "bench/BenchToken.h"
#include "bench/LogSink.h"
#include "crypto/OpenSslPtr.h"
#include "service/OrbWebSocket.h"
#include "service/ServiceThread.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/HttpClient.h"
#include "tests/support/ScriptedDialogHost.h"
#include "tests/support/SoftHsmToken.h"
#include "token/Cryptoki.h"
#include "ui/DialogHosts.h"
#include "ui/PinDialogs.h"

namespace {

using kx::test::Bytes;
using kx::test::HttpConnection;
using Clock = std::chrono::steady_clock;

using kx::bench::kBenchSigner;
constexpr int kBatch = 100;

// The direct loop: its own session on the same SoftHSM token, the same key, the same DigestInfos.
class DirectSigner {
 public:
  bool Open(const std::string& pin, const std::string& keyId) {
    mLibrary = dlopen(kx::test::kSoftHsmModule, RTLD_NOW);
    auto get = mLibrary ? reinterpret_cast<CK_C_GetFunctionList>(dlsym(mLibrary, "C_GetFunctionList")) : nullptr;
    if (!get || get(&mFn) != CKR_OK) return false;
    const CK_RV init = mFn->C_Initialize(nullptr);
    if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 8;
    if (mFn->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK || count == 0) return false;
    if (mFn->C_OpenSession(slots[0], CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &mSession) != CKR_OK) {
      return false;
    }
    const CK_RV login =
        mFn->C_Login(mSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())), pin.size());
    if (login != CKR_OK && login != CKR_USER_ALREADY_LOGGED_IN) return false;
    for (std::size_t i = 0; i < keyId.size(); i += 2)
      mId.push_back(static_cast<std::uint8_t>(std::stoul(keyId.substr(i, 2), nullptr, 16)));
    return FindKey();
  }
  // Private-key handles end with every logout (the agent logs out and in at each request).
  bool FindKey() {
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &keyClass, sizeof keyClass}, {CKA_ID, mId.data(), mId.size()}};
    CK_ULONG found = 0;
    if (mFn->C_FindObjectsInit(mSession, tmpl, 2) != CKR_OK) return false;
    mFn->C_FindObjects(mSession, &mKey, 1, &found);
    mFn->C_FindObjectsFinal(mSession);
    return found == 1;
  }
  // The token calls of one Sign or SignPKCS7 request of one text by serial number with the cached
  // PIN, in the agent's order: the wrapper checks module, slot and session before each of its
  // steps (C_Initialize, C_GetSlotList for the count and the list, C_GetSessionInfo), logs in
  // again (C_Logout, C_Login), lists the certificates and reads each until the serial number
  // matches (decoded with OpenSSL, as any caller must), lists the private keys and reads each
  // modulus (its length, then its value) until it is the certificate's, and signs: 41 calls for
  // this token's one signer, as the fault module's call log of the agent shows.
  bool SignLikeARequest(const std::string& pin, const std::string& serialHex, const Bytes& digestInfo) {
    if (!Check()) return false;
    mFn->C_Logout(mSession);
    if (mFn->C_Login(mSession, CKU_USER, reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(pin.data())),
                     pin.size()) != CKR_OK)
      return false;
    Bytes modulus;
    bool found = false;
    for (const CK_OBJECT_HANDLE certificate : Find(CKO_CERTIFICATE)) {
      unsigned char value[8192];
      CK_ATTRIBUTE read{CKA_VALUE, value, sizeof value};
      if (!Check() || mFn->C_GetAttributeValue(mSession, certificate, &read, 1) != CKR_OK) continue;
      const unsigned char* cursor = value;
      kx::X509Ptr decoded(d2i_X509(nullptr, &cursor, static_cast<long>(read.ulValueLen)));
      if (!decoded || SerialHex(decoded.get()) != serialHex) continue;
      modulus = Modulus(decoded.get());
      found = true;
      break;
    }
    if (!found || !Check()) return false;
    found = false;
    for (const CK_OBJECT_HANDLE key : Find(CKO_PRIVATE_KEY)) {
      // Its length first, then its value.
      unsigned char value[1024];
      CK_ATTRIBUTE size{CKA_MODULUS, nullptr, 0};
      if (!Check() || mFn->C_GetAttributeValue(mSession, key, &size, 1) != CKR_OK || size.ulValueLen > sizeof value)
        continue;
      CK_ATTRIBUTE read{CKA_MODULUS, value, size.ulValueLen};
      if (mFn->C_GetAttributeValue(mSession, key, &read, 1) != CKR_OK) continue;
      if (Bytes(value, value + read.ulValueLen) == modulus) {
        mKey = key;
        found = true;
        break;
      }
    }
    return found && Check() && Sign(digestInfo);
  }

  bool Sign(const Bytes& digestInfo) {
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    CK_RV rv = mFn->C_SignInit(mSession, &mechanism, mKey);
    if (rv == CKR_OK)
      rv = mFn->C_Sign(mSession, const_cast<unsigned char*>(digestInfo.data()), digestInfo.size(), signature, &length);
    return rv == CKR_OK;
  }

 private:
  // The wrapper's check before each step.
  bool Check() {
    const CK_RV init = mFn->C_Initialize(nullptr);
    if (init != CKR_OK && init != CKR_CRYPTOKI_ALREADY_INITIALIZED) return false;
    CK_SLOT_ID slots[8];
    CK_ULONG count = 0;
    if (mFn->C_GetSlotList(CK_TRUE, nullptr, &count) != CKR_OK || count == 0 || count > 8) return false;
    if (mFn->C_GetSlotList(CK_TRUE, slots, &count) != CKR_OK) return false;
    CK_SESSION_INFO info{};
    return mFn->C_GetSessionInfo(mSession, &info) == CKR_OK;
  }
  // The objects of `objectClass` (the wrapper's search of at most 25), after the check.
  std::vector<CK_OBJECT_HANDLE> Find(CK_OBJECT_CLASS objectClass) {
    std::vector<CK_OBJECT_HANDLE> handles(25);
    CK_ULONG found = 0;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &objectClass, sizeof objectClass}};
    if (!Check() || mFn->C_FindObjectsInit(mSession, tmpl, 1) != CKR_OK) return {};
    mFn->C_FindObjects(mSession, handles.data(), static_cast<CK_ULONG>(handles.size()), &found);
    mFn->C_FindObjectsFinal(mSession);
    handles.resize(found);
    return handles;
  }
  static std::string SerialHex(X509* certificate) {
    kx::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    char* hex = serial ? BN_bn2hex(serial.get()) : nullptr;
    std::string text = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
    return text;
  }
  static Bytes Modulus(X509* certificate) {
    BIGNUM* n = nullptr;
    Bytes bytes;
    if (EVP_PKEY_get_bn_param(X509_get0_pubkey(certificate), "n", &n) == 1) {
      bytes.resize(static_cast<std::size_t>(BN_num_bytes(n)));
      BN_bn2bin(n, bytes.data());
    }
    BN_free(n);
    return bytes;
  }

  void* mLibrary = nullptr;  // stays loaded to the end of the process
  CK_FUNCTION_LIST_PTR mFn = nullptr;
  CK_SESSION_HANDLE mSession = 0;
  CK_OBJECT_HANDLE mKey = 0;
  Bytes mId;
};

struct Bed {
  std::filesystem::path resources = kx::test::SharedCertificateSet();
  kx::ServiceThread agent;
  kx::ScriptedDialogHost host;
  int port = 0;
  std::unique_ptr<HttpConnection> connection;
  DirectSigner direct;
  std::vector<std::string> texts;
  std::vector<Bytes> digestInfos;
  bool ready = false;

  Bed() {
    kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();
    const auto identity = kx::bench::AddBenchSigner("B1", "bench");
    for (int i = 0; i < kBatch; ++i) {
      texts.push_back("Text number " + std::to_string(i) + " of the batch, as a page would send it.");
      digestInfos.push_back(kx::test::Sha256DigestInfo(Bytes(texts.back().begin(), texts.back().end())));
    }
    // The PIN typed once into the login dialog and cached for the run.
    host.Then(kx::test::TypePin(token.UserPin()));
    kx::ServiceOptions options;
    options.settings.modules = {{"eToken", kx::test::kSoftHsmModule}};
    options.files = kx::CertificatePathsIn(resources);
    options.ports = kx::test::FreePorts(1);
    options.actions = kx::DefaultActionTable();
    options.dialogs = &host;
    port = agent.Start(options);
    connection = std::make_unique<HttpConnection>(port, (resources / "KestoRootCA.cer").string());
    ready = identity.certificate.size() > 0 && Post({{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}}) &&
            Post(SignRequest("Sign", 1)) && direct.Open(token.UserPin(), "B1");
  }

  // By common name, or (`bySerial`) by serial number.
  nlohmann::json SignRequest(const std::string& action, int count, bool bySerial = false) const {
    nlohmann::json request = {{"action", action},
                              {"data", std::vector<std::string>(texts.begin(), texts.begin() + count)},
                              {"PWDCache", true}};
    if (bySerial) {
      request["serialNo"] = kx::bench::kBenchSerial;
    } else {
      request["commonName"] = kBenchSigner;
    }
    return request;
  }
  // One request; true when it was answered with error code 0.
  bool Post(const nlohmann::json& request) {
    if (!connection->Send(kx::test::PostRequest(request.dump()))) return false;
    const auto response = connection->Read();
    if (!response || response->status != 200) return false;
    const auto envelope = nlohmann::json::parse(response->body, nullptr, false);
    return envelope.is_object() && envelope.value("error_code", "") == "0";
  }
};

Bed& TestBed() {
  static Bed bed;
  return bed;
}

double ProcessCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// `sameCalls`: one text by serial number, measured against the same-calls loop too.
double Median(std::vector<double> values) {
  std::nth_element(values.begin(), values.begin() + static_cast<long>(values.size() / 2), values.end());
  return values[values.size() / 2];
}

void Compare(benchmark::State& state, const std::string& action, int count, bool sameCalls = false) {
  Bed& bed = TestBed();
  if (!bed.ready) return state.SkipWithError("test bed not ready");
  const std::string request = kx::test::PostRequest(bed.SignRequest(action, count, sameCalls).dump());
  const std::string& pin = kx::test::SharedSoftHsmToken().UserPin();
  Clock::duration agentTime{};
  Clock::duration directTime{};
  Clock::duration sameCallsTime{};
  std::vector<double> paired;  // per iteration: direct time / agent time (both over `count` texts)
  std::vector<double> pairedSameCalls;
  double agentCpu = 0;
  double directCpu = 0;
  for (auto _ : state) {
    const double c0 = ProcessCpuSeconds();
    const auto t0 = Clock::now();
    if (!bed.connection->Send(request) || !bed.connection->Read()) state.SkipWithError("agent request failed");
    const auto t1 = Clock::now();
    const double c1 = ProcessCpuSeconds();
    if (!bed.direct.FindKey()) state.SkipWithError("key not found");
    const double c2 = ProcessCpuSeconds();
    const auto t2 = Clock::now();
    for (int i = 0; i < count; ++i) {
      if (!bed.direct.Sign(bed.digestInfos[static_cast<std::size_t>(i)]))
        state.SkipWithError("direct signature failed");
    }
    const auto t3 = Clock::now();
    const double c3 = ProcessCpuSeconds();
    if (sameCalls) {
      if (!bed.direct.SignLikeARequest(pin, kx::bench::kBenchSerial, bed.digestInfos[0]))
        state.SkipWithError("same-calls signature failed");
      const auto t4 = Clock::now();
      sameCallsTime += t4 - t3;
      pairedSameCalls.push_back(std::chrono::duration<double>(t4 - t3).count() /
                                std::chrono::duration<double>(t1 - t0).count());
    }
    agentCpu += c1 - c0;
    directCpu += c3 - c2;
    agentTime += t1 - t0;
    directTime += t3 - t2;
    paired.push_back(std::chrono::duration<double>(t3 - t2).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  const double texts = static_cast<double>(state.iterations()) * count;
  const double agentPerSecond = texts / std::chrono::duration<double>(agentTime).count();
  const double directPerSecond = texts / std::chrono::duration<double>(directTime).count();
  state.counters["agent_sig_per_s"] = agentPerSecond;
  state.counters["direct_sig_per_s"] = directPerSecond;
  state.counters["ratio"] = agentPerSecond / directPerSecond;
  // The machine may be shared: a burst of other load falls on a few iterations. The median of the
  // per-iteration ratios (agent and direct measured back to back) is the steadier figure.
  // CPU time of the whole process (agent threads, client and log sink; the direct loop alone)
  // depends much less on what else the machine runs than elapsed time does.
  if (agentCpu > 0) state.counters["cpu_ratio"] = directCpu / agentCpu;
  if (!paired.empty()) state.counters["ratio_median"] = Median(paired);
  if (sameCalls && sameCallsTime.count() > 0) {
    const double sameCallsPerSecond = texts / std::chrono::duration<double>(sameCallsTime).count();
    state.counters["same_calls_sig_per_s"] = sameCallsPerSecond;
    state.counters["same_calls_ratio"] = agentPerSecond / sameCallsPerSecond;
    state.counters["same_calls_ratio_median"] = Median(pairedSameCalls);
  }
}

void BM_SignBatch100(benchmark::State& state) { Compare(state, "Sign", kBatch); }
void BM_SignOneText(benchmark::State& state) { Compare(state, "Sign", 1, true); }
void BM_SignPkcs7OneText(benchmark::State& state) { Compare(state, "SignPKCS7", 1, true); }
void BM_SignPkcs7Batch100(benchmark::State& state) { Compare(state, "SignPKCS7", kBatch); }
BENCHMARK(BM_SignBatch100)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SignOneText)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SignPkcs7OneText)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SignPkcs7Batch100)->MinTime(3.0)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  const bool withSink = kx::bench::TakeLogSinkOption(argc, argv);
  int count = argc;
  std::unique_ptr<kx::bench::LogSink> sink;
  if (withSink) sink = std::make_unique<kx::bench::LogSink>();
  // The agent copies each log line to standard error; keep the terminal for the report.
  const int devnull = open("/dev/null", O_WRONLY);
  const int saved = dup(STDERR_FILENO);
  dup2(devnull, STDERR_FILENO);
  benchmark::Initialize(&count, argv);
  TestBed();
  dup2(saved, STDERR_FILENO);
  std::printf("log sink at /dev/log: %s\n", !withSink       ? "none (console fallback)"
                                            : sink->owned() ? "started by this run"
                                                            : "already present");
  std::fflush(stdout);
  dup2(devnull, STDERR_FILENO);
  benchmark::RunSpecifiedBenchmarks();
  dup2(saved, STDERR_FILENO);
  benchmark::Shutdown();
  return 0;
}
