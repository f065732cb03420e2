#include "app/Diagnose.h"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "actions/TokenModels.h"
#include "app/SingleInstance.h"
#include "crypto/OpenSslError.h"
#include "crypto/OpenSslPtr.h"
#include "kx_version.h"
#include "base/BoundedFile.h"
#include "service/FirefoxProfiles.h"
#include "base/Free.h"
#include "service/LocalCertificates.h"
#include "service/NssTrustStore.h"
#include "base/Settings.h"
#include "token/Cryptoki.h"

namespace kx {
namespace {

using json = nlohmann::json;
using SslCtxPtr = std::unique_ptr<SSL_CTX, Free<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, Free<SSL_free>>;
using NameConstraintsPtr = std::unique_ptr<NAME_CONSTRAINTS, Free<NAME_CONSTRAINTS_free>>;

constexpr auto kModuleProbeTimeout = std::chrono::seconds(20);
// The module check's child writes its report to this descriptor, up to this many bytes.
constexpr int kProbeReportFd = 3;
constexpr std::size_t kProbeAnswerLimit = 1024 * 1024;
constexpr int kAgentTimeoutMs = 3000;

enum class Status { Ok, Fail, Info };

struct Check {
  std::string name;
  Status status = Status::Ok;
  std::string detail;
  json facts = json::object();
};

const char* StatusWord(Status status) {
  switch (status) {
    case Status::Ok: return "ok";
    case Status::Fail: return "fail";
    case Status::Info: return "info";
  }
  return "fail";
}

std::string ReadFile(const std::filesystem::path& path) {
  std::string text;
  ReadBoundedFile(path, kUserFileLimit, text);
  return text;
}

// ---- settings ---------------------------------------------------------------------------------

struct LoadedSettings {
  DeploymentSettings settings;
  SettingsOrigins origins;
};

LoadedSettings ReadSettings(const AppOptions& options, std::vector<Check>& checks) {
  LoadedSettings loaded;
  const auto systemFile = SystemSettingsDir() / kSettingsFileName;
  const auto userFile = options.resources / kSettingsFileName;
  std::string error;
  const bool ok = LoadLayeredSettings(SystemSettingsDir(), options.resources, loaded.settings, &loaded.origins, error);
  Check files{"settings files", ok ? Status::Ok : Status::Fail, {}, {}};
  std::error_code ec;
  const bool systemPresent = std::filesystem::exists(systemFile, ec);
  const bool userPresent = std::filesystem::exists(userFile, ec);
  files.detail = "system " + systemFile.string() + (systemPresent ? "" : " (absent)") + ", user " +
                 userFile.string() + (userPresent ? "" : " (absent)");
  if (!ok) files.detail += "; not used: " + error;
  files.facts = {{"system", systemFile.string()}, {"system_present", systemPresent},
                 {"user", userFile.string()}, {"user_present", userPresent}};
  if (!ok) files.facts["error"] = error;
  checks.push_back(std::move(files));

  // The pass phrase is a secret: only where it came from is shown.
  checks.push_back({"setting key_passphrase", Status::Info, "(not shown) from " + loaded.origins.keyPassphrase,
                    {{"member", "key_passphrase"}, {"from", loaded.origins.keyPassphrase}}});
  std::string hosts;
  for (const auto& host : loaded.settings.allowedRefererHosts) hosts += (hosts.empty() ? "" : ", ") + host;
  checks.push_back({"setting allowed_referer_hosts", Status::Info,
                    "[" + hosts + "] from " + loaded.origins.allowedRefererHosts,
                    {{"member", "allowed_referer_hosts"},
                     {"value", loaded.settings.allowedRefererHosts},
                     {"from", loaded.origins.allowedRefererHosts}}});
  checks.push_back({"setting max_sign_texts", Status::Info,
                    std::to_string(loaded.settings.maxSignTexts) + " from " + loaded.origins.maxSignTexts,
                    {{"member", "max_sign_texts"},
                     {"value", loaded.settings.maxSignTexts},
                     {"from", loaded.origins.maxSignTexts}}});
  for (const auto& [model, path] : loaded.settings.modules) {
    const auto origin = loaded.origins.modules.count(model) ? loaded.origins.modules.at(model) : kBuiltInOrigin;
    checks.push_back({"setting modules." + model, Status::Info, path + " from " + origin,
                      {{"member", "modules." + model}, {"value", path}, {"from", origin}}});
  }
  return loaded;
}

// ---- certificate set --------------------------------------------------------------------------

X509Ptr ReadPemCertificate(const std::filesystem::path& path) {
  const std::string text = ReadFile(path);
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  return X509Ptr(bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string TimeText(const ASN1_TIME* time) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(time, &tm) != 1) return "?";
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &tm);
  return text;
}

// Days from now to `time`, a started day counted whole (negative once past).
int DaysLeft(const ASN1_TIME* time) {
  int days = 0;
  int seconds = 0;
  if (ASN1_TIME_diff(&days, &seconds, nullptr, time) != 1) return -1;
  return seconds > 0 ? days + 1 : days;
}

std::string GeneralNameText(const GENERAL_NAME* name) {
  if (name->type == GEN_DNS) {
    const auto* s = name->d.dNSName;
    return "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                                static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  if (name->type == GEN_IPADD) {
    const auto* s = name->d.iPAddress;
    const unsigned char* bytes = ASN1_STRING_get0_data(s);
    const int length = ASN1_STRING_length(s);
    char text[INET6_ADDRSTRLEN] = "?";
    if (length == 8) inet_ntop(AF_INET, bytes, text, sizeof text);    // address + mask
    if (length == 32) inet_ntop(AF_INET6, bytes, text, sizeof text);  // address + mask
    return std::string("IP:") + text;
  }
  return "other";
}

struct CertificateState {
  bool complete = false;         // all four files present
  bool renewable = false;        // missing, unreadable or ending: --fix makes a new set
  std::vector<unsigned char> rootDer;
};

CertificateState CheckCertificates(const AppOptions& options, const DeploymentSettings& settings,
                                   std::vector<Check>& checks) {
  CertificateState state;
  const CertificatePaths files = CertificatePathsIn(options.resources);
  std::vector<std::string> missing;
  std::error_code ec;
  for (const auto* path : {&files.rootDer, &files.rootCer, &files.serverCer, &files.serverKey}) {
    if (!std::filesystem::exists(*path, ec)) missing.push_back(path->filename().string());
  }
  json fileList = json::array();
  for (const auto* path : {&files.rootDer, &files.rootCer, &files.serverCer, &files.serverKey}) {
    fileList.push_back(path->string());
  }
  if (!missing.empty()) {
    std::string names;
    for (const auto& name : missing) names += (names.empty() ? "" : ", ") + name;
    checks.push_back({"certificate files", Status::Fail, "missing in " + options.resources.string() + ": " + names,
                      {{"folder", options.resources.string()}, {"files", fileList}, {"missing", missing}}});
    state.renewable = true;
    if (std::filesystem::exists(files.rootDer, ec)) {
      const std::string der = ReadFile(files.rootDer);
      state.rootDer.assign(der.begin(), der.end());
    }
    return state;
  }
  state.complete = true;
  checks.push_back({"certificate files", Status::Ok, "all four in " + options.resources.string(),
                    {{"folder", options.resources.string()}, {"files", fileList}}});

  // Root: DER and PEM copies agree, validity, name constraints.
  const std::string der = ReadFile(files.rootDer);
  state.rootDer.assign(der.begin(), der.end());
  const unsigned char* cursor = state.rootDer.data();
  X509Ptr root(d2i_X509(nullptr, &cursor, static_cast<long>(state.rootDer.size())));
  X509Ptr rootPem = ReadPemCertificate(files.rootCer);
  Check rootCheck{"root certificate", Status::Ok, {}, {}};
  if (!root || !rootPem) {
    rootCheck.status = Status::Fail;
    rootCheck.detail = std::string(!root ? "KestoRootCA.der" : "KestoRootCA.cer") + " cannot be read";
    state.renewable = true;
  } else {
    const int days = DaysLeft(X509_get0_notAfter(root.get()));
    rootCheck.facts = {{"not_before", TimeText(X509_get0_notBefore(root.get()))},
                       {"not_after", TimeText(X509_get0_notAfter(root.get()))},
                       {"days_left", days}};
    int critical = -1;
    NameConstraintsPtr constraints(
        static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(root.get(), NID_name_constraints, &critical, nullptr)));
    json permitted = json::array();
    if (constraints && constraints->permittedSubtrees != nullptr) {
      for (int i = 0; i < sk_GENERAL_SUBTREE_num(constraints->permittedSubtrees); ++i) {
        permitted.push_back(GeneralNameText(sk_GENERAL_SUBTREE_value(constraints->permittedSubtrees, i)->base));
      }
    }
    rootCheck.facts["name_constraints"] = permitted;
    rootCheck.facts["name_constraints_critical"] = critical == 1;
    rootCheck.detail = "valid until " + rootCheck.facts["not_after"].get<std::string>() + " (" + std::to_string(days) +
                       " days left)";
    if (X509_cmp(root.get(), rootPem.get()) != 0) {
      rootCheck.status = Status::Fail;
      rootCheck.detail += "; KestoRootCA.der and KestoRootCA.cer are different certificates";
      state.renewable = true;
    }
    if (days < 0 || X509_cmp_current_time(X509_get0_notBefore(root.get())) > 0) {
      rootCheck.status = Status::Fail;
      rootCheck.detail += "; not valid now";
      state.renewable = true;
    }
    if (permitted.empty()) {
      rootCheck.status = Status::Fail;
      rootCheck.detail += "; carries no name constraints (it could vouch for any site)";
    } else {
      std::string names;
      for (const auto& name : permitted) names += (names.empty() ? "" : ", ") + name.get<std::string>();
      rootCheck.detail += "; name constraints " + names + (critical == 1 ? " (critical)" : " (not critical)");
    }
  }
  checks.push_back(std::move(rootCheck));

