// Soak of the agent with a failing token: the real agent binary (headless) serves a SoftHSM token
// through the fault module, which answers random PKCS#11 errors from random calls; several clients
// send random mixes of every registered action, with valid, invalid and wrongly typed parameters,
// some pipelined on one connection, some over TLS. The agent's resident memory and open file
// descriptors are sampled from /proc while they run.
//
// Passes when: the agent never ends on its own; every request gets an answer (a status, and a JSON
// envelope with "action" and "error_code" for 200; a pipelined POST may get 503, after which the
// rest of that pipeline is sent again on a new connection); memory and descriptors of the last
// window are within the tolerance of the first window; with the faults switched off afterwards,
// LoadLib, CheckPassword and selectCertificateByCN work in the same process; SIGTERM ends the agent
// within a second.
//
//   kx_soak [--seconds N] [--clients N] [--rate R] [--seed S] [--sample-ms N] [--log-sink]
//           [--agent-log FILE]
// Defaults: 600 s, 4 clients, fault rate 0.05 per module call, seed 1, a sample every 2 s. The
// windows compared are the first and last minute (a quarter of the run when it is shorter than
// four minutes). --log-sink binds a datagram sink at /dev/log for the run when no logger listens
// (see bench/LogSink.h); --agent-log keeps the agent's standard error.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "actions/ActionTable.h"
#include "bench/LogSink.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/FaultModule.h"
#include "tests/support/HttpClient.h"
#include "tests/support/SoftHsmToken.h"

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// One PIN runs through the whole program: it creates the token, is sent as the password, and is
// both the old and the new PIN of a valid SetPassword. A PIN change that succeeds therefore leaves
// the token usable for the other clients and for the checks after the run.
constexpr const char* kPin = "246810";
constexpr const char* kSignerName = "Soak Signer";  // one certificate on the token has this name
// Compared as plain text with the "SerialNumber" the agent returns at the end, so it must stay in
// the exact form of that answer, capital letters included.
constexpr const char* kSignerSerial = "5A01";
constexpr const char* kOtherName = "Soak Other";
constexpr const char* kReferer = "http://localhost/";

struct Options {
  int seconds = 600;
  int clients = 4;
  double rate = 0.05;
  // Used twice: the fault module gets it as it is, and the generator of each client is seeded from
  // it.
  unsigned long long seed = 1;
  int sampleMs = 2000;
  bool logSink = false;
  std::string agentLog = "/dev/null";
};

// Returns false for an unknown option and for a value option that ends the command line, since
// without a value none of the branches match. The seed is read with base 0, so 0x10 is 16 and 010
// is 8.
bool ParseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--seconds" && hasValue) {
      options.seconds = std::atoi(argv[++i]);
    } else if (arg == "--clients" && hasValue) {
      options.clients = std::atoi(argv[++i]);
    } else if (arg == "--rate" && hasValue) {
      options.rate = std::atof(argv[++i]);
    } else if (arg == "--seed" && hasValue) {
      options.seed = std::strtoull(argv[++i], nullptr, 0);
    } else if (arg == "--sample-ms" && hasValue) {
      options.sampleMs = std::atoi(argv[++i]);
    } else if (arg == "--agent-log" && hasValue) {
      options.agentLog = argv[++i];
    } else if (arg == "--log-sink") {
      options.logSink = true;
    } else {
      std::fprintf(stderr, "kx_soak: unknown or incomplete option %s\n", arg.c_str());
      return false;
    }
  }
  // atoi gives 0 for text that is not a number, so "--seconds abc" is refused here too. A sample
  // interval of 0 would make the sampler spin without a pause.
  return options.seconds > 0 && options.clients > 0 && options.sampleMs > 0;
}

// ---- What the clients send ------------------------------------------------------------------------

class RequestMaker {
 public:
  // Each client thread owns one maker, because the generator has no lock. One seed repeats the
  // same draws, but the client loop takes one more draw while it holds a reusable connection, so
  // timing can shift which request a draw ends up in.
  RequestMaker(std::uint64_t seed, std::vector<std::string> actions, std::string certificateBase64,
               std::string bundlePem)
      : mRandom(seed),
        mActions(std::move(actions)),
        mCertificate(std::move(certificateBase64)),
        mBundle(std::move(bundlePem)) {}

