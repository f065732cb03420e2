// The agent binary as a process, seen from outside: the kernel's view of a running headless agent,
// how long it takes to end, and its certificate as the clock moves on (libfaketime).
#include <arpa/inet.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/AgentProcess.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/FaultModule.h"
#include "tests/support/FileContents.h"
#include "tests/support/HttpClient.h"
#include "tests/support/SoftHsmToken.h"

using namespace std::chrono_literals;

namespace {

constexpr uid_t kNobody = 65534;

// A started agent, run as `user` with `environment` added to this process's; killed (SIGKILL) and
// reaped when dropped.
class Agent : public kx::test::AgentRun {
 public:
  Agent(const std::vector<std::string>& arguments, const std::vector<std::string>& environment, uid_t user = getuid())
      : AgentRun(KX_AGENT_PATH, arguments, environment, SIGKILL, user) {}
};

// Whether something listens on 127.0.0.1:`port` within 10 seconds.
bool Listens(int port) {
  for (int i = 0; i < 200; ++i) {
    if (!kx::test::ListeningAddresses(port).empty()) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// The running agent of an ordinary user (`nobody`), started with a core limit it may raise as it
// likes, is not dumpable — the kernel then gives its /proc files to root instead of its user —
// and its core limit is 0.
TEST(AgentProcess, RunsUndumpableWithoutCoreFiles) {
  kx::test::TempDir dir;
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all | std::filesystem::perms::others_exec);
  const auto home = dir.path() / "home";
  for (const char* folder : {"", "run", "config", "resources"}) {
    std::filesystem::create_directories(home / folder);
    std::filesystem::permissions(home / folder, std::filesystem::perms::owner_all);
    ASSERT_EQ(chown((home / folder).c_str(), kNobody, kNobody), 0);
  }
  const rlimit unlimited{RLIM_INFINITY, RLIM_INFINITY};
  rlimit saved{};
  getrlimit(RLIMIT_CORE, &saved);
  setrlimit(RLIMIT_CORE, &unlimited);  // inherited by the agent
  const int port = kx::test::FreePorts(1)[0];
  Agent agent(
      {"--headless", "--no-trust", "--resources", (home / "resources").string(), "--ports", std::to_string(port)},
      {"HOME=" + home.string(), "XDG_RUNTIME_DIR=" + (home / "run").string(),
       "XDG_CONFIG_HOME=" + (home / "config").string()},
      kNobody);
  setrlimit(RLIMIT_CORE, &saved);
  ASSERT_TRUE(Listens(port));

  struct stat status {};
  ASSERT_EQ(stat(("/proc/" + std::to_string(agent.pid()) + "/status").c_str(), &status), 0);
  EXPECT_EQ(status.st_uid, 0u) << "the agent's /proc files belong to its user: it is dumpable";
  EXPECT_EQ(kx::test::ProcLimitsLine(agent.pid(), "Max core file size"), "Max core file size 0 0 bytes");
  kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(10s), 0);
}

std::future<std::optional<kx::test::HttpResponse>> Send(int port, const nlohmann::json& request) {
  return std::async(std::launch::async,
                    [port, body = request.dump()] { return kx::test::Exchange(port, kx::test::PostRequest(body)); });
}

std::string ErrorCode(const std::optional<kx::test::HttpResponse>& response) {
  if (!response || response->status != 200) return "no answer";
  const auto envelope = nlohmann::json::parse(response->body, nullptr, false);
  return envelope.is_object() ? envelope.value("error_code", "none") : "not JSON";
}

// A token call that never returns (every C_Sign of the module held for a minute) does not hold the
// agent: SIGTERM ends it within 3 seconds while the call is in flight.
TEST(AgentProcess, EndsWithinThreeSecondsOfSigtermWhileATokenCallHangs) {
  kx::test::SoftHsmToken& token = kx::test::SharedSoftHsmToken();  // SOFTHSM2_CONF for the agent
  kx::test::TempDir dir;
  kx::test::MakePrivateFolders(dir.path(), {"run", "config", "resources"});
  std::ofstream(dir.path() / "resources/KestoXHRService.json")
      << nlohmann::json{{"modules", {{"eToken", kx::test::FaultModulePath()}}}}.dump();
  const auto log = dir.path() / "calls.log";
  const int port = kx::test::FreePorts(1)[0];
  Agent agent(
      {"--headless", "--no-trust", "--resources", (dir.path() / "resources").string(), "--ports", std::to_string(port)},
      {"HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
       "XDG_CONFIG_HOME=" + (dir.path() / "config").string(), std::string(kx::test::kFaultSignDelayVar) + "=60000",
       std::string(kx::test::kFaultLogVar) + "=" + log.string()});
  ASSERT_TRUE(kx::test::WaitForAgent(port));
  ASSERT_EQ(ErrorCode(Send(port, {{"action", "LoadLib"}, {"data", {{"model", "eToken"}}}}).get()), "0");
  ASSERT_EQ(ErrorCode(Send(port, {{"action", "CheckPassword"}, {"data", {{"password", token.UserPin()}}}}).get()), "0");
  // A certificate request is signed on the token, with no dialog: its C_Sign is held.
  auto hung = Send(port, {{"action", "createPKCS10"}, {"data", {{"commonName", "Hung Request"}, {"keyLength", 1024}}}});
  bool signing = false;
  for (int i = 0; i < 200 && !signing; ++i) {
    std::this_thread::sleep_for(50ms);
    signing = kx::test::ReadFileText(log).find("C_SignInit") != std::string::npos;
  }
  ASSERT_TRUE(signing) << kx::test::ReadFileText(log);
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(hung.wait_for(0s), std::future_status::timeout);

  const auto asked = std::chrono::steady_clock::now();
  kill(agent.pid(), SIGTERM);
  EXPECT_EQ(agent.Wait(3s), 0);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - asked);
  EXPECT_LT(took, 3s) << took.count() << " ms";
}