  // Server certificate: issued by the root, validity, renewal limit.
  Check serverCheck{"server certificate", Status::Ok, {}, {}};
  X509Ptr server = ReadPemCertificate(files.serverCer);
  if (!server) {
    serverCheck.status = Status::Fail;
    serverCheck.detail = "KestoXHRServer.cer cannot be read";
    state.renewable = true;
  } else {
    const int days = DaysLeft(X509_get0_notAfter(server.get()));
    serverCheck.facts = {{"not_before", TimeText(X509_get0_notBefore(server.get()))},
                         {"not_after", TimeText(X509_get0_notAfter(server.get()))},
                         {"days_left", days},
                         {"renewal_limit_days", kCertificateRenewalDays}};
    serverCheck.detail = "valid until " + serverCheck.facts["not_after"].get<std::string>() + " (" +
                         std::to_string(days) + " days left)";
    if (days < 0) {
      serverCheck.status = Status::Fail;
      serverCheck.detail += "; it has ended";
      state.renewable = true;
    } else if (days < kCertificateRenewalDays) {
      serverCheck.status = Status::Fail;
      serverCheck.detail += "; ends within the " + std::to_string(kCertificateRenewalDays) + "-day renewal limit";
      state.renewable = true;
    }
    if (root && X509_verify(server.get(), X509_get0_pubkey(root.get())) != 1) {
      serverCheck.status = Status::Fail;
      serverCheck.detail += "; not issued by KestoRootCA";
      state.renewable = true;
    }
    ERR_clear_error();
  }
  checks.push_back(std::move(serverCheck));