  // One request body (and whether it carries the Referer of an allowed page).
  std::string Body(bool& allowedReferer) {
    allowedReferer = Chance(0.95);
    // Of 100 values, 0 and 1 give broken JSON, 2 and 3 an unknown action, 4 an array in place of
    // an object; the other 95 go on to a registered action.
    const int shape = Pick(100);
    if (shape < 2) return R"({"action":"GetAPIVersion","data":)";  // cut short
    if (shape < 4) return R"({"action":"NoSuchAction","data":{}})";
    if (shape < 5) return R"(["GetAPIVersion"])";
    // The action list must not be empty: Pick(0) would ask for a number between 0 and -1, which
    // the distribution does not allow.
    std::string action = mActions[static_cast<std::size_t>(Pick(static_cast<int>(mActions.size())))];
    // A tenth of the names get a random case letter by letter, "LoadLib" becoming for instance
    // "lOAdLIb". The name lookups below therefore ignore case, or such a request would lose its
    // parameters.
    if (Chance(0.1)) {
      for (char& c : action) c = static_cast<char>(Chance(0.5) ? std::toupper(c) : std::tolower(c));
    }
    Json request = {{"action", action}};
    const int kind = Pick(10);  // 0-5 valid, 6-7 invalid values, 8-9 wrong types
    // The two signing actions carry their options beside "action" at the top level; their "data"
    // is the list of texts to sign. The other actions have their parameters inside "data".
    if (EqualsAny(action, {"Sign", "SignPKCS7"})) {
      Json options = kind < 6 ? ValidData(action) : kind < 8 ? InvalidData() : WrongType();
      // WrongType may return a number, a text or a list, which has no members to copy to the top
      // level; such a value goes under "data" instead. None of the generated objects has an
      // "action" member, so the copy cannot replace the action name.
      if (options.is_object()) {
        for (auto& [key, value] : options.items()) request[key] = value;
      } else {
        request["data"] = options;
      }
    } else if (Pick(20) == 0) {
      // no "data" at all
    } else {
      request["data"] = kind < 6 ? ValidData(action) : kind < 8 ? InvalidData() : WrongType();
    }
    // dump() throws on text that is not valid UTF-8, so sample texts added to the functions below
    // must be UTF-8.
    return request.dump();
  }

  // Gives 0 to n - 1; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(mRandom); }
  bool Chance(double p) { return std::bernoulli_distribution(p)(mRandom); }