// The agent killed (SIGKILL, from inside the token module) at every call of a card write that
// changes the token, and started again: after LoadLib and a login the card holds one whole
// generation — the one before the write or the one it makes — and nothing pending. The values,
// the request made of them (signed by the card's key pair) and the certificate are read back.
TEST(AgentProcess, CardWritesSurviveTheAgentKilledAtEveryStep) {
  kx::test::SoftHsmToken token("CardCut");
  kx::test::TempDir dir;
  kx::test::MakePrivateFolders(dir.path(), {"run", "config", "resources"});
  std::ofstream(dir.path() / "resources/KestoXHRService.json")
      << nlohmann::json{{"modules", {{"eToken", kx::test::FaultModulePath()}}}}.dump();
  const int port = kx::test::FreePorts(1)[0];
  const std::vector<std::string> environment = {"HOME=" + dir.path().string(),
                                                "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
                                                "XDG_CONFIG_HOME=" + (dir.path() / "config").string()};
  const std::vector<std::string> arguments = {
      "--headless", "--no-trust", "--resources", (dir.path() / "resources").string(), "--ports", std::to_string(port)};
  const auto ask = [port](const std::string& action, const nlohmann::json& data = nlohmann::json::object()) {
    const auto response = Send(port, {{"action", action}, {"data", data}}).get();
    if (!response || response->status != 200) return nlohmann::json();
    return nlohmann::json::parse(response->body, nullptr, false);
  };
  const auto start = [&](std::optional<int> killAt) {
    std::vector<std::string> variables = environment;
    if (killAt) variables.push_back(std::string(kx::test::kFaultKillVar) + "=" + std::to_string(*killAt));
    auto agent = std::make_unique<Agent>(arguments, variables);
    EXPECT_TRUE(kx::test::WaitForAgent(port));
    EXPECT_EQ(ask("LoadLib", {{"model", "eToken"}}).value("error_code", ""), "0");
    EXPECT_EQ(ask("CheckPassword", {{"password", token.UserPin()}}).value("error_code", ""), "0");
    return agent;
  };
  const auto shell = [&](const std::string& command) {
    int status = 0;
    const std::string out = kx::test::Shell("cd '" + dir.path().string() + "' && " + command + " 2>&1", &status);
    EXPECT_EQ(status, 0) << command << "\n" << out;
    return out;
  };
  const std::string objects =
      "pkcs11-tool --module " + std::string(kx::test::kSoftHsmModule) + " --login --pin " + token.UserPin() + " -O";
  shell("openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.pem -subj /CN=Cut-CA -days 3");

  // The card as the readers see it: the stored values, the request's subject and whether it
  // verifies with the key pair's public key, the serial number and the certificate's.
  struct Card {
    std::string sid1, sid2, serial, certificate;
  };
  const auto read = [&] {
    Card card;
    const nlohmann::json sid = ask("getSID");
    card.sid1 = sid.value("/result/sid1"_json_pointer, "");
    card.sid2 = sid.value("/result/sid2"_json_pointer, "");
    card.serial = ask("getCardSN").value("result", "");
    card.certificate = ask("GetCertSN").value("result", "");
    const nlohmann::json request = ask("MakeRequestCertB64");
    EXPECT_EQ(request.value("error_code", ""), "0") << request.dump();
    std::ofstream(dir.path() / "req.pem") << "-----BEGIN CERTIFICATE REQUEST-----\n"
                                          << request.value("result", "") << "\n-----END CERTIFICATE REQUEST-----\n";
    EXPECT_NE(shell("openssl req -verify -noout -in req.pem").find("verify OK"), std::string::npos);
    const std::string subject = shell("openssl req -noout -subject -nameopt RFC2253 -in req.pem");
    EXPECT_EQ(subject, "subject=O=" + card.sid2.substr(0, card.sid2.size() - 1) +
                           "\\00,CN=" + card.sid1.substr(0, card.sid1.size() - 1) + "\\00\n");
    const std::string listing = shell(objects);
    EXPECT_EQ(listing.find("KX-"), std::string::npos) << listing;
    return card;
  };
  // A certificate of the card's current key pair, as a bundle LoadCertB64 takes.
  const auto bundle = [&](const std::string& serial) {
    shell("openssl x509 -req -in req.pem -CA ca.pem -CAkey ca.key -set_serial 0x" + serial +
          " -days 2 -out card.pem && openssl crl2pkcs7 -nocrl -certfile card.pem -certfile ca.pem -out bundle.pem");
    return kx::test::ReadFileText(dir.path() / "bundle.pem");
  };

  {
    auto agent = start(std::nullopt);
    ASSERT_EQ(ask("makeCard", {{"user_id", "U0"}, {"organization_id", "Org 0"}}).value("error_code", ""), "0");
    ASSERT_EQ(ask("setCardSN", {{"serial_number", "SN-0"}}).value("error_code", ""), "0");
    read();
    ASSERT_EQ(ask("LoadCertB64", {{"certificate", bundle("70")}}).value("error_code", ""), "0");
  }
  Card before;
  {
    auto agent = start(std::nullopt);
    before = read();
  }
  ASSERT_EQ(before.certificate, "70");

  struct Write {
    const char* action;
    std::function<nlohmann::json(int)> data;  // the request of the k-th try
    std::function<bool(const Card& card, const Card& previous, int k)> isNew;
  };
  const Write writes[] = {
      {"setCardSN",
       [](int k) {
         return nlohmann::json{{"serial_number", "SN-" + std::to_string(k)}};
       },
       [](const Card& card, const Card&, int k) { return card.serial == "SN-" + std::to_string(k); }},
      {"makeCard",
       [](int k) {
         return nlohmann::json{{"user_id", "U" + std::to_string(k)}, {"organization_id", "Org " + std::to_string(k)}};
       },
       [](const Card& card, const Card&, int k) {
         return card.sid1 == "U" + std::to_string(k) + std::string(1, '\0');
       }},
      {"LoadCertB64",
       [&](int k) {
         return nlohmann::json{{"certificate", bundle(std::to_string(80 + k))}};
       },
       [](const Card& card, const Card&, int k) { return card.certificate == std::to_string(80 + k); }},
  };
  Card previous = before;
  for (const Write& write : writes) {
    bool killed = true;
    for (int k = 1; killed && k < 40; ++k) {
      SCOPED_TRACE(std::string(write.action) + " killed at object change " + std::to_string(k));
      const nlohmann::json data = write.data(k);  // made before the agent runs (LoadCertB64's bundle)
      {
        auto agent = start(k);
        const nlohmann::json answer = ask(write.action, data);
        killed = answer.is_null();
        if (!killed) {
          EXPECT_EQ(answer.value("error_code", ""), "0") << answer.dump();
        }
        EXPECT_EQ(agent->Wait(killed ? 10s : 0s), killed ? 128 + SIGKILL : -1);
      }
      auto agent = start(std::nullopt);
      const Card card = read();
      const bool isNew = write.isNew(card, previous, k);
      if (!killed) {
        EXPECT_TRUE(isNew) << "the write that ran whole made the new generation";
      }
      // One whole generation: all of the card is the previous one, or all of it changed as the
      // write changes it (the values with their request, or the certificate with its serial).
      if (!isNew) {
        EXPECT_EQ(card.sid1, previous.sid1);
        EXPECT_EQ(card.sid2, previous.sid2);
        EXPECT_EQ(card.serial, previous.serial);
        EXPECT_EQ(card.certificate, previous.certificate);
      } else if (std::string_view(write.action) == "makeCard") {
        EXPECT_EQ(card.sid2, "Org " + std::to_string(k) + std::string(1, '\0'));
      }
      previous = card;
    }
    EXPECT_FALSE(killed) << write.action << " never ran whole";
  }
}