  // Server key: opens with the pass phrase of the settings, matches the certificate.
  Check keyCheck{"server key", Status::Ok, "opens with the key pass phrase and matches the server certificate", {}};
  const std::string keyText = ReadFile(files.serverKey);
  BioPtr keyBio(BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size())));
  std::string passphrase = settings.keyPassphrase;
  EvpPkeyPtr key(keyBio ? PEM_read_bio_PrivateKey(keyBio.get(), nullptr, nullptr, passphrase.data()) : nullptr);
  OPENSSL_cleanse(passphrase.data(), passphrase.size());
  if (!key) {
    keyCheck.status = Status::Fail;
    keyCheck.detail = "KestoXHRServer.key does not open with the key pass phrase of the settings";
    state.renewable = true;
  } else if (server && X509_check_private_key(server.get(), key.get()) != 1) {
    keyCheck.status = Status::Fail;
    keyCheck.detail = "KestoXHRServer.key does not belong to KestoXHRServer.cer";
    state.renewable = true;
  }
  ERR_clear_error();
  checks.push_back(std::move(keyCheck));
  return state;
}

// ---- trust --------------------------------------------------------------------------------------

struct TrustTarget {
  std::string name;
  std::filesystem::path dir;
  bool shared = false;
};

std::vector<TrustTarget> TrustTargets() {
  std::vector<TrustTarget> targets{{"trust shared NSS database", DefaultNssDatabaseDir(), true}};
  for (const auto& profile : FindFirefoxProfiles()) {
    targets.push_back({"trust Firefox profile " + (profile.name.empty() ? profile.dir.filename().string() : profile.name),
                       profile.dir, false});
  }
  return targets;
}

const char* TrustWord(RootTrust state) {
  switch (state) {
    case RootTrust::kTrusted: return "trusted";
    case RootTrust::kNotTrusted:
    case RootTrust::kOtherTrust: return "not_trusted";
    case RootTrust::kAbsent: return "absent";
    case RootTrust::kNoDatabase: return "no_database";
    case RootTrust::kUnreadable: return "unreadable";
  }
  return "unreadable";
}

