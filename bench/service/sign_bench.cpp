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
// On a token as slow as a smart card (the fault module's latency mode, kCardLatency), one-text Sign
// by serial number with the cached PIN against the least such a request must do on that token
// (the PIN is cached and the token logged in, so no C_Login: C_SignInit + C_Sign):
//   BM_CardSignRsa         an RSA-2048 signer    `card_ratio` = least / agent time
//   BM_CardSignEc          an EC P-256 signer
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
#include "tests/support/FaultModule.h"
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
  // `module`: the PKCS#11 module to load (SoftHSM unless given); `mechanism`: how Sign signs.
  bool Open(const std::string& pin, const std::string& keyId, const char* module = kx::test::kSoftHsmModule,
            CK_MECHANISM_TYPE mechanism = CKM_RSA_PKCS) {
    mMechanism = mechanism;
    mLibrary = dlopen(module, RTLD_NOW);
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
  // PIN and the token still logged in, in the agent's order: one check of the session
  // (C_GetSessionInfo), the certificates the token lists under that CKA_SERIAL_NUMBER (one
  // search), the value of the one found (decoded and its serial number compared, as any caller
  // must), one read showing that the private key the last request found is still the certificate's
  // (class, key type, ID), and the signature: 8 calls, as the fault module's call log of the agent
  // shows.
  bool SignLikeARequest(const std::string& serialHex, const Bytes& digestInfo) {
    CK_SESSION_INFO info{};
    if (mFn->C_GetSessionInfo(mSession, &info) != CKR_OK) return false;
    Bytes serialDer = SerialDer(serialHex);
    CK_OBJECT_CLASS certificateClass = CKO_CERTIFICATE;
    CK_ATTRIBUTE tmpl[] = {{CKA_CLASS, &certificateClass, sizeof certificateClass},
                           {CKA_SERIAL_NUMBER, serialDer.data(), serialDer.size()}};
    CK_OBJECT_HANDLE handles[25];
    CK_ULONG found = 0;
    if (mFn->C_FindObjectsInit(mSession, tmpl, 2) != CKR_OK) return false;
    mFn->C_FindObjects(mSession, handles, 25, &found);
    mFn->C_FindObjectsFinal(mSession);
    if (found == 0) return false;
    unsigned char value[9068];
    unsigned char id[256];
    CK_ATTRIBUTE read[] = {{CKA_VALUE, value, sizeof value}, {CKA_ID, id, sizeof id}};
    if (mFn->C_GetAttributeValue(mSession, handles[0], read, 2) != CKR_OK) return false;
    const unsigned char* cursor = value;
    kx::X509Ptr decoded(d2i_X509(nullptr, &cursor, static_cast<long>(read[0].ulValueLen)));
    if (!decoded || SerialHex(decoded.get()) != serialHex) return false;
    CK_OBJECT_CLASS keyClass = 0;
    CK_KEY_TYPE keyType = 0;
    unsigned char keyId[257];
    CK_ATTRIBUTE check[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                            {CKA_KEY_TYPE, &keyType, sizeof keyType},
                            {CKA_ID, keyId, read[1].ulValueLen + 1}};
    if (mFn->C_GetAttributeValue(mSession, mKey, check, 3) != CKR_OK || keyClass != CKO_PRIVATE_KEY ||
        check[2].ulValueLen != read[1].ulValueLen || std::memcmp(keyId, id, read[1].ulValueLen) != 0)
      return false;
    return Sign(digestInfo);
  }

  // Logs the process out of the token (every session of it).
  void Logout() { mFn->C_Logout(mSession); }
  // `digestInfo`: what the mechanism signs (the DigestInfo for RSA, the digest for ECDSA).
  bool Sign(const Bytes& digestInfo) {
    CK_MECHANISM mechanism{mMechanism, nullptr, 0};
    unsigned char signature[512];
    CK_ULONG length = sizeof signature;
    CK_RV rv = mFn->C_SignInit(mSession, &mechanism, mKey);
    if (rv == CKR_OK)
      rv = mFn->C_Sign(mSession, const_cast<unsigned char*>(digestInfo.data()), digestInfo.size(), signature, &length);
    return rv == CKR_OK;
  }

 private:
  static std::string SerialHex(X509* certificate) {
    kx::BignumPtr serial(ASN1_INTEGER_to_BN(X509_get0_serialNumber(certificate), nullptr));
    char* hex = serial ? BN_bn2hex(serial.get()) : nullptr;
    std::string text = hex != nullptr ? hex : "";
    OPENSSL_free(hex);
    return text;
  }
  // The DER INTEGER of a serial number in hexadecimal.
  static Bytes SerialDer(const std::string& hex) {
    BIGNUM* number = nullptr;
    Bytes der;
    if (BN_hex2bn(&number, hex.c_str()) == 0) return der;
    kx::BignumPtr owned(number);
    ASN1_INTEGER* integer = BN_to_ASN1_INTEGER(number, nullptr);
    const int length = integer != nullptr ? i2d_ASN1_INTEGER(integer, nullptr) : 0;
    if (length > 0) {
      der.resize(static_cast<std::size_t>(length));
      unsigned char* cursor = der.data();
      i2d_ASN1_INTEGER(integer, &cursor);
    }
    ASN1_INTEGER_free(integer);
    return der;
  }

  void* mLibrary = nullptr;  // stays loaded to the end of the process
  CK_FUNCTION_LIST_PTR mFn = nullptr;
  CK_SESSION_HANDLE mSession = 0;
  CK_OBJECT_HANDLE mKey = 0;
  CK_MECHANISM_TYPE mMechanism = CKM_RSA_PKCS;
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
      if (!bed.direct.SignLikeARequest(kx::bench::kBenchSerial, bed.digestInfos[0]))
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

// ---- a token as slow as a smart card ---------------------------------------------------------------

// What each call takes on a smart card, in milliseconds: the figures of the fault module's latency
// mode (tests/support/FaultModule.h), in this one table.
struct CallTime {
  const char* call;
  int milliseconds;
};
constexpr CallTime kCardLatency[] = {
    {"C_Login", 40},
    {"C_Sign.RSA", 150},  // RSA-2048
    {"C_Sign.EC", 60},    // P-256
    {"C_FindObjects", 5},
    {"CKA_VALUE.100B", 1},  // a read of CKA_VALUE, per 100 bytes
    {"*", 1},               // every other call
};

std::string LatencySetting() {
  std::string setting;
  for (const CallTime& entry : kCardLatency)
    setting += (setting.empty() ? "" : ",") + std::string(entry.call) + "=" + std::to_string(entry.milliseconds);
  return setting;
}

// Made before any agent thread runs: the fault module's settings are files it reads at each call.
kx::test::FaultSession& CardFaults() {
  static kx::test::FaultSession fault;
  return fault;
}

constexpr const char* kCardEcSigner = "Bench EC Signer";
constexpr const char* kCardEcSerial = "B0B2";

// An agent of its own on the fault module (forwarding to the same SoftHSM token), made when the
// first card benchmark runs (after the others), and the direct loops on that module.
struct CardBed {
  std::filesystem::path resources = kx::test::SharedCertificateSet();
  kx::ServiceThread agent;
  kx::ScriptedDialogHost host;
  std::unique_ptr<HttpConnection> connection;
  DirectSigner rsa;
  DirectSigner ec;
  Bytes rsaInput;  // what the direct loops sign for the text: the DigestInfo, the digest
  Bytes ecInput;
  std::string failure;  // empty when the bed is ready
  const std::string text = "One text, as a page would send it.";

  CardBed() {
    kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();
    kx::EvpPkeyPtr key(EVP_EC_gen("P-256"));
    const auto ecPair = token.ImportKeyPair(key.get(), "B2", "bench EC");
    const Bytes ecCertificate = token.AddCertificate(ecPair, {kCardEcSigner, kCardEcSerial});
    const Bytes bytes(text.begin(), text.end());
    rsaInput = kx::test::Sha256DigestInfo(bytes);
    ecInput = kx::test::Sha256(bytes);
    CardFaults().SetLatency(LatencySetting());
    host.Then(kx::test::TypePin(token.UserPin()));
    kx::ServiceOptions options;
    options.settings.modules = {{"eToken", kx::test::FaultModulePath()}};
    options.files = kx::CertificatePathsIn(resources);
    options.ports = kx::test::FreePorts(1);
    options.actions = kx::DefaultActionTable();
    options.dialogs = &host;
    const int port = agent.Start(options);
    connection = std::make_unique<HttpConnection>(port, (resources / "KestoRootCA.cer").string());
    if (ecCertificate.empty()) {
      failure = "no EC signer on the token";
    } else if (!Post({{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}})) {
      failure = "LoadLib failed: " + answer;
    } else if (!rsa.Open(token.UserPin(), "B1", kx::test::FaultModulePath()) ||
               !ec.Open(token.UserPin(), "B2", kx::test::FaultModulePath(), CKM_ECDSA)) {
      failure = "the direct loops could not open the token";
    } else if (rsa.Logout(), !Post(Request(kx::bench::kBenchSerial)) || !Post(Request(kCardEcSerial))) {
      // The login is the process's: logged out, the agent's first request logs in through its
      // dialog (a token that is already logged in takes no PIN, which is then not cached).
      failure = "the first signatures failed: " + answer;
      for (const auto& shown : host.shown) failure += " shown " + shown;
      for (const auto& notice : host.notices) failure += " notice " + notice;
    } else if (!rsa.FindKey() || !ec.FindKey()) {
      failure = "the direct loops found no key";
    }
  }
  // One text by serial number, the PIN cached after the first request.
  nlohmann::json Request(const std::string& serial) const {
    return {{"action", "Sign"}, {"data", {text}}, {"serialNo", serial}, {"PWDCache", true}};
  }
  // One request; true when it was answered with error code 0 (else `failure` has the answer).
  bool Post(const nlohmann::json& request) {
    if (!connection->Send(kx::test::PostRequest(request.dump()))) return false;
    const auto response = connection->Read();
    if (!response || response->status != 200) return false;
    const auto envelope = nlohmann::json::parse(response->body, nullptr, false);
    if (envelope.is_object() && envelope.value("error_code", "") == "0") return true;
    answer += response->body;
    return false;
  }
  std::string answer;
};

CardBed& TheCardBed() {
  static CardBed bed;
  return bed;
}

void CompareOnCard(benchmark::State& state, bool ecSigner) {
  CardBed& bed = TheCardBed();
  if (!bed.failure.empty()) return state.SkipWithError(("card test bed not ready: " + bed.failure).c_str());
  DirectSigner& direct = ecSigner ? bed.ec : bed.rsa;
  const Bytes& input = ecSigner ? bed.ecInput : bed.rsaInput;
  const std::string request =
      kx::test::PostRequest(bed.Request(ecSigner ? kCardEcSerial : kx::bench::kBenchSerial).dump());
  Clock::duration agentTime{};
  Clock::duration leastTime{};
  std::vector<double> paired;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (!bed.connection->Send(request) || !bed.connection->Read()) state.SkipWithError("agent request failed");
    const auto t1 = Clock::now();
    if (!direct.Sign(input)) state.SkipWithError("direct signature failed");
    const auto t2 = Clock::now();
    agentTime += t1 - t0;
    leastTime += t2 - t1;
    paired.push_back(std::chrono::duration<double>(t2 - t1).count() / std::chrono::duration<double>(t1 - t0).count());
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["agent_ms"] = 1e3 * std::chrono::duration<double>(agentTime).count() / iterations;
  state.counters["least_ms"] = 1e3 * std::chrono::duration<double>(leastTime).count() / iterations;
  state.counters["card_ratio"] =
      std::chrono::duration<double>(leastTime).count() / std::chrono::duration<double>(agentTime).count();
  if (!paired.empty()) state.counters["card_ratio_median"] = Median(paired);
}

void BM_SignBatch100(benchmark::State& state) { Compare(state, "Sign", kBatch); }
void BM_SignOneText(benchmark::State& state) { Compare(state, "Sign", 1, true); }
void BM_SignPkcs7OneText(benchmark::State& state) { Compare(state, "SignPKCS7", 1, true); }
void BM_SignPkcs7Batch100(benchmark::State& state) { Compare(state, "SignPKCS7", kBatch); }
BENCHMARK(BM_SignBatch100)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_SignOneText)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SignPkcs7OneText)->MinTime(2.0)->UseRealTime();
BENCHMARK(BM_SignPkcs7Batch100)->MinTime(3.0)->UseRealTime();
void BM_CardSignRsa(benchmark::State& state) { CompareOnCard(state, false); }
void BM_CardSignEc(benchmark::State& state) { CompareOnCard(state, true); }
BENCHMARK(BM_CardSignRsa)->MinTime(3.0)->UseRealTime();
BENCHMARK(BM_CardSignEc)->MinTime(3.0)->UseRealTime();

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
  CardFaults();  // before any agent thread: it names the folder of the fault module's settings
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