// What a TLS client saw of the agent's certificate on a new connection: the DER of the certificate
// served, and whether it verified with the root PEM `rootFile` at the time `at`.
struct Served {
  std::vector<unsigned char> der;
  bool verified = false;
  std::time_t notAfter = 0;
};
Served ServedCertificate(int port, const std::filesystem::path& rootFile, std::time_t at) {
  Served served;
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx(SSL_CTX_new(TLS_client_method()), &SSL_CTX_free);
    SSL_CTX_load_verify_locations(ctx.get(), rootFile.c_str(), nullptr);
    SSL_CTX_set_verify(ctx.get(), SSL_VERIFY_NONE, nullptr);  // judged below, at `at`
    std::unique_ptr<SSL, decltype(&SSL_free)> ssl(SSL_new(ctx.get()), &SSL_free);
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
    X509_VERIFY_PARAM_set_time(SSL_get0_param(ssl.get()), at);
    SSL_set_fd(ssl.get(), fd);
    if (SSL_connect(ssl.get()) == 1) {
      served.verified = SSL_get_verify_result(ssl.get()) == X509_V_OK;
      if (X509* peer = SSL_get1_peer_certificate(ssl.get())) {
        unsigned char* der = nullptr;
        const int length = i2d_X509(peer, &der);
        if (length > 0) served.der.assign(der, der + length);
        OPENSSL_free(der);
        std::tm end{};
        ASN1_TIME_to_tm(X509_get0_notAfter(peer), &end);
        served.notAfter = timegm(&end);
        X509_free(peer);
      }
      SSL_shutdown(ssl.get());
    }
    ERR_clear_error();
  }
  close(fd);
  return served;
}