std::string TrustDetail(const std::filesystem::path& dir, const RootTrustReading& reading) {
  switch (reading.state) {
    case RootTrust::kTrusted: return "trusted (\"" + reading.flags + "\")";
    case RootTrust::kNotTrusted:
      return "the root is in the database but not trusted for servers (trust \"" + reading.flags + "\")";
    case RootTrust::kOtherTrust:
      return "the root carries the user's own trust \"" + reading.flags + "\", not trusted for servers; left as it is";
    case RootTrust::kAbsent: return "the root is not in the database";
    case RootTrust::kNoDatabase: return "no database (" + (dir / "cert9.db").string() + " missing)";
    case RootTrust::kUnreadable: return "cannot open the database: " + reading.error;
  }
  return {};
}

void CheckTrust(const std::vector<unsigned char>& rootDer, std::vector<Check>& checks) {
  for (const auto& target : TrustTargets()) {
    Check check{target.name, Status::Ok, {}, {{"database", target.dir.string()}}};
    if (rootDer.empty()) {
      check.status = Status::Fail;
      check.detail = "no root certificate to look for";
      checks.push_back(std::move(check));
      continue;
    }
    const RootTrustReading result = ReadRootTrust(target.dir, rootDer);
    check.facts["state"] = TrustWord(result.state);
    check.detail = target.dir.string() + ": " + TrustDetail(target.dir, result);
    // A Firefox profile that has never run has no database yet; Firefox makes it at its first run
    // and the agent's next start trusts the root there.
    if (result.state == RootTrust::kNoDatabase && !target.shared) {
      check.status = Status::Info;
    } else if (result.state != RootTrust::kTrusted) {
      check.status = Status::Fail;
    }
    checks.push_back(std::move(check));
  }
}

// Adds the root and marks it trusted in every database where it is not trusted yet. Returns what
// was done, one line per database.
std::vector<std::string> FixTrust(const std::vector<unsigned char>& rootDer) {
  std::vector<std::string> done;
  for (const auto& target : TrustTargets()) {
    const RootTrustReading result = ReadRootTrust(target.dir, rootDer);
    if (result.state == RootTrust::kTrusted) continue;
    if (result.state == RootTrust::kOtherTrust) continue;  // the user's own settings are left as they are
    if (result.state == RootTrust::kNoDatabase && !target.shared) continue;
    NssTrustStore store(target.dir);
    const int added = store.AddCertificate(rootDer);
    const int trusted = store.SetTrustAsRoot(rootDer);
    if ((added == kTrustOk || added == kTrustDuplicateItem) && trusted == kTrustOk) {
      done.push_back("root trusted in " + target.dir.string());
    } else {
      done.push_back("root could not be trusted in " + target.dir.string() + " (NSS status " +
                     std::to_string(trusted != kTrustOk ? trusted : added) + ")");
    }
  }
  return done;
}

// ---- the running agent --------------------------------------------------------------------------

bool LockHeld() {
  const auto path = SingleInstanceLockPath();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);  // releases a shared lock taken just now
  return held;
}

