// Request intake without a network: Referer check, nesting bound, envelope, parse and dispatch.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <nlohmann/json.hpp>
#include <set>

#include "actions/ActionTable.h"
#include "kx_version.h"
#include "service/Envelope.h"
#include "service/LocalPeer.h"
#include "service/OrbWebSocket.h"
#include "service/RequestIntake.h"
#include "tests/support/ActionHarness.h"

namespace kx {
namespace {

const std::vector<std::string> kHosts = {"127.0.0.1", "localhost", "bank.example", "http://intranet.example"};

TEST(IsAllowedReferer, HostIsTakenFromTheAuthorityOnly) {
  struct Case {
    const char* referer;
    bool allowed;
  };
  const Case cases[] = {
      {"http://localhost:8000/", true},
      {"https://127.0.0.1/page?x=1", true},
      {"http://LOCALHOST/", true},
      {"https://Bank.Example#top", true},
      {"https://bank.example:8443/", true},  // an https page on any port
      {"http://bank.example/", false},       // plain http: only where the entry says so
      {"http://bank.example:8080/", false},
      {"ftp://bank.example/", false},
      {"http://intranet.example:8080/", true},  // the entry says "http://"
      {"https://intranet.example/", true},
      {"https://127.0.0.1:9443/", true},  // this computer: either scheme
      {"http://127.0.0.1:8000/", true},
      {"http://user:pw@localhost:99/", true},
      {"http://evil@other@localhost/", true},  // user information ends at the last "@"
      {"http://localhost", true},
      {"", false},
      {"localhost", false},                      // no "//"
      {"http://evil.example/localhost", false},  // allowed name only in the path
      {"http://evil.example/?h=localhost", false},
      {"http://localhost@evil.example/", false},
      {"http://localhost.evil.example/", false},
      {"http:///path", false},  // empty host
      {"http://:8000/", false},
      {"http://localhost:80a/", false},  // not a port: the host keeps ":80a"
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsAllowedReferer(c.referer, kHosts), c.allowed) << c.referer;
  }
}

// Who may ask: the Origin's host must be allowed and agree with the Referer's; without an Origin
// the Referer decides; with neither the request is refused.
TEST(AllowedPage, OriginAndRefererTogether) {
  struct Case {
    const char* referer;
    const char* origin;
    const char* page;  // "scheme://host" of the page, or null when refused
  };
  const Case cases[] = {
      {"https://bank.example/sign", "", "https://bank.example"},
      {"", "https://bank.example", "https://bank.example"},  // Referrer-Policy: no-referrer
      {"https://bank.example/sign", "https://bank.example", "https://bank.example"},
      {"https://BANK.example:8443/x", "https://bank.example:8443", "https://bank.example"},
      {"http://localhost:8000/", "http://localhost:8000", "http://localhost"},
      {"", "", nullptr},
      {"https://bank.example/", "https://evil.example", nullptr},  // Origin not allowed
      {"https://evil.example/", "https://bank.example", nullptr},  // the two disagree
      {"https://localhost/", "https://bank.example", nullptr},     // both allowed, still two pages
      {"https://bank.example/", "null", nullptr},                  // an opaque origin
      {"", "null", nullptr},
      {"", "https://evil.example", nullptr},
      {"https://evil.example/", "", nullptr},
      {"https://bank.example/", "bank.example", nullptr},  // no scheme: no host
  };
  for (const auto& c : cases) {
    const auto page = AllowedPage(c.referer, c.origin, kHosts);
    // A null page has to be handled before the comparison below, because comparing a string with a
    // null pointer is undefined.
    if (c.page == nullptr) {
      EXPECT_FALSE(page) << c.referer << " | " << c.origin;
    } else {
      // ASSERT rather than EXPECT, since the next line dereferences the optional; a missing page
      // ends the test here.
      ASSERT_TRUE(page) << c.referer << " | " << c.origin;
      EXPECT_EQ(page->scheme + "://" + page->host, c.page) << c.referer << " | " << c.origin;
    }
  }
}

// Sites as browsers draw them: the public suffix list decides the registrable domain.
TEST(SiteOf, RegistrableDomainUnderThePublicSuffixList) {
  struct Case {
    const char* url;
    const char* site;
  };
  const Case cases[] = {
      {"https://www.bank.example/", "https://bank.example"},
      {"https://sign.bank.example:8443/pay", "https://bank.example"},
      {"https://bank.example", "https://bank.example"},
      {"http://www.bank.example/", "http://bank.example"},  // another scheme, another site
      {"https://www.bank.co.uk/", "https://bank.co.uk"},    // a suffix of two labels
      {"https://a.bank.co.uk/", "https://bank.co.uk"},
      {"https://alice.github.io/", "https://alice.github.io"},  // a suffix run by a company
      {"https://github.io/", "https://github.io"},              // a suffix itself
      {"https://co.uk/", "https://co.uk"},
      // Pages on this computer: a site per port, which may be another program's.
      {"http://localhost:8080/", "http://localhost:8080"},
      {"http://localhost:8081/", "http://localhost:8081"},
      {"http://localhost/", "http://localhost:80"},
      {"https://localhost/", "https://localhost:443"},
      {"http://127.0.0.1/", "http://127.0.0.1:80"},
      {"http://127.9.9.9:3000/", "http://127.9.9.9:3000"},
      {"http://app.localhost:3000/", "http://app.localhost:3000"},
      {"http://10.1.2.3/", "http://10.1.2.3"},  // not "2.3"
      {"http://10.1.2.3:8080/", "http://10.1.2.3"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
      {"http://intranet/", "http://intranet"},
      {"HTTPS://WWW.Bank.Example/", "https://bank.example"},
  };
  for (const auto& c : cases) {
    const auto page = ParsePageAddress(c.url);
    ASSERT_TRUE(page) << c.url;
    EXPECT_EQ(SiteOf(*page), c.site) << c.url;
  }
}

// What a person reads in a dialog: the host alone only for https on its default port.
TEST(ShownOrigin, HostAloneOnlyForHttpsOnTheDefaultPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"https://www.bank.example/sign", "www.bank.example"},
      {"https://www.bank.example:443/", "www.bank.example"},
      {"https://www.bank.example:8443/", "https://www.bank.example:8443"},
      {"http://intranet.example/", "http://intranet.example:80"},
      {"http://localhost:8000/", "http://localhost:8000"},
      {"http://[::1]:8080/", "http://[::1]:8080"},
  };
  for (const auto& [url, shown] : cases) {
    const auto page = ParsePageAddress(url);
    ASSERT_TRUE(page) << url;
    EXPECT_EQ(ShownOrigin(*page), shown) << url;
  }
  EXPECT_FALSE(ParsePageAddress("http://localhost:65536/"));
  EXPECT_FALSE(ParsePageAddress("http://localhost:1000000/"));
}