constexpr std::time_t kDay = 24 * 3600;

// AddressSanitizer's interceptors own clock_gettime before any preloaded library: libfaketime
// under an instrumented agent recurses at its first call and the agent never serves (or
// --diagnose never ends). The clock tests run in the uninstrumented trees only.
#if defined(__SANITIZE_ADDRESS__)
#define KX_CLOCK_CANNOT_MOVE 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KX_CLOCK_CANNOT_MOVE 1
#endif
#endif
#if defined(KX_CLOCK_CANNOT_MOVE)
#define KX_SKIP_WHERE_THE_CLOCK_CANNOT_MOVE() \
  GTEST_SKIP() << "libfaketime cannot move an AddressSanitizer build's clock"
#else
#define KX_SKIP_WHERE_THE_CLOCK_CANNOT_MOVE() static_cast<void>(0)
#endif

// The agent's own clock (libfaketime, the offset in a file it re-reads) moves on to 20 days before
// its server certificate ends: within a day of its clock the set is renewed and a new connection
// gets a new certificate, verified by the new root, with more than 30 days left; a connection
// opened before goes on being served, by the same process.
TEST(AgentProcess, RenewsItsCertificateWhileServingAsItsEndNears) {
  KX_SKIP_WHERE_THE_CLOCK_CANNOT_MOVE();
  kx::test::TempDir dir;
  kx::test::MakePrivateFolders(dir.path(), {"run", "config", "resources", "etc"});
  const auto clock = dir.path() / "clock";
  std::ofstream(clock) << "+0d\n";
  const auto resources = dir.path() / "resources";
  const int port = kx::test::FreePorts(1)[0];
  Agent agent({"--headless", "--no-trust", "--resources", resources.string(), "--ports", std::to_string(port)},
              {"HOME=" + dir.path().string(), "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
               "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
               "KESTO_SYSTEM_SETTINGS_DIR=" + (dir.path() / "etc").string(), "LD_PRELOAD=" KX_LIBFAKETIME,
               "FAKETIME_TIMESTAMP_FILE=" + clock.string(), "FAKETIME_NO_CACHE=1", "FAKETIME_DONT_FAKE_MONOTONIC=1"});
  ASSERT_TRUE(kx::test::WaitForAgent(port));
  const std::time_t now = std::time(nullptr);
  const Served first = ServedCertificate(port, resources / "KestoRootCA.cer", now);
  ASSERT_TRUE(first.verified);
  const std::string rootBefore = kx::test::ReadFileText(resources / "KestoRootCA.cer");

  kx::test::HttpConnection open(port, (resources / "KestoRootCA.cer").string());
  ASSERT_TRUE(open.connected());
  const std::string version = kx::test::PostRequest(R"({"action":"GetAPIVersion"})");
  ASSERT_TRUE(open.Send(version));
  ASSERT_EQ(open.Read().value_or(kx::test::HttpResponse{}).status, 200);

  const long daysLeft = static_cast<long>((first.notAfter - now) / kDay);
  ASSERT_GT(daysLeft, 60);
  const std::time_t moved = now + (daysLeft - 20) * kDay;
  std::ofstream(clock, std::ios::trunc) << "+" << (daysLeft - 20) << "d\n";
  // The open connection asks again every second meanwhile: it is served throughout, and never
  // left idle long enough for the endpoint to close it as an idle keep-alive connection.
  bool renewed = false;
  for (int i = 0; i < 100 && !renewed; ++i) {
    std::this_thread::sleep_for(50ms);
    renewed = kx::test::ReadFileText(resources / "KestoRootCA.cer") != rootBefore;
    if (i % 20 == 19) {
      ASSERT_TRUE(open.Send(version));
      ASSERT_EQ(open.Read().value_or(kx::test::HttpResponse{}).status, 200) << "while renewing";
    }
  }
  ASSERT_TRUE(renewed) << "the set was not renewed";
  std::this_thread::sleep_for(200ms);  // the new certificate is loaded right after the files are written
  ASSERT_TRUE(open.Send(version));
  ASSERT_EQ(open.Read().value_or(kx::test::HttpResponse{}).status, 200) << "once renewed";

  const Served second = ServedCertificate(port, resources / "KestoRootCA.cer", moved);
  EXPECT_NE(second.der, first.der);
  EXPECT_TRUE(second.verified) << "the new certificate does not verify with the new root";
  EXPECT_GT(second.notAfter, moved + 30 * kDay);
  // The connection of before is served still.
  ASSERT_TRUE(open.Send(version));
  EXPECT_EQ(open.Read().value_or(kx::test::HttpResponse{}).status, 200);
  EXPECT_EQ(agent.Wait(0ms), -1);  // the same process, still running
}