// A connected TCP socket to 127.0.0.1:port with send and receive time-outs, or -1.
int ConnectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  timeval timeout{kAgentTimeoutMs / 1000, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

struct AgentAnswer {
  bool connected = false;
  bool verified = false;
  bool isAgent = false;
  std::string version;
  std::string problem;
};

// Asks GetAPIVersion over TLS, verifying the endpoint with the root of the certificate set.
AgentAnswer AskAgent(int port, const std::filesystem::path& rootCer) {
  AgentAnswer answer;
  const int fd = ConnectLoopback(port);
  if (fd < 0) return answer;
  answer.connected = true;
  struct CloseFd {
    int fd;
    ~CloseFd() { ::close(fd); }
  } closeFd{fd};
  SslCtxPtr context(SSL_CTX_new(TLS_client_method()));
  if (!context || SSL_CTX_load_verify_locations(context.get(), rootCer.c_str(), nullptr) != 1) {
    answer.problem = "the root " + rootCer.string() + " cannot be used to verify: " + OpenSslError();
    return answer;
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  SslPtr ssl(SSL_new(context.get()));
  if (!ssl) {
    answer.problem = OpenSslError();
    return answer;
  }
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl.get()), "127.0.0.1");
  SSL_set_fd(ssl.get(), fd);
  if (SSL_connect(ssl.get()) != 1) {
    const long verify = SSL_get_verify_result(ssl.get());
    answer.problem = verify != X509_V_OK
                         ? std::string("its certificate fails verification with the root: ") +
                               X509_verify_cert_error_string(verify)
                         : "TLS handshake failed: " + OpenSslError();
    return answer;
  }
  answer.verified = true;
  const std::string body = R"({"action":"GetAPIVersion"})";
  const std::string request = "POST / HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nReferer: https://127.0.0.1/\r\nContent-Type: application/json\r\nContent-Length: " +
                              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  if (SSL_write(ssl.get(), request.data(), static_cast<int>(request.size())) <= 0) {
    answer.problem = "the request could not be sent";
    return answer;
  }
  std::string reply;
  char buffer[4096];
  for (;;) {
    const int n = SSL_read(ssl.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
    const auto headerEnd = reply.find("\r\n\r\n");
    if (headerEnd != std::string::npos) {
      const auto parsed = json::parse(reply.substr(headerEnd + 4), nullptr, false);
      if (parsed.is_object()) break;  // the whole body is here
    }
  }
  ERR_clear_error();
  const auto headerEnd = reply.find("\r\n\r\n");
  const auto parsed = headerEnd == std::string::npos ? json(nullptr) : json::parse(reply.substr(headerEnd + 4), nullptr, false);
  if (!parsed.is_object() || parsed.value("action", "") != "GetAPIVersion") {
    answer.problem = "it does not answer like the agent";
    return answer;
  }
  answer.isAgent = true;
  const std::string code = parsed.value("error_code", "");
  if (code == "0") {
    answer.version = parsed.value("result", "");
  } else {
    answer.version = "(error_code " + code + ": pages of 127.0.0.1 are not among the allowed hosts)";
  }
  return answer;
}

void CheckAgent(const AppOptions& options, std::vector<Check>& checks) {
  const bool lockHeld = LockHeld();
  const auto rootCer = CertificatePathsIn(options.resources).rootCer;
  Check check{"agent", Status::Fail, {}, {{"running", lockHeld}, {"lock", SingleInstanceLockPath().string()}}};
  std::string tried;
  std::vector<std::string> problems;
  for (const int port : options.ports) {
    tried += (tried.empty() ? "" : ",") + std::to_string(port);
    const AgentAnswer answer = AskAgent(port, rootCer);
    if (!answer.connected) continue;
    if (answer.isAgent) {
      check.status = Status::Ok;
      check.detail = "running on port " + std::to_string(port) + " (GetAPIVersion over TLS, verified with the root: " +
                     answer.version + ")";
      check.facts["running"] = true;
      check.facts["port"] = port;
      check.facts["api_version"] = answer.version;
      checks.push_back(std::move(check));
      return;
    }
    problems.push_back("port " + std::to_string(port) + ": " + answer.problem);
  }
  check.facts["ports_tried"] = tried;
  if (lockHeld) {
    check.detail = "an agent runs for this user but none answered on ports " + tried;
  } else {
    check.detail = "no agent is running for this user (nothing answered on ports " + tried + ")";
  }
  for (const auto& problem : problems) check.detail += "; " + problem;
  if (!problems.empty()) check.facts["problems"] = problems;
  checks.push_back(std::move(check));
}

// ---- token modules ------------------------------------------------------------------------------

std::string Trimmed(const unsigned char* text, std::size_t size) {
  std::string value(reinterpret_cast<const char*>(text), size);
  while (!value.empty() && (value.back() == ' ' || value.back() == '\0')) value.pop_back();
  return value;
}

std::string SignalName(int signal) {
  const char* name = sigabbrev_np(signal);
  return name != nullptr ? std::string("SIG") + name : "signal " + std::to_string(signal);
}

// Why `report`, the child's "result" line, is not what RunModuleProbe writes, or empty when it is.
std::string ReportProblem(const json& report) {
  if (!report.is_object()) return "it is not a JSON object";
  if (!report.contains("loads") || !report["loads"].is_boolean()) return "\"loads\" is not true or false";
  for (const char* key : {"problem", "manufacturer", "library_description", "library_version", "cryptoki_version"}) {
    if (report.contains(key) && !report[key].is_string()) return std::string("\"") + key + "\" is not a string";
  }
  if (report.contains("problem")) return {};
  if (!report.contains("slots") || !report["slots"].is_array()) return "\"slots\" is not a list";
  for (const auto& slot : report["slots"]) {
    if (!slot.is_object() || !slot.contains("slot") || !slot["slot"].is_number_unsigned()) {
      return "a slot has no slot number";
    }
    for (const char* key : {"label", "model", "error"}) {
      if (slot.contains(key) && !slot[key].is_string()) return std::string("a slot's \"") + key + "\" is not a string";
    }
  }
  return {};
}

// Runs `exe --probe-module path` with the write end of a pipe of its own as file descriptor 3 and
// reads its report there (standard output and error go to /dev/null: what a module prints is not
// part of it). The report is read up to kProbeAnswerLimit and checked member by member; the child's
// end is its exit, not the end of the pipe, which a process the module started may keep open. A
// crash, a hang, a report too large or malformed become the failure text.
json ProbeInChild(const std::string& modulePath, std::string& failure) {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) {
    failure = "the module check cannot start its child process: " + ec.message();
    return nullptr;
  }
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) {
    failure = std::string("pipe: ") + std::strerror(errno);
    return nullptr;
  }
  struct CloseFd {
    int fd;
    ~CloseFd() {
      if (fd >= 0) ::close(fd);
    }
  };
  const CloseFd readEnd{channel[0]};
  CloseFd writeEnd{channel[1]};
  const pid_t pid = ::fork();
  if (pid < 0) {
    failure = std::string("fork: ") + std::strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null >= 0) {
      ::dup2(null, STDIN_FILENO);
      ::dup2(null, STDOUT_FILENO);
      ::dup2(null, STDERR_FILENO);
    }
    if (channel[1] == kProbeReportFd) {
      ::fcntl(kProbeReportFd, F_SETFD, 0);  // dup2 onto itself would keep close-on-exec
    } else {
      ::dup2(channel[1], kProbeReportFd);
    }
    ::execl(self.c_str(), self.c_str(), "--probe-module", modulePath.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(writeEnd.fd);
  writeEnd.fd = -1;
  ::fcntl(channel[0], F_SETFL, ::fcntl(channel[0], F_GETFL) | O_NONBLOCK);

  std::string text;
  bool tooLarge = false;
  // Reads what is in the pipe now; false once nothing more can come or the limit is passed.
  auto drain = [&] {
    char buffer[4096];
    for (;;) {
      const ssize_t n = ::read(channel[0], buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return n < 0 && errno == EAGAIN;
      text.append(buffer, static_cast<std::size_t>(n));
      if (text.size() > kProbeAnswerLimit) {
        tooLarge = true;
        return false;
      }
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + kModuleProbeTimeout;
  bool timedOut = false;
  bool ended = false;
  int status = 0;
  bool pipeOpen = true;
  while (!tooLarge) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (pipeOpen) pipeOpen = drain();
    if (ended || tooLarge) break;
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // Woken by the report, else every 50 ms to see whether the child has ended.
    pollfd p{channel[0], POLLIN, 0};
    const int waitMs = static_cast<int>(std::min<long long>(left.count(), 50));
    if (!pipeOpen || ::poll(&p, 1, waitMs) < 0) ::usleep(static_cast<useconds_t>(waitMs) * 1000);
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }

  std::string lastStep;
  std::string result;
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("step ", 0) == 0) lastStep = line.substr(5);
    if (line.rfind("result ", 0) == 0) result = line.substr(7);
  }
  if (tooLarge) {
    failure = "the module check answered more than " + std::to_string(kProbeAnswerLimit) + " bytes" +
              (lastStep.empty() ? "" : " (in " + lastStep + ")");
    return nullptr;
  }
  if (timedOut) {
    failure = "the module did not answer within " + std::to_string(kModuleProbeTimeout.count()) + " s" +
              (lastStep.empty() ? "" : " (in " + lastStep + ")");
    return nullptr;
  }
  if (WIFSIGNALED(status)) {
    failure = "the module crashed" + (lastStep.empty() ? "" : " in " + lastStep) + " (" +
              SignalName(WTERMSIG(status)) + ")";
    return nullptr;
  }
  if (result.empty()) {
    failure = "the module check gave no report (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return nullptr;
  }
  json report = json::parse(result, nullptr, false);
  if (const std::string why = ReportProblem(report); !why.empty()) {
    failure = "the module check gave a broken answer (" + why + ")";
    return nullptr;
  }
  return report;
}