 private:
  // Compares without regard to case. The lengths are compared first because std::equal reads as
  // many characters of the name as the action has, and would run past the end of a shorter name.
  static bool EqualsAny(const std::string& a, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (a.size() == std::strlen(name) &&
          std::equal(a.begin(), a.end(), name, [](char x, char y) { return std::tolower(x) == std::tolower(y); }))
        return true;
    }
    return false;
  }

  // Draws 0 to 5 return something that is not an object; the last two return objects whose members
  // have the wrong type. Those objects mix the parameter names of several actions, so that one
  // object can hit whichever action was drawn.
  Json WrongType() {
    switch (Pick(8)) {
      case 0:
        return 7;
      case 1:
        return true;
      case 2:
        return nullptr;
      case 3:
        return Json::array({1, "x", nullptr});
      case 4:
        return "text";
      case 5:
        return 1e300;
      // The inner braces of "key" are read as a name and value pair, so the member becomes the
      // object {"a":1} where a text is expected.
      case 6:
        return Json{{"commonName", 5},   {"model", Json::array()}, {"password", 12},     {"key", {{"a", 1}}},
                    {"language", false}, {"serialNumber", 3.5},    {"keyLength", "many"}};
      default:
        return Json{{"certificate", Json::object()}, {"user_pin", 1}, {"source_data", Json::array()}};
    }
  }

  // Parameters for the action, matched without case because Body may have changed it. An action
  // that has no branch here gets an empty object, and so does a newly registered one until a
  // branch is added.
  Json ValidData(const std::string& a) {
    // "eToken" is the one model that main maps to the fault module in the agent's configuration.
    if (EqualsAny(a, {"LoadLib"})) return {{"model", "eToken"}};
    if (EqualsAny(a, {"SetLanguage"})) return {{"language", std::vector<const char*>{"en", "zh-tw", "zh-cn"}[Pick(3)]}};
    // One request in five leaves the password out, which exercises the path without a PIN.
    if (EqualsAny(a, {"CheckPassword"})) return Chance(0.8) ? Json{{"password", kPin}} : Json::object();
    if (EqualsAny(a, {"SetPassword"})) return {{"old_password", kPin}, {"new_password", kPin}};
    if (EqualsAny(a, {"setCardSN"})) return {{"serial_number", "SOAK" + std::to_string(Pick(1000))}};
    if (EqualsAny(a, {"makeCard"})) return {{"user_id", "A123456789"}, {"organization_id", "ORG42"}};
    // The bundle holds the certificate of a key that is not on the token, so these actions bring
    // in a certificate without its private key.
    if (EqualsAny(a, {"LoadCertB64", "installCert"})) return {{"certificate", mBundle}};
    if (EqualsAny(a, {"Sign", "SignPKCS7"})) {
      Json options = {{"data", Json::array({"soak text", "第二"})}};
      options[Chance(0.5) ? "serialNo" : "commonName"] = Chance(0.5) ? kSignerSerial : kSignerName;
      if (options.contains("commonName")) options["commonName"] = kSignerName;
      options["PWDCache"] = Chance(0.5);
      options["enableGRD"] = Chance(0.2);
      return options;
    }
    if (EqualsAny(a, {"EncryptPin"}))
      return {{"user_id", "A123456789"}, {"user_pin", kPin}, {"certificate", mCertificate}};
    if (EqualsAny(a, {"EncryptPinByPubkey"}))
      return {
          {"user_id", "A123456789"}, {"user_pin", kPin}, {"publicKey", std::string(256, 'C')}, {"exponents", "010001"}};
    if (EqualsAny(a, {"ExchangeKey"})) return {{"certificate", mCertificate}};
    if (EqualsAny(a, {"Encrypt"}))
      return {{"key", Chance(0.5) ? "session" : "0123456789ABCDEF"}, {"source_data", "soak"}};
    if (EqualsAny(a, {"Decrypt"}))
      return {{"key", Chance(0.5) ? "session" : "0123456789ABCDEF"},
              {"source_data", "00112233445566778899AABBCCDDEEFF"}};
    if (EqualsAny(a, {"selectCertificateBySerialNum"})) return {{"serialNumber", kSignerSerial}};
    if (EqualsAny(a, {"selectCertificateByCN"}))
      return {{"commonName", Chance(0.7) ? kSignerName : kOtherName}, {"certValid", Chance(0.5)}};
    // Small keys: each request generates a key pair on the token.
    if (EqualsAny(a, {"createPKCS10"})) return {{"commonName", "Soak Request"}, {"keyLength", 1024}};
    // Both certificates that main puts on the token have "Soak" in their name.
    if (EqualsAny(a, {"GetMatchedCN"}))
      return {{"SearchCN", "Soak"}, {"CheckPrivateKey", Chance(0.5)}, {"CheckCertExpired", true}};
    if (EqualsAny(a, {"GetDiffCertByCN"})) return {{"model", "eToken"}, {"pswd", kPin}};
    return Json::object();
  }

  // Mostly values of the right type that make no sense, again with the names of several actions in
  // one object. The empty object of the first case stands for missing parameters.
  Json InvalidData() {
    switch (Pick(6)) {
      case 0:
        return Json::object();
      case 1:
        return {{"model", "NoSuchModel"}, {"language", "xx"}, {"password", ""}, {"commonName", ""}};
      case 2:
        return {{"serialNumber", "ZZ"},
                {"certificate", "not base64 at all"},
                {"key", "0123"},
                {"source_data", "XYZ"},
                {"keyLength", -5}};
      // Oversized values: a common name of 300 characters, where X.509 allows 64, and a key length
      // of 1 << 20 = 1048576.
      case 3:
        return {{"commonName", std::string(300, 'N')}, {"keyLength", 1 << 20}, {"user_id", std::string(40, 'U')},
                {"user_pin", std::string(200, '1')},   {"publicKey", "00"},    {"exponents", "0"}};
      case 4:
        return {{"data", Json::array()}, {"serialNo", 12}, {"commonName", kSignerName}};
      // "0000" is not the token's PIN, and the certificate text has the PKCS#7 frame but no usable
      // content.
      default:
        return {{"password", "0000"},
                {"old_password", "0000"},
                {"new_password", "12"},
                {"certificate", "-----BEGIN PKCS7-----\nAAAA\n-----END PKCS7-----\n"}};
    }
  }

  std::mt19937_64 mRandom;
  std::vector<std::string> mActions;
  std::string mCertificate;
  std::string mBundle;
};

// ---- Tallies --------------------------------------------------------------------------------------