std::string AgentLineOfDiagnosis(const std::string& environment, const std::filesystem::path& resources, int port) {
  const std::string report =
      kx::test::Shell("timeout 60 " + environment + " '" KX_AGENT_PATH "' --diagnose --resources '" +
                      resources.string() + "' --ports " + std::to_string(port) + " 2>/dev/null");
  std::istringstream lines(report);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" agent: ") != std::string::npos) return line;
  }
  return report;
}

// --diagnose tells an agent that runs with an expired certificate (seen here from a clock 800 days
// on) from no agent at all.
TEST(AgentProcess, DiagnosisTellsARunningAgentWithAnExpiredCertificateFromNone) {
  KX_SKIP_WHERE_THE_CLOCK_CANNOT_MOVE();
  kx::test::TempDir dir;
  kx::test::MakePrivateFolders(dir.path(), {"run", "config", "resources", "etc"});
  const std::vector<std::string> environment = {"HOME=" + dir.path().string(),
                                                "XDG_RUNTIME_DIR=" + (dir.path() / "run").string(),
                                                "XDG_CONFIG_HOME=" + (dir.path() / "config").string(),
                                                "KESTO_SYSTEM_SETTINGS_DIR=" + (dir.path() / "etc").string()};
  std::string shellEnvironment = "env";
  for (const auto& variable : environment) shellEnvironment += " '" + variable + "'";
  const std::string later = shellEnvironment + " LD_PRELOAD=" KX_LIBFAKETIME " FAKETIME=+800d";
  const auto resources = dir.path() / "resources";
  const int port = kx::test::FreePorts(1)[0];
  Agent agent({"--headless", "--no-trust", "--resources", resources.string(), "--ports", std::to_string(port)},
              environment);
  ASSERT_TRUE(kx::test::WaitForAgent(port));
  const std::string running = AgentLineOfDiagnosis(later, resources, port);
  EXPECT_EQ(running.rfind("FAIL", 0), 0u) << running;
  EXPECT_NE(running.find("running on port " + std::to_string(port) + ", but its server certificate has expired"),
            std::string::npos)
      << running;
  EXPECT_NE(AgentLineOfDiagnosis(shellEnvironment, resources, port).rfind("OK", 0), std::string::npos);

  kill(agent.pid(), SIGTERM);
  ASSERT_EQ(agent.Wait(10s), 0);
  const std::string none = AgentLineOfDiagnosis(later, resources, port);
  EXPECT_NE(none.find("no agent is running for this user"), std::string::npos) << none;
}

}  // namespace