bool CheckModules(const DeploymentSettings& settings, std::vector<Check>& checks) {
  bool anyInstalled = false;
  for (const std::string_view model : kTokenModels) {
    bool fromSettings = false;
    const std::string path = TokenModulePath(settings, model, nullptr, &fromSettings);
    Check check{"module " + std::string(model), Status::Ok, path, {}};
    check.facts = {{"model", model}, {"path", path}, {"from_settings", fromSettings}};
    std::error_code ec;
    const bool exists = std::filesystem::is_regular_file(path, ec);
    check.facts["exists"] = exists;
    if (!exists) {
      check.detail += ": no such file";
      // A built-in path without a file: that model is simply not installed here.
      check.status = fromSettings ? Status::Fail : Status::Info;
      if (!fromSettings) check.detail += " (model not installed)";
      checks.push_back(std::move(check));
      continue;
    }
    anyInstalled = true;
    std::string failure;
    const json report = ProbeInChild(path, failure);
    if (report.is_null()) {
      check.status = Status::Fail;
      check.facts["loads"] = false;
      check.detail += ": " + failure;
      check.facts["problem"] = failure;
      checks.push_back(std::move(check));
      continue;
    }
    // Only the members ReportProblem checked are taken over.
    check.facts["loads"] = report["loads"];
    for (const char* key : {"manufacturer", "library_description", "library_version", "cryptoki_version"}) {
      if (report.contains(key)) check.facts[key] = report[key];
    }
    if (report.contains("slots")) {
      json slots = json::array();
      for (const auto& slot : report["slots"]) {
        json entry = {{"slot", slot["slot"]}};
        for (const char* key : {"label", "model", "error"}) {
          if (slot.contains(key)) entry[key] = slot[key];
        }
        slots.push_back(std::move(entry));
      }
      check.facts["slots"] = std::move(slots);
    }
    if (report.contains("problem")) {
      check.status = Status::Fail;
      check.facts["problem"] = report["problem"];
      check.detail += ": " + report["problem"].get<std::string>();
      checks.push_back(std::move(check));
      continue;
    }
    check.detail += ": loads; " + report.value("manufacturer", "") + " library " +
                    report.value("library_version", "") + "; ";
    const auto& slots = report["slots"];
    if (slots.empty()) {
      check.detail += "no slot with a token";
    } else {
      check.detail += std::to_string(slots.size()) + (slots.size() == 1 ? " slot" : " slots") + " with a token:";
      for (const auto& slot : slots) {
        check.detail += " [" + std::to_string(slot.value("slot", 0ul)) + "] \"" + slot.value("label", "") + "\"";
      }
    }
    checks.push_back(std::move(check));
  }
  return anyInstalled;
}