struct Tally {
  // Guards the other members while the clients run. The report reads them without it, which is
  // possible only because all the clients have been joined by then.
  std::mutex mutex;
  // Raised before the requests go out, so one that cannot be sent still counts and leaves
  // "answered" behind. Requests repeated after a 503 are not added again; the final check needs
  // both numbers to be equal.
  long sent = 0;
  long answered = 0;
  long resent = 0;  // sent again after a 503 closed their pipeline
  long pipelines = 0;
  long tls = 0;
  std::map<int, long> byStatus;
  std::map<std::string, long> byCode;  // "error_code" of the 200 envelopes
  std::vector<std::string> failures;   // the first few, for the report
  std::vector<std::string> slow;       // answers that took more than 2 s (the first few)
  // Measured from the moment a whole pipeline was sent, so a later answer of a pipeline includes
  // the wait for the earlier ones.
  double slowest = 0;

  // Takes the mutex itself, which is not recursive: a caller that already holds it would deadlock.
  // Only ten texts are kept, which is enough because a single one fails the run.
  void Fail(const std::string& what) {
    std::lock_guard<std::mutex> lock(mutex);
    if (failures.size() < 10) failures.push_back(what);
  }
};

// The body of a request made by PostRequest.
std::string Body(const std::string& request) {
  // The first blank line ends the header, and 4 is its length in characters. Text without a blank
  // line is returned whole, so the report still shows something.
  const std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? request : request.substr(end + 4);
}

// Checks one answer: a status, and for 200 a JSON envelope.
bool Acceptable(const kx::test::HttpResponse& response, bool pipelined, std::string& why, std::string& code) {
  if (response.status == 503 && pipelined) return true;
  // Interim 1xx answers are refused as well; only a final status counts as an answer.
  if (response.status < 200 || response.status > 599) {
    why = "status " + std::to_string(response.status);
    return false;
  }
  // Any other final status passes without a look at the body. The code stays empty, and the caller
  // then leaves the error code tally alone.
  if (response.status != 200) return true;
  // With the last argument false, broken JSON gives a discarded value and no exception. That value
  // is not an object, so it ends in the failure below; an exception would leave the client thread
  // and end the whole program.
  const Json body = Json::parse(response.body, nullptr, false);
  if (!body.is_object() || !body.contains("action") || !body.contains("error_code") ||
      !body["error_code"].is_string()) {
    // An empty 200 answers a request that is not a POST; every request here is one.
    why = "200 without an envelope: " + response.body.substr(0, 200);
    return false;
  }
  code = body["error_code"].get<std::string>();
  return true;
}

// ---- The agent as a process --------------------------------------------------------------------------

struct Sample {
  // Counted from the start of the run. The two readings beside it are -1 when /proc could not be
  // read.
  double seconds;
  long rssKb;
  long fds;
};

// Reads the kB figure from a line such as "VmRSS:   5120 kB": atol starts after the 6 characters
// of the label, skips the blanks and stops before the unit. An ended process that has not been
// waited for has no such line, which gives -1.
long ResidentKb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