TEST(IsLoopbackHost, ThisComputerOnly) {
  for (const char* host : {"localhost", "app.localhost", "127.0.0.1", "127.1.2.3", "[::1]"}) {
    EXPECT_TRUE(IsLoopbackHost(host)) << host;
  }
  for (const char* host : {"localhost.evil.example", "mylocalhost", "128.0.0.1", "10.0.0.1", "[::2]", "0.0.0.0"}) {
    EXPECT_FALSE(IsLoopbackHost(host)) << host;
  }
}

// The bound is inclusive: three nested arrays satisfy a bound of 3, and a fourth exceeds it.
TEST(JsonNestsDeeperThan, CountsOnlyStructureOutsideStrings) {
  EXPECT_FALSE(JsonNestsDeeperThan("[[[]]]", 3));
  EXPECT_TRUE(JsonNestsDeeperThan("[[[[]]]]", 3));
  // The outer brace already uses up the bound of 1, so counting even one bracket inside the string
  // would turn the answer to true.
  EXPECT_FALSE(JsonNestsDeeperThan(R"({"a":"[[[[[[[["})", 1));
  // In the raw literal the backslash reaches the scanner as a character. If the quote after it
  // ended the string, the brackets that follow would count as structure.
  EXPECT_FALSE(JsonNestsDeeperThan(R"({"a":"\"[[[[[[["})", 1));  // escaped quote stays in the string
  // Brackets that are never closed still count, so the answer depends on the depth reached and not
  // on the text being valid JSON.
  EXPECT_TRUE(JsonNestsDeeperThan(std::string(100000, '['), kMaxJsonDepth));
}

// A zero code drops the message; any other code is written as "0x" with upper-case digits and no
// padding, and an empty message leaves "error_message" out altogether. 0x80000123 has its top
// 32-bit set and must come out unchanged, not sign-extended to 64 bits.
TEST(FillResponseEnvelope, CodeAndMessageRules) {
  struct Case {
    ResultCode code;
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {0, "ignored on success", R"({"action":"A","error_code":"0"})"},
      {0xA0, "CKR_PIN_INCORRECT", R"({"action":"A","error_code":"0xA0","error_message":"CKR_PIN_INCORRECT"})"},
      {0x1001, "", R"({"action":"A","error_code":"0x1001"})"},
      {0x80000123ull, "x", R"({"action":"A","error_code":"0x80000123","error_message":"x"})"},
  };
  for (const auto& c : cases) {
    nlohmann::json envelope = {{"action", "A"}};
    // Old content shows that the response is overwritten: appending would give "old{...", which
    // does not parse.
    std::string response = "old";
    FillResponseEnvelope(response, envelope, c.code, c.message);
    // Both sides are parsed first, so key order and spacing do not matter.
    EXPECT_EQ(nlohmann::json::parse(response), nlohmann::json::parse(c.expected)) << response;
  }
}

TEST(FillResponseEnvelope, InvalidUtf8InAMessageIsReplacedNotThrown) {
  nlohmann::json envelope = {{"action", "A"}};
  std::string response;
  // The code must not be zero here, or the message would be dropped and its bad byte never
  // serialized. By default nlohmann::json throws when it dumps a string that is not valid UTF-8.
  FillResponseEnvelope(response, envelope, 0x5, std::string("bad \xff byte"));
  EXPECT_NE(response.find("error_message"), std::string::npos);
  EXPECT_TRUE(nlohmann::json::accept(response));
}

struct IntakeCase {
  const char* name;
  std::string body;
  std::string referer;
  int status;
  // Null in rows with another status, where it is never read.
  const char* errorCode;  // expected envelope error_code when status is 200
};

class HandleRequestBodyTest : public ::testing::TestWithParam<IntakeCase> {};

// Each row runs as a test of its own with a new harness, so no row depends on what an earlier one
// left behind.
TEST_P(HandleRequestBodyTest, AnswersWithTheRightStatusAndEnvelope) {
  const auto& c = GetParam();
  test::ActionHarness service;
  std::string response;
  EXPECT_EQ(HandleRequestBody(service.endpoint, c.body, c.referer, response), c.status);
  // Only a 200 answer is parsed as an envelope. A refused page is also a 200, with the refusal
  // carried in error_code.
  if (c.status == 200) {
    const auto envelope = nlohmann::json::parse(response);
    EXPECT_EQ(envelope["error_code"], c.errorCode);
  }
}

// A page that the harness accepts with its default settings, so rows using it test something other
// than the Referer.
const std::string kLocal = "http://localhost:8000/";

// The rows also fix the order of the checks. Unparsable, too deep or scalar input is 422 first: 65
// nested arrays give 422, while a shallow top-level array gives 400. An unknown action (501) and
// missing "data" (400) are both reported before the page is judged, even for a refused Referer;
// only a request that passes them gets 200 with "0x1001". The last argument builds the test names,
// which GoogleTest requires to be unique and free of spaces and punctuation.
INSTANTIATE_TEST_SUITE_P(
    Intake, HandleRequestBodyTest,
    ::testing::Values(
        IntakeCase{"version", R"({"action":"GetAPIVersion"})", kLocal, 200, "0"},
        IntakeCase{"lowerCase", R"({"action":"getapiversion"})", kLocal, 200, "0"},
        IntakeCase{"notJson", "action=GetAPIVersion", kLocal, 422, nullptr},
        IntakeCase{"numberOutOfRange", R"({"action":"GetAPIVersion","data":1e400})", kLocal, 422, nullptr},
        IntakeCase{"negativeNumberOutOfRange", R"({"action":"LoadLib","data":{"x":-1e400}})", kLocal, 422, nullptr},
        IntakeCase{"emptyBody", "", kLocal, 422, nullptr},
        IntakeCase{"scalarTopLevel", R"("GetAPIVersion")", kLocal, 422, nullptr},
        IntakeCase{"invalidUtf8", "{\"action\":\"Get\xff\"}", kLocal, 422, nullptr},
        IntakeCase{"tooDeep", std::string(65, '[') + std::string(65, ']'), kLocal, 422, nullptr},
        IntakeCase{"deepButAllowed",
                   R"({"action":"GetAPIVersion","x":)" + std::string(60, '[') + std::string(60, ']') + "}", kLocal, 200,
                   "0"},
        IntakeCase{"arrayTopLevel", R"([{"action":"GetAPIVersion"}])", kLocal, 400, nullptr},
        IntakeCase{"noAction", R"({"data":{}})", kLocal, 400, nullptr},
        IntakeCase{"actionNotString", R"({"action":5})", kLocal, 400, nullptr},
        IntakeCase{"dataMissing", R"({"action":"LoadLib"})", kLocal, 400, nullptr},
        IntakeCase{"dataMissingFromRefusedPage", R"({"action":"LoadLib"})", "http://evil.example/", 400, nullptr},
        IntakeCase{"unknownAction", R"({"action":"FormatDisk","data":{}})", kLocal, 501, nullptr},
        IntakeCase{"unknownFromRefusedPage", R"({"action":"FormatDisk"})", "", 501, nullptr},
        IntakeCase{"noReferer", R"({"action":"GetAPIVersion"})", "", 200, "0x1001"},
        IntakeCase{"otherHost", R"({"action":"GetAPIVersion"})", "https://evil.example/", 200, "0x1001"},
        IntakeCase{"hostInQuery", R"({"action":"GetAPIVersion"})", "https://evil.example/?localhost", 200, "0x1001"}),
    [](const auto& param) { return std::string(param.param.name); });

// The lookup ignores case, but the answer repeats the caller's spelling. The unneeded "data" is
// accepted and has no effect on the result.
TEST(HandleRequestBody, VersionEnvelopeEchoesTheNameAsSent) {
  test::ActionHarness service;
  std::string response;
  HandleRequestBody(service.endpoint, R"({"action":"gEtApIvErSiOn","data":[1]})", kLocal, response);
  EXPECT_EQ(nlohmann::json::parse(response),
            (nlohmann::json{{"action", "gEtApIvErSiOn"}, {"error_code", "0"}, {"result", KX_VERSION}}));
}

// A row whose handler records that it ran.
bool gProbeRan = false;
// The table row holds a plain function pointer, which cannot carry captured state, so the handler
// reports through a global. The empty outcome it returns becomes error_code "0".
ActionOutcome RecordingHandler(TokenSession& /*session*/, const ActionRequest& /*request*/) {
  gProbeRan = true;
  return {};
}

TEST(HandleRequestBody, ARefusedPageGetsTheMessageAndReachesNoHandler) {
  // NotPassed lets the request come without "data"; a row that required it would answer 400 before
  // the page was judged.
  static constexpr ActionEntry kProbe[] = {{"Probe", DataRule::NotPassed, &RecordingHandler}};
  TokenSession session;
  Actions actions(session, kProbe);
  OrbWebSocket service(DeploymentSettings{}, actions);
  // The flag outlives the test, so it is cleared here in case the tests are repeated in one
  // process.
  gProbeRan = false;
  std::string response;
  EXPECT_EQ(HandleRequestBody(service, R"({"action":"Probe"})", "http://evil.example/", response), 200);
  EXPECT_EQ(nlohmann::json::parse(response),
            (nlohmann::json{{"action", "Probe"}, {"error_code", "0x1001"}, {"error_message", "URL is forbidden!"}}));
  EXPECT_FALSE(gProbeRan);
  // The same service and body from an allowed page do reach the handler, which proves that the
  // flag stayed false above because of the page and not because the row was unreachable.
  EXPECT_EQ(HandleRequestBody(service, R"({"action":"Probe"})", kLocal, response), 200);
  EXPECT_EQ(nlohmann::json::parse(response), (nlohmann::json{{"action", "Probe"}, {"error_code", "0"}}));
  EXPECT_TRUE(gProbeRan);
}

// Configured hosts replace the defaults instead of adding to them: kLocal, accepted elsewhere with
// default settings, is refused here.
TEST(HandleRequestBody, ConfiguredHostsDecide) {
  DeploymentSettings settings;
  settings.allowedRefererHosts = {"portal.example"};
  test::ActionHarness service(settings);
  std::string response;
  HandleRequestBody(service.endpoint, R"({"action":"GetAPIVersion"})", "https://PORTAL.example/sign", response);
  EXPECT_EQ(nlohmann::json::parse(response)["error_code"], "0");
  HandleRequestBody(service.endpoint, R"({"action":"GetAPIVersion"})", kLocal, response);
  EXPECT_EQ(nlohmann::json::parse(response)["error_code"], "0x1001");
}

// A process listening on a port as `uid` (another user's web server on this computer): on
// 127.0.0.1, on the IPv4 wildcard, or on the IPv6 wildcard (dual-stack: IPv4 too).
enum class Bound { kLoopback, kAnyIpv4, kAnyDualStack };

class LoopbackListener {
 public:
  explicit LoopbackListener(uid_t uid, Bound bound = Bound::kLoopback) {
    int ports[2];
    if (pipe(ports) != 0) return;
    mChild = fork();
    if (mChild == 0) {
      close(ports[0]);
      if (uid != geteuid() && (setresgid(uid, uid, uid) != 0 || setresuid(uid, uid, uid) != 0)) _exit(1);
      const bool v6 = bound == Bound::kAnyDualStack;
      const int listener = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM, 0);
      sockaddr_storage address{};
      if (v6) {
        const int no = 0;
        setsockopt(listener, IPPROTO_IPV6, IPV6_V6ONLY, &no, sizeof no);
        reinterpret_cast<sockaddr_in6&>(address).sin6_family = AF_INET6;
      } else {
        auto& in4 = reinterpret_cast<sockaddr_in&>(address);
        in4.sin_family = AF_INET;
        in4.sin_addr.s_addr = htonl(bound == Bound::kLoopback ? INADDR_LOOPBACK : INADDR_ANY);
      }
      socklen_t length = sizeof address;
      if (listener < 0 ||
          bind(listener, reinterpret_cast<sockaddr*>(&address), v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in)) != 0 ||
          listen(listener, 1) != 0 || getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        _exit(1);
      const int port = v6 ? ntohs(reinterpret_cast<sockaddr_in6&>(address).sin6_port)
                          : ntohs(reinterpret_cast<sockaddr_in&>(address).sin_port);
      if (write(ports[1], &port, sizeof port) != sizeof port) _exit(1);
      pause();
      _exit(0);
    }
    close(ports[1]);
    if (mChild < 0 || read(ports[0], &mPort, sizeof mPort) != sizeof mPort) mPort = 0;
    close(ports[0]);
  }
  ~LoopbackListener() {
    if (mChild > 0) {
      kill(mChild, SIGKILL);
      waitpid(mChild, nullptr, 0);
    }
  }
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;
  int port() const { return mPort; }

 private:
  pid_t mChild = -1;
  int mPort = 0;
};

// A page on this computer is another user's when another user's program listens on its port:
// refused as a page not allowed, whichever loopback name it uses. This user's port, and a port
// nobody listens on, are served.
TEST(HandleRequestBody, LoopbackPageOfAnotherUserIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to listen as another user";
  const LoopbackListener others(65534);  // nobody
  const LoopbackListener own(geteuid());
  ASSERT_NE(others.port(), 0);
  ASSERT_NE(own.port(), 0);
  EXPECT_EQ(LoopbackListenerOwners("127.0.0.1", static_cast<std::uint16_t>(others.port())), std::vector<uid_t>{65534});

  test::ActionHarness service;
  const auto code = [&](const std::string& origin) {
    std::string response;
    HandleRequestBody(service.endpoint, R"({"action":"GetAPIVersion"})", origin + "/", response, origin);
    return nlohmann::json::parse(response).value("error_code", "?");
  };
  const std::string othersPort = std::to_string(others.port());
  EXPECT_EQ(code("http://127.0.0.1:" + othersPort), "0x1001");
  EXPECT_EQ(code("http://localhost:" + othersPort), "0x1001");
  EXPECT_EQ(code("https://localhost:" + othersPort), "0x1001");
  EXPECT_EQ(code("http://127.0.0.1:" + std::to_string(own.port())), "0");
  // Another user's server on a wildcard address serves the loopback pages of its port too.
  for (const Bound bound : {Bound::kAnyIpv4, Bound::kAnyDualStack}) {
    const LoopbackListener wildcard(65534, bound);
    ASSERT_NE(wildcard.port(), 0);
    const std::string port = std::to_string(wildcard.port());
    EXPECT_EQ(code("http://127.0.0.1:" + port), "0x1001") << port;
    EXPECT_EQ(code("http://localhost:" + port), "0x1001") << port;
    if (bound == Bound::kAnyDualStack) {
      EXPECT_EQ(code("http://[::1]:" + port), "0x1001") << port;
    }
  }
  int free = 0;
  {
    const LoopbackListener gone(geteuid());
    free = gone.port();
  }
  ASSERT_NE(free, 0);
  EXPECT_EQ(code("http://127.0.0.1:" + std::to_string(free)), "0") << "nobody listening is no refusal";
}

TEST(HandlerParameters, FollowTheRowRule) {
  const auto table = DefaultActionTable();
  const auto request = nlohmann::json::parse(
      R"({"action":"x","data":["t1","t2"],"serialNo":"00FA","enableGRD":true,"PWDCache":null,"other":1})");
  // Passed to each call as the place for parameters that must be put together. Results come back
  // by reference, so keep both this and the request alive while one is in use.
  nlohmann::json built;
  // This row gets null even though the request does carry "data".
  EXPECT_TRUE(HandlerParameters(*FindAction(table, "GetAPIVersion"), request, built).is_null());
  EXPECT_EQ(HandlerParameters(*FindAction(table, "LoadLib"), request, built), request["data"]);
  // "data" is handed on as it stands in the request, not as a copy.
  EXPECT_EQ(&HandlerParameters(*FindAction(table, "LoadLib"), request, built), &request["data"]);
  // The sign actions get the options present (a null option stays, an absent one is absent).
  EXPECT_EQ(HandlerParameters(*FindAction(table, "sign"), request, built),
            nlohmann::json::parse(R"({"data":["t1","t2"],"serialNo":"00FA","enableGRD":true,"PWDCache":null})"));
  // CheckPassword without "data" still reaches its handler, with null.
  EXPECT_FALSE(ActionRequiresData(table, "CheckPassword"));
  // The parsed temporary lives until the end of the full expression, so the returned reference is
  // still valid when is_null() runs.
  EXPECT_TRUE(HandlerParameters(*FindAction(table, "CheckPassword"), nlohmann::json::parse(R"({"action":"x"})"), built)
                  .is_null());
}

TEST(ActionTable, DataRequirementMatchesTheDocumentedList) {
  const char* required[] = {"SETLANGUAGE",
                            "LOADLIB",
                            "SETCARDSN",
                            "MAKECARD",
                            "LOADCERTB64",
                            "ENCRYPTPIN",
                            "EXCHANGEKEY",
                            "ENCRYPT",
                            "DECRYPT",
                            "ENCRYPTPINBYPUBKEY",
                            "SELECTCERTIFICATEBYSERIALNUM",
                            "SELECTCERTIFICATEBYCN",
                            "SIGN",
                            "SIGNPKCS7",
                            "CREATEPKCS10",
                            "INSTALLCERT",
                            "GETMATCHEDCN",
                            "GETDIFFCERTBYCN",
                            "AUTHENTICATE",
                            "SIGNDIGEST"};
  std::set<std::string> expected(std::begin(required), std::end(required));
  for (const auto& entry : DefaultActionTable()) {
    std::string upper(entry.name);
    for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(ActionRequiresData(DefaultActionTable(), entry.name), expected.count(upper) == 1) << entry.name;
  }
}

}  // namespace
}  // namespace kx