// ---- report -------------------------------------------------------------------------------------

void PrintText(std::ostream& out, const std::vector<std::string>& fixed, const std::vector<Check>& checks, bool ok) {
  out << KX_APPLICATION_NAME << " diagnosis\n";
  for (const auto& line : fixed) out << "FIXED " << line << "\n";
  for (const auto& check : checks) {
    const char* word = check.status == Status::Ok ? "OK   " : check.status == Status::Fail ? "FAIL " : "INFO ";
    out << word << " " << check.name << ": " << check.detail << "\n";
  }
  out << (ok ? "All checks passed." : "Some checks failed.") << "\n";
}

void PrintJson(std::ostream& out, const std::vector<std::string>& fixed, const std::vector<Check>& checks, bool ok) {
  json report = {{"application", KX_APPLICATION_NAME}, {"version", KX_VERSION}, {"ok", ok}, {"fixed", fixed}};
  json list = json::array();
  for (const auto& check : checks) {
    list.push_back({{"name", check.name}, {"status", StatusWord(check.status)}, {"detail", check.detail},
                    {"facts", check.facts}});
  }
  report["checks"] = std::move(list);
  out << report.dump(2, ' ', false, json::error_handler_t::replace) << "\n";
}

}  // namespace

int RunDiagnosis(const AppOptions& options, std::ostream& out) {
  std::vector<std::string> fixed;
  if (options.fix) {
    std::vector<Check> before;
    const LoadedSettings loaded = ReadSettings(options, before);
    const CertificateState state = CheckCertificates(options, loaded.settings, before);
    if (state.renewable) {
      std::string error;
      if (EnsureLocalCertificates(options.resources, loaded.settings.keyPassphrase, error)) {
        fixed.push_back("certificate set checked and renewed where needed in " + options.resources.string() +
                        " (a running agent uses it from its next start)");
      } else {
        fixed.push_back("the certificate set could not be made: " + error);
      }
    }
    const std::string der = ReadFile(CertificatePathsIn(options.resources).rootDer);
    if (!der.empty()) {
      for (auto& line : FixTrust(std::vector<unsigned char>(der.begin(), der.end()))) fixed.push_back(std::move(line));
    }
  }

  std::vector<Check> checks;
  checks.push_back({"version", Status::Ok, std::string(KX_APPLICATION_NAME) + " " + KX_VERSION,
                    {{"version", KX_VERSION}}});
  CheckAgent(options, checks);
  const LoadedSettings loaded = ReadSettings(options, checks);
  const CertificateState state = CheckCertificates(options, loaded.settings, checks);
  CheckTrust(state.rootDer, checks);
  if (!CheckModules(loaded.settings, checks)) {
    checks.push_back({"modules", Status::Fail, "no token module is installed for any model", {}});
  }

  bool ok = true;
  for (const auto& check : checks) ok = ok && check.status != Status::Fail;
  if (options.json) {
    PrintJson(out, fixed, checks, ok);
  } else {
    PrintText(out, fixed, checks, ok);
  }
  return ok ? 0 : 1;
}