// Each entry of the folder is one open descriptor; "." and ".." are left out by their first
// character. Returns -1 when the folder cannot be opened, for instance because the process has
// gone.
long OpenFds(pid_t pid) {
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (dir == nullptr) return -1;
  long count = 0;
  while (const dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

// Files in the token's object store: SoftHSM keeps every object of the token in memory, so the key
// pairs and data objects the run creates (createPKCS10, makeCard, ...) grow the agent's memory
// with the token's content.
long TokenFiles(const std::filesystem::path& folder) {
  // The error_code overloads keep a folder that changes or cannot be read from throwing. A failed
  // walk gives -1, which the report can tell from an empty store.
  std::error_code error;
  long count = 0;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    if (it->is_regular_file(error)) ++count;
  }
  return error ? -1 : count;
}

// For the requests main makes itself, before and after the run. They are not part of the tally, so
// they do not disturb the comparison of sent and answered.
std::optional<kx::test::HttpResponse> Post(int port, const Json& request) {
  return kx::test::Exchange(port, kx::test::PostRequest(request.dump(), kReferer));
}

// Post, sent again while the agent answers busy (503: an action of a connection a client closed
// may still be running when the clients end), as a page does after Retry-After; up to 10 s.
std::optional<kx::test::HttpResponse> PostWhenFree(int port, const Json& request) {
  std::optional<kx::test::HttpResponse> response;
  for (int attempt = 0; attempt < 50; ++attempt) {
    response = Post(port, request);
    if (!response || response->status != 503) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return response;
}

// Turns every outcome into one text, so that callers need only compare with "0" for success. "?"
// means a JSON object without an "error_code".
std::string CodeOf(const std::optional<kx::test::HttpResponse>& response) {
  if (!response) return "no answer";
  if (response->status != 200) return "status " + std::to_string(response->status);
  const Json body = Json::parse(response->body, nullptr, false);
  return body.is_object() ? body.value("error_code", std::string("?")) : "not JSON";
}

struct Window {
  // The extremes mean nothing while "samples" is 0; the verdict checks that count before it uses
  // them.
  long rssMax = 0, rssMin = 0, fdMax = 0, fdMin = 0;
  int samples = 0;
};

// Takes the samples with from <= seconds < to. The first one sets both extremes, otherwise the
// initial zeros would remain as the minimum.
Window WindowOf(const std::vector<Sample>& samples, double from, double to) {
  Window w;
  for (const Sample& s : samples) {
    if (s.seconds < from || s.seconds >= to) continue;
    if (w.samples++ == 0) {
      w.rssMax = w.rssMin = s.rssKb;
      w.fdMax = w.fdMin = s.fds;
    }
    w.rssMax = std::max(w.rssMax, s.rssKb);
    w.rssMin = std::min(w.rssMin, s.rssKb);
    w.fdMax = std::max(w.fdMax, s.fds);
    w.fdMin = std::min(w.fdMin, s.fds);
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!ParseOptions(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: kx_soak [--seconds N] [--clients N] [--rate R] [--seed S] [--sample-ms N] "
                 "[--log-sink] [--agent-log FILE]\n");
    return 2;
  }
  std::optional<kx::bench::LogSink> sink;
  if (options.logSink) sink.emplace();

  // The token: a signer (key pair and certificate) and a certificate of another name. The agent
  // inherits SOFTHSM2_CONF from this process.
  kx::test::SoftHsmToken token("Soak", kPin, "13579135");
  const auto signer = token.AddIdentity("01", "Soak", kx::test::CertificateProfile(kSignerName, kSignerSerial));
  const auto other = token.AddIdentity("02", "Other", kx::test::CertificateProfile(kOtherName, "5A02"));
  if (signer.certificate.empty() || other.certificate.empty()) {
    std::fprintf(stderr, "kx_soak: the SoftHSM token could not be filled\n");
    return 1;
  }
  // A certificate for a key that is not on the token (Base64 DER), and a PKCS#7 bundle of it.
  kx::test::EvpPkeyPtr stranger(EVP_RSA_gen(2048));
  const kx::test::Bytes strangerDer =
      token.Ca().Issue(stranger.get(), kx::test::CertificateProfile("Soak Stranger", "5A03"));
  std::string certificateBase64(4 * ((strangerDer.size() + 2) / 3) + 1, '\0');
  certificateBase64.resize(
      static_cast<std::size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(certificateBase64.data()),
                                               strangerDer.data(), static_cast<int>(strangerDer.size()))));

  kx::test::TempDir work("kx-soak-");
  const auto resources = work.path() / "resources";
  std::filesystem::create_directories(resources);
  if (!kx::test::WriteCertificateSet(resources, "m7kq4vzt")) {
    std::fprintf(stderr, "kx_soak: the certificate set could not be made\n");
    return 1;
  }
  std::string bundle;
  {
    const auto der = work.path() / "stranger.der";
    std::ofstream(der, std::ios::binary)
        .write(reinterpret_cast<const char*>(strangerDer.data()), static_cast<std::streamsize>(strangerDer.size()));
    const auto log = work.path() / "openssl.log";
    kx::test::RunProgram(
        {"openssl", "x509", "-inform", "DER", "-in", der.string(), "-out", (work.path() / "s.pem").string()}, log);
    kx::test::RunProgram({"openssl", "crl2pkcs7", "-nocrl", "-certfile", (work.path() / "s.pem").string(), "-out",
                          (work.path() / "s.p7b").string()},
                         log);
    std::ifstream in(work.path() / "s.p7b");
    bundle.assign(std::istreambuf_iterator<char>(in), {});
  }
  std::ofstream(resources / "KestoXHRService.json") << Json{{"modules", {{"eToken", KX_FAULT_MODULE}}}}.dump();
  for (const char* sub : {"home", "config", "runtime", "data"}) {
    std::filesystem::create_directories(work.path() / sub);
    std::filesystem::permissions(work.path() / sub, std::filesystem::perms::owner_all);
  }
  const auto faultSwitch = work.path() / "faults-on";
  std::ofstream(faultSwitch).flush();

  const int port = kx::test::FreePorts(1).front();
  const pid_t agent = fork();
  if (agent == 0) {
    setenv("HOME", (work.path() / "home").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (work.path() / "config").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (work.path() / "runtime").c_str(), 1);
    setenv("XDG_DATA_HOME", (work.path() / "data").c_str(), 1);
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    std::ostringstream control;
    control << options.rate << ',' << options.seed << ',' << faultSwitch.string();
    setenv(kx::test::kFaultRandomVar, control.str().c_str(), 1);
    const int log = open(options.agentLog.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (log >= 0) {
      dup2(log, STDOUT_FILENO);
      dup2(log, STDERR_FILENO);
    }
    const std::string ports = std::to_string(port);
    execl(KX_AGENT_PATH, KX_AGENT_PATH, "--headless", "--no-trust", "--resources", resources.c_str(), "--ports",
          ports.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  bool up = false;
  for (int i = 0; i < 200 && !up; ++i) {
    std::this_thread::sleep_for(50ms);
    up = CodeOf(Post(port, {{"action", "GetAPIVersion"}})) == "0";
  }
  if (!up) {
    std::fprintf(stderr, "kx_soak: the agent does not answer on port %d\n", port);
    kill(agent, SIGKILL);
    waitpid(agent, nullptr, 0);
    return 1;
  }

  std::vector<std::string> actions;
  for (const kx::ActionEntry& entry : kx::DefaultActionTable()) actions.emplace_back(entry.name);
  const std::string caFile = (resources / "KestoRootCA.cer").string();

  // ---- The run ----
  const long tokenFilesAtStart = TokenFiles(token.Folder() / "tokens");
  Tally tally;
  std::vector<Sample> samples;
  std::atomic<bool> agentEnded{false};
  int agentStatus = 0;
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(options.seconds);
  const auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };

  std::thread sampler([&] {
    while (Clock::now() < deadline) {
      int status = 0;
      if (waitpid(agent, &status, WNOHANG) == agent) {
        agentStatus = status;
        agentEnded = true;
        return;
      }
      samples.push_back({elapsed(), ResidentKb(agent), OpenFds(agent)});
      std::this_thread::sleep_for(std::chrono::milliseconds(options.sampleMs));
    }
  });

  std::vector<std::thread> clients;
  for (int c = 0; c < options.clients; ++c) {
    clients.emplace_back([&, c] {
      RequestMaker maker(options.seed * 1000 + static_cast<unsigned>(c), actions, certificateBase64, bundle);
      std::unique_ptr<kx::test::HttpConnection> kept;
      std::string lastStatus;  // the previous single request's answer, for the report
      auto lastAnswered = Clock::now();
      bool closing = false;  // the agent announced it closes the kept connection
      while (Clock::now() < deadline && !agentEnded) {
        const bool pipeline = maker.Chance(0.1);
        const bool useTls = maker.Chance(0.15);
        const int count = pipeline ? 2 + maker.Pick(2) : 1;
        std::vector<std::string> requests;
        for (int i = 0; i < count; ++i) {
          bool allowed = true;
          const std::string body = maker.Body(allowed);
          requests.push_back(
              kx::test::PostRequest(body, allowed ? kReferer : (maker.Chance(0.5) ? "" : "https://evil.example/")));
        }
        // A single request mostly reuses the client's keep-alive connection.
        std::unique_ptr<kx::test::HttpConnection> fresh;
        kx::test::HttpConnection* connection = nullptr;
        // The agent closes a connection idle for 5 s: one idle for 4 s is not used again (a
        // request sent as it closes would be lost on the way, not by the agent).
        if (kept && Clock::now() - lastAnswered > 4s) kept.reset();
        if (!pipeline && !useTls && kept && maker.Chance(0.8)) {
          connection = kept.get();
        } else {
          fresh = std::make_unique<kx::test::HttpConnection>(port, useTls ? caFile : std::string());
          connection = fresh.get();
        }
        std::string joined;
        for (const auto& r : requests) joined += r;
        {
          std::lock_guard<std::mutex> lock(tally.mutex);
          tally.sent += count;
          tally.pipelines += pipeline ? 1 : 0;
          tally.tls += useTls ? count : 0;
        }
        const bool reused = connection == kept.get();
        bool sentOk = connection->connected() && connection->Send(joined);
        if (!sentOk && connection == kept.get()) {
          // The kept connection was closed by the agent meanwhile (idle time-out): a new one.
          kept = std::make_unique<kx::test::HttpConnection>(port);
          connection = kept.get();
          sentOk = connection->connected() && connection->Send(joined);
        }
        if (!sentOk) {
          tally.Fail("could not send: " + Body(requests.front()).substr(0, 200));
          continue;
        }
        const auto sentAt = Clock::now();
        for (int i = 0; i < count; ++i) {
          auto response = connection->Read();
          const double took = std::chrono::duration<double>(Clock::now() - sentAt).count();
          {
            std::lock_guard<std::mutex> lock(tally.mutex);
            tally.slowest = std::max(tally.slowest, took);
            if (took > 2.0 && tally.slow.size() < 10) {
              tally.slow.push_back(std::to_string(took) + " s at " + std::to_string(elapsed()) +
                                   " s: " + Body(requests[static_cast<std::size_t>(i)]).substr(0, 160));
            }
          }
          if (response && response->status == 503 && pipeline && i + 1 < count) {
            // The pipeline was refused from here on and the connection closed: the rest again,
            // one by one on new connections.
            std::lock_guard<std::mutex> lock(tally.mutex);
            ++tally.byStatus[503];
            ++tally.answered;
          } else if (response) {
            std::string why, code;
            if (!Acceptable(*response, pipeline, why, code))
              tally.Fail(why + " for " + Body(requests[static_cast<std::size_t>(i)]).substr(0, 200));
            if (!pipeline) {
              lastStatus = std::to_string(response->status) + (reused ? " on it" : " as its first");
              closing = response->headers.count("connection") && response->headers["connection"] == "close";
            }
            std::lock_guard<std::mutex> lock(tally.mutex);
            ++tally.byStatus[response->status];
            if (!code.empty()) ++tally.byCode[code];
            ++tally.answered;
            continue;
          } else {
            std::string what = "at " + std::to_string(elapsed()) + " s: no answer";
            what += took > 9.5 ? " within 10 s" : " (closed after " + std::to_string(took) + " s)";
            if (pipeline) what += " (pipelined)";
            if (useTls) what += " (TLS)";
            if (reused) what += " (kept connection; previous answer " + lastStatus + ")";
            tally.Fail(what + " to " + Body(requests[static_cast<std::size_t>(i)]).substr(0, 200));
            break;
          }
          for (int k = i + 1; k < count; ++k) {
            const auto again = kx::test::Exchange(port, requests[static_cast<std::size_t>(k)]);
            std::string why, code;
            if (!again || !Acceptable(*again, false, why, code)) {
              tally.Fail("no answer after a 503 to " + Body(requests[static_cast<std::size_t>(k)]).substr(0, 200) +
                         " " + why);
              continue;
            }
            std::lock_guard<std::mutex> lock(tally.mutex);
            ++tally.resent;
            ++tally.byStatus[again->status];
            if (!code.empty()) ++tally.byCode[code];
            ++tally.answered;
          }
          break;
        }
        if (!pipeline && !useTls) lastAnswered = Clock::now();
        if (!pipeline && !useTls && fresh) kept = std::move(fresh);
        if (closing && !pipeline && !useTls) kept.reset();
      }
    });
  }
  for (auto& client : clients) client.join();
  sampler.join();

  // ---- Afterwards: faults off, the same process ----
  std::filesystem::remove(faultSwitch);
  bool crashed = agentEnded.load();
  std::map<std::string, std::string> after;
  if (!crashed) {
    after["LoadLib"] = CodeOf(PostWhenFree(port, {{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}}));
    after["CheckPassword"] = CodeOf(PostWhenFree(port, {{"action", "CheckPassword"}, {"data", {{"password", kPin}}}}));
    const auto chosen =
        PostWhenFree(port, {{"action", "selectCertificateByCN"}, {"data", {{"commonName", kSignerName}}}});
    after["selectCertificateByCN"] = CodeOf(chosen);
    if (after["selectCertificateByCN"] == "0") {
      const Json body = Json::parse(chosen->body, nullptr, false);
      const Json result = body.value("result", Json());
      const Json first = result.is_array() && !result.empty() ? result[0] : result;
      const std::string serial = first.is_object() ? first.value("SerialNumber", std::string()) : std::string();
      if (serial != kSignerSerial)
        after["selectCertificateByCN"] = "0 but serial " + serial + ": " + body.dump().substr(0, 300);
    }
  }
  const long quietFds = crashed ? -1 : OpenFds(agent);
  const long quietRss = crashed ? -1 : ResidentKb(agent);

  double stopSeconds = -1;
  bool stoppedCleanly = false;
  if (!crashed) {
    const auto stopStart = Clock::now();
    kill(agent, SIGTERM);
    int status = 0;
    while (waitpid(agent, &status, WNOHANG) == 0) {
      if (Clock::now() - stopStart > 5s) {
        kill(agent, SIGKILL);
        waitpid(agent, &status, 0);
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
    stopSeconds = std::chrono::duration<double>(Clock::now() - stopStart).count();
    stoppedCleanly = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  }

  // ---- Report ----
  const double window = std::min(60.0, options.seconds / 4.0);
  const Window first = WindowOf(samples, 0, window);
  const Window last = WindowOf(samples, options.seconds - window, options.seconds + 1.0);
  // Tolerance: the last window's peak within 10 % (and at least 4 MiB) of the first window's peak;
  // descriptors within 2 per client (connections in flight) of the first window's peak.
  const long rssAllowance = std::max(4096L, first.rssMax / 10);
  const long fdAllowance = 2L * options.clients;
  const bool rssFlat = first.samples > 0 && last.samples > 0 && last.rssMax <= first.rssMax + rssAllowance;
  const bool fdFlat = first.samples > 0 && last.samples > 0 && last.fdMax <= first.fdMax + fdAllowance;
  const bool allAnswered = tally.failures.empty() && tally.answered == tally.sent;
  const bool afterOk =
      after["LoadLib"] == "0" && after["CheckPassword"] == "0" && after["selectCertificateByCN"] == "0";
  const bool stopOk = stoppedCleanly && stopSeconds >= 0 && stopSeconds < 1.0;

  std::printf("soak: %d s, %d clients, fault rate %.3f per module call, seed %llu, log sink %s\n", options.seconds,
              options.clients, options.rate, options.seed, sink && sink->owned() ? "bound" : "not bound");
  std::printf("requests: %ld sent, %ld answered (%ld sent again after a 503), %ld pipelines, %ld over TLS\n",
              tally.sent, tally.answered, tally.resent, tally.pipelines, tally.tls);
  std::printf("answers by status:");
  for (const auto& [status, count] : tally.byStatus) std::printf(" %d=%ld", status, count);
  std::printf("\n");
  std::printf("error codes of the 200 answers:");
  for (const auto& [code, count] : tally.byCode) std::printf(" %s=%ld", code.c_str(), count);
  std::printf("\n");
  std::printf(
      "window %.0f s; first: RSS %ld-%ld kB, fds %ld-%ld (%d samples); last: RSS %ld-%ld kB, fds %ld-%ld (%d "
      "samples)\n",
      window, first.rssMin, first.rssMax, first.fdMin, first.fdMax, first.samples, last.rssMin, last.rssMax, last.fdMin,
      last.fdMax, last.samples);
  std::printf("tolerance: RSS +%ld kB, fds +%ld; quiet after the run: RSS %ld kB, fds %ld\n", rssAllowance, fdAllowance,
              quietRss, quietFds);
  std::printf("token object files: %ld at the start, %ld at the end (the module keeps them in memory)\n",
              tokenFilesAtStart, TokenFiles(token.Folder() / "tokens"));
  if (!samples.empty()) {
    std::printf("samples (s RSS-kB fds):");
    const std::size_t step = std::max<std::size_t>(1, samples.size() / 20);
    for (std::size_t i = 0; i < samples.size(); i += step)
      std::printf(" %.0f:%ld:%ld", samples[i].seconds, samples[i].rssKb, samples[i].fds);
    std::printf("\n");
  }
  std::printf("afterwards without faults: LoadLib %s, CheckPassword %s, selectCertificateByCN %s\n",
              after["LoadLib"].c_str(), after["CheckPassword"].c_str(), after["selectCertificateByCN"].c_str());
  std::printf("SIGTERM: ended in %.3f s, %s\n", stopSeconds, stoppedCleanly ? "exit status 0" : "not cleanly");
  std::printf("slowest answer: %.3f s\n", tally.slowest);
  for (const auto& slow : tally.slow) std::printf("slow: %s\n", slow.c_str());
  for (const auto& failure : tally.failures) std::printf("FAILURE: %s\n", failure.c_str());
  if (crashed) {
    std::printf("FAILURE: the agent ended during the run (wait status 0x%x)\n", static_cast<unsigned>(agentStatus));
  }
  const bool pass = !crashed && allAnswered && rssFlat && fdFlat && afterOk && stopOk;
  std::printf("soak %s (agent alive %s, all answered %s, RSS flat %s, fds flat %s, afterwards %s, stop %s)\n",
              pass ? "PASSED" : "FAILED", crashed ? "no" : "yes", allAnswered ? "yes" : "no", rssFlat ? "yes" : "no",
              fdFlat ? "yes" : "no", afterOk ? "yes" : "no", stopOk ? "yes" : "no");
  return pass ? 0 : 1;
}