int RunModuleProbe(const std::string& modulePath) {
  if (::fcntl(kProbeReportFd, F_GETFD) < 0) {
    std::cerr << "--probe-module writes its report to file descriptor " << kProbeReportFd << ", which is not open\n";
    return 2;
  }
  ::fcntl(kProbeReportFd, F_SETFD, FD_CLOEXEC);  // not passed on to programs a module starts
  // Each line is written before the next call into the module, so a crash shows where it was.
  auto put = [](const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::write(kProbeReportFd, line.data() + done, line.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  };
  auto step = [&put](const char* name) { put(std::string("step ") + name + "\n"); };
  json report = {{"loads", false}};
  auto finish = [&report, &put](int status) {
    put("result " + report.dump(-1, ' ', false, json::error_handler_t::replace) + "\n");
    return status;
  };
  step("dlopen");
  void* handle = ::dlopen(modulePath.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = ::dlerror();
    report["problem"] = std::string("does not load: ") + (error != nullptr ? error : "unknown error");
    return finish(1);
  }
  report["loads"] = true;
  auto getFunctionList = reinterpret_cast<CK_C_GetFunctionList>(::dlsym(handle, "C_GetFunctionList"));
  if (getFunctionList == nullptr) {
    report["problem"] = "has no C_GetFunctionList: not a PKCS#11 module";
    return finish(1);
  }
  step("C_GetFunctionList");
  CK_FUNCTION_LIST_PTR functions = nullptr;
  if (CK_RV rv = getFunctionList(&functions); rv != 0 || functions == nullptr) {
    report["problem"] = "C_GetFunctionList failed (" + std::to_string(rv) + ")";
    return finish(1);
  }
  auto hex = [](CK_RV rv) {
    char text[24];
    std::snprintf(text, sizeof text, "0x%lX", rv);
    return std::string(text);
  };
  step("C_Initialize");
  if (CK_RV rv = functions->C_Initialize(nullptr); rv != 0 && rv != CKR_CRYPTOKI_ALREADY_INITIALIZED) {
    report["problem"] = "C_Initialize answered " + hex(rv);
    return finish(1);
  }
  step("C_GetInfo");
  CK_INFO info{};
  if (CK_RV rv = functions->C_GetInfo(&info); rv != 0) {
    report["problem"] = "C_GetInfo answered " + hex(rv);
    functions->C_Finalize(nullptr);
    return finish(1);
  }
  report["manufacturer"] = Trimmed(info.manufacturerID, sizeof info.manufacturerID);
  report["library_description"] = Trimmed(info.libraryDescription, sizeof info.libraryDescription);
  report["library_version"] =
      std::to_string(info.libraryVersion.major) + "." + std::to_string(info.libraryVersion.minor);
  report["cryptoki_version"] =
      std::to_string(info.cryptokiVersion.major) + "." + std::to_string(info.cryptokiVersion.minor);
  step("C_GetSlotList");
  CK_ULONG count = 0;
  std::vector<CK_SLOT_ID> slots;
  CK_RV rv = functions->C_GetSlotList(CK_TRUE, nullptr, &count);
  if (rv == 0 && count > 0) {
    slots.resize(count);
    rv = functions->C_GetSlotList(CK_TRUE, slots.data(), &count);
    slots.resize(count);
  }
  if (rv != 0) {
    report["problem"] = "C_GetSlotList answered " + hex(rv);
    functions->C_Finalize(nullptr);
    return finish(1);
  }
  json list = json::array();
  step("C_GetTokenInfo");
  for (const CK_SLOT_ID slot : slots) {
    CK_TOKEN_INFO token{};
    json entry = {{"slot", slot}};
    if (CK_RV tokenRv = functions->C_GetTokenInfo(slot, &token); tokenRv == 0) {
      entry["label"] = Trimmed(token.label, sizeof token.label);
      entry["model"] = Trimmed(token.model, sizeof token.model);
    } else {
      entry["error"] = "C_GetTokenInfo answered " + hex(tokenRv);
    }
    list.push_back(std::move(entry));
  }
  report["slots"] = std::move(list);
  step("C_Finalize");
  functions->C_Finalize(nullptr);
  return finish(0);
}

}  // namespace kx
