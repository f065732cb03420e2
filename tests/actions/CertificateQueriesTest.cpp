// The certificate inventory and the queries GetMatchedCN and GetDiffCertByCN: SoftHSM tokens in
// several slots, a model whose module lists no token (the fault module), filters and defaults.
#include <openssl/evp.h>

#include "CertificateActionsFixture.h"
#include "actions/CertificateActions.h"
#include "crypto/TokenObject.h"
#include "tests/support/FaultModule.h"

namespace kx::test {
namespace {

// The minus sign and brackets here belong to the method text itself. Bracket adds another pair
// around it, so a message starts with "[-[" and has "]] " before its text.
constexpr const char* kMatched =
    "-[OrbWebSocket(ActionImplement) action_get_matched_commonname:ParameterJSON:ResponseData:]";
constexpr const char* kDiff = "-[OrbWebSocket(ActionImplement) action_GetDiffCertByCN:ParameterJSON:ResponseData:]";
constexpr const char* kInventory = "-[OrbWebSocket(ActionImplement) get_all_certificates:]";

// Collects the answered names without regard to order but with their number, so a name missing
// once or listed twice too often fails the comparison.
std::multiset<std::string> Names(const nlohmann::json& result) {
  std::multiset<std::string> out;
  for (const auto& name : result) out.insert(name.get<std::string>());
  return out;
}

using Inventory = CertificateActions;

TEST_F(Inventory, ListsEveryFullyReadableCertificateWhateverTheOrder) {
  const Bytes wang = Put(Named("Wang Xiao", "0A1B"));
  CertificateProfile nameless = Named("", "01");
  nameless.subject = {{"C", "TW"}, {"O", "No Name Inc"}};
  Put(nameless);
  CertificateProfile big = Named("Big Certificate", "0C");
  big.padding = 7000;  // Base64 text longer than 9067 characters
  const Bytes bigDer = Issue(big);
  ASSERT_GT(Base64(bigDer).size(), 9067u);
  ASSERT_LE(bigDer.size(), 9068u);
  ASSERT_EQ(Load().code(), "0");
  // Too large for pkcs11-tool's object buffer: written through the wrapper.
  ASSERT_EQ(service->session.token().login_token(reinterpret_cast<const unsigned char*>(Token().UserPin().data()),
                                                 static_cast<CK_ULONG>(Token().UserPin().size())),
            0u);
  const unsigned char label[] = "big";
  ASSERT_EQ(service->session.token().create_certificate(label, 3, label, 3, bigDer.data(),
                                                        static_cast<CK_ULONG>(bigDer.size()), label, 3),
            0u);

  std::vector<TokenObject> list;
  EXPECT_EQ(get_all_certificates(service->session, list, lookupMessage), 0u);
  ASSERT_EQ(list.size(), 2u);
  const TokenObject& first = list[0].commonName == "Wang Xiao" ? list[0] : list[1];
  const TokenObject& second = &first == &list[0] ? list[1] : list[0];
  EXPECT_EQ(first.subject, "C=TW; O=Kesto Test; CN=Wang Xiao");
  EXPECT_EQ(first.der, wang);
  EXPECT_EQ(first.endDate.size(), 15u);
  EXPECT_EQ(second.commonName, "Big Certificate");
  EXPECT_EQ(second.der, bigDer);
}

TEST_F(Inventory, OnlyUnreadableCertificatesGiveTheirCode) {
  CertificateProfile nameless = Named("", "01");
  nameless.subject = {{"C", "TW"}, {"O", "No Name Inc"}};
  Put(nameless);
  ASSERT_EQ(Load().code(), "0");
  std::vector<TokenObject> list;
  // In the test above a nameless certificate was passed over silently. Here nothing else is on the
  // token, so its failure code becomes the result instead of an empty success.
  EXPECT_EQ(get_all_certificates(service->session, list, lookupMessage), 0x200Fu);
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(lookupMessage, Bracket(kInventory, "Convert X509 to subject failed"));
}

TEST_F(Inventory, AValueThatIsNoCertificateIsLeftOut) {
  Put(Named("Good One", "01"));
  ASSERT_EQ(Load().code(), "0");
  ASSERT_EQ(service->session.token().login_token(reinterpret_cast<const unsigned char*>(Token().UserPin().data()),
                                                 static_cast<CK_ULONG>(Token().UserPin().size())),
            0u);
  const unsigned char junk[] = {0x30, 0x03, 0x02, 0x01, 0x05};
  const unsigned char label[] = "junk";
  ASSERT_EQ(service->session.token().create_certificate(label, 4, label, 4, junk, sizeof junk, label, 4), 0u);
  std::vector<TokenObject> list;
  EXPECT_EQ(get_all_certificates(service->session, list, lookupMessage), 0u);
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].commonName, "Good One");
  // The selection actions pass it over too.
  EXPECT_EQ(Send("selectCertificateBySerialNum", {{"serialNumber", "01"}}).code(), "0");
  EXPECT_EQ(Send("selectCertificateByCN", {{"commonName", "Good One"}}).code(), "0");
}

// Runs GetMatchedCN, which gets its models and PIN with the request, so the tests need no LoadLib
// or CheckPassword beforehand.
class MatchedCN : public CertificateActions {
 protected:
  // Opens the second token but not the first, so a test can choose between them by the PIN it
  // sends.
  static constexpr const char* kSecondPin = "654321";
  // eToken: the fault module reporting no slot with a token; TWCA: SoftHSM with two tokens.
  void TwoModels() {
    ASSERT_TRUE(Token().AddToken("Second", kSecondPin, "87654321"));
    fault.SetSlots("0");
    // Replaces the service from SetUp, which maps just eToken.
    MakeService({{"eToken", FaultModulePath()}, {"TWCA", kSoftHsmModule}});
  }
  // Adds the first token's PIN when the test gives none. The data is taken by value, so the
  // caller's object stays unchanged, and a "pswd" already there is kept.
  Answer Match(nlohmann::json data) {
    if (!data.contains("pswd")) data["pswd"] = Token().UserPin();
    return Send("GetMatchedCN", data);
  }
  FaultSession fault;
};

TEST_F(MatchedCN, SearchesEveryModelAndEverySlotWithTheGivenPin) {
  TwoModels();
  Put(Named("Wang Xiao", "01", -5));  // expired: kept, GetMatchedCN does not check by default
  Put(Named("Wang Da", "02"));
  Put(Named("Lin Mei", "03"));
  Put(Named("Wang Er", "04"), "Second");
  Put(Named("Wang Da", "05"), "Second");

  Answer answer = Match({{"model", "eToken||TWCA"}});
  ASSERT_EQ(answer.code(), "0") << answer.message();
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Wang Xiao", "Wang Da", "Lin Mei"}));

  // The second token's PIN: the first token's login fails and only that slot is skipped.
  answer = Match({{"model", "eToken||TWCA"}, {"pswd", kSecondPin}});
  ASSERT_EQ(answer.code(), "0") << answer.message();
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Wang Er", "Wang Da"}));

  // A trailing separator; a common-name part; the expired one left out on request.
  answer = Match({{"model", "TWCA||"}, {"SearchCN", "Wang"}, {"CheckCertExpired", "Y"}});
  ASSERT_EQ(answer.code(), "0");
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Wang Da"}));

  answer = Match({{"model", "TWCA"}, {"SearchSubject", "O=Kesto Test; CN=Lin"}});
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Lin Mei"}));

  answer = Match({{"model", "eToken"}});
  EXPECT_EQ(answer.code(), "0x501");
  EXPECT_EQ(answer.message(), Bracket(kMatched, "Can't find any certificate meets the criteria"));
  answer = Match({{"model", "TWCA"}, {"pswd", "000000"}});
  EXPECT_EQ(answer.code(), "0xA0") << "every token refused the PIN";
}

// A real token locks its PIN after a few wrong tries: one request asks each token at most once,
// however often the list names its model and whichever module reaches it.
TEST_F(MatchedCN, AWrongPinIsTriedOncePerTokenInARequest) {
  Put(Named("Wang Xiao", "01"));
  auto logins = [&] {
    int count = 0;
    for (const std::string& name : fault.CallNames()) count += name == "C_Login";
    return count;
  };
  std::string fifty = "eToken";
  for (int i = 1; i < 50; ++i) fifty += i % 2 == 0 ? "||eToken" : "||ETOKEN";

  MakeService({{"eToken", FaultModulePath()}});
  fault.ClearCalls();
  // Nothing qualified because the token refused the PIN: the login's code, not "no certificate".
  const Answer refused = Match({{"model", "eToken"}, {"pswd", "000000"}});
  EXPECT_EQ(refused.code(), "0xA0");
  EXPECT_EQ(refused.message().find("Can't find any certificate"), std::string::npos) << refused.message();
  const int once = logins();
  ASSERT_GE(once, 1);
  fault.ClearCalls();
  EXPECT_EQ(Match({{"model", fifty}, {"pswd", "000000"}}).code(), "0xA0");
  EXPECT_EQ(logins(), once) << "the same module named fifty times";

  // The token refused the PIN through SoftHSM itself; the fault module reaches the same token.
  MakeService({{"eToken", kSoftHsmModule}, {"TWCA", FaultModulePath()}});
  fault.ClearCalls();
  EXPECT_EQ(Match({{"model", "eToken||TWCA"}, {"pswd", "000000"}}).code(), "0xA0");
  EXPECT_EQ(logins(), 0) << "the token that refused is not asked again through another module";

  // The right PIN still finds the certificate through either.
  const Answer answer = Match({{"model", fifty}});
  ASSERT_EQ(answer.code(), "0") << answer.message();
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Wang Xiao"}));
}

TEST_F(MatchedCN, AModuleThatCannotLoadEndsTheSearch) {
  Put(Named("Wang Xiao", "01"));
  MakeService({{"eToken", "/nonexistent/libeToken.so"}, {"TWCA", kSoftHsmModule}});
  Answer answer = Match({{"model", "eToken||TWCA"}});
  // The load failure comes first, so the matching certificate behind TWCA is not reached. With no
  // names collected, the answer is the search's own code and not the load code 0x500.
  EXPECT_EQ(answer.code(), "0x501");
  EXPECT_EQ(answer.message(), Bracket(kMatched, "Can't find any certificate meets the criteria"));
  // Names found before the failing model are answered, with the code the search ended on.
  answer = Match({{"model", "TWCA||eToken"}});
  // An error code and a result arrive together here, so a caller that looks at the code alone
  // would lose the names.
  EXPECT_EQ(answer.code(), "0x500");
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Wang Xiao"}));
  // A model LoadLib does not serve: its 501 status is the answer's.
  EXPECT_EQ(Match({{"model", "TWCA||Gemalto"}}).status, 501);
}

TEST_F(MatchedCN, CheckPrivateKeyKeepsOnlyCertificatesWithTheirKey) {
  MakeService({{"TWCA", kSoftHsmModule}});
  // Puts both a key and its certificate on the token, in contrast to the certificate written next.
  const auto identity = Token().AddIdentity("01", "Key Holder", {"Key Holder", "01"});
  ASSERT_FALSE(identity.certificate.empty());
  Put(Named("Keyless", "02"));  // its key was never on the token
  // The request's PIN logs in first, which is what makes private keys visible to this check.
  Answer answer = Match({{"model", "TWCA"}, {"CheckPrivateKey", true}});
  ASSERT_EQ(answer.code(), "0");
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Key Holder"}));
  answer = Match({{"model", "TWCA"}});
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Key Holder", "Keyless"}));
}

TEST_F(MatchedCN, RefusesMissingLongAndWronglyTypedParameters) {
  // A missing or empty value, or one of 128 characters, is refused inside the envelope under HTTP
  // 200. A value of the wrong JSON type is refused with HTTP 400 and has no message to compare.
  const struct {
    nlohmann::json data;
    int status;
    std::string message;
  } cases[] = {
      {{{"pswd", "123456"}}, 200, Bracket(kMatched, "Parameter failed, model is null")},
      {{{"model", ""}, {"pswd", "123456"}}, 200, Bracket(kMatched, "Parameter failed, model is null")},
      {{{"model", "TWCA"}}, 200, Bracket(kMatched, "Parameter failed, pswd is null")},
      {{{"model", "TWCA"}, {"pswd", "123456"}, {"SearchCN", std::string(128, 'x')}},
       200,
       Bracket(kMatched, "Parameter failed, searchCN is too long")},
      {{{"model", "TWCA"}, {"pswd", "123456"}, {"SearchSubject", std::string(128, 'x')}},
       200,
       Bracket(kMatched, "Parameter failed, searchsubject is too long")},
      {{{"model", {"TWCA"}}, {"pswd", "123456"}}, 400, ""},
      {{{"model", "TWCA"}, {"pswd", 123456}}, 400, ""},
      {{{"model", "TWCA"}, {"pswd", "123456"}, {"SearchCN", {{"a", 1}}}}, 400, ""},
      {{{"model", "TWCA"}, {"pswd", "123456"}, {"CheckPrivateKey", {1}}}, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.data.dump());
    // Uses Send and not Match, because Match would fill in the missing "pswd" that one row is
    // about.
    const Answer answer = Send("GetMatchedCN", c.data);
    EXPECT_EQ(answer.status, c.status);
    if (c.status != 200) continue;
    // The envelope code is hexadecimal: 0x190 is 400 in decimal.
    EXPECT_EQ(answer.code(), "0x190");
    EXPECT_EQ(answer.message(), c.message);
  }
}

using DiffCertByCN = CertificateActions;

// SearchCN names the certificate to leave out and must equal the whole name: "Wang Xiao" goes
// while "Wang Xiao Long" stays. In GetMatchedCN the same parameter selects, and a part of the name
// is enough.
TEST_F(DiffCertByCN, AnswersEveryOtherNameOnTheCurrentSession) {
  Put(Named("Wang Xiao", "01"));
  Put(Named("Wang Xiao Long", "02"));
  Put(Named("Wang Da", "03"));
  Put(Named("Wang Da", "04"));
  Put(Named("Old Wang", "05", -2));
  Put(Named("王小明", "06"));
  ASSERT_EQ(Load().code(), "0");

  Answer answer = Send("GetDiffCertByCN", {{"SearchCN", "Wang Xiao"}});
  ASSERT_EQ(answer.code(), "0");
  // Expired certificates are left out unless asked for; a name is listed once per certificate.
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Wang Xiao Long", "Wang Da", "Wang Da", "王小明"}));

  // The text "0" switches the expiry check off, and Old Wang, expired two days ago, joins the
  // list. The default is the opposite of GetMatchedCN's.
  answer = Send("GetDiffCertByCN", {{"SearchCN", "Wang Xiao"}, {"CheckCertExpired", "0"}});
  EXPECT_EQ(Names(answer.result()),
            (std::multiset<std::string>{"Wang Xiao Long", "Wang Da", "Wang Da", "Old Wang", "王小明"}));

  // Unlike SearchCN, the subject filter here keeps what it matches.
  answer = Send("GetDiffCertByCN", {{"SearchSubject", "CN=王"}});
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"王小明"}));

  answer = Send("GetDiffCertByCN", {{"SearchSubject", "CN=Nobody"}});
  EXPECT_EQ(answer.code(), "0x501");
  EXPECT_EQ(answer.message(), Bracket(kDiff, "Can't find any certificate meets the criteria"));

  // Without a login the private keys cannot be seen: nothing qualifies.
  EXPECT_EQ(Send("GetDiffCertByCN", {{"CheckPrivateKey", true}}).code(), "0x501");

  // A number is a type error and gives HTTP 400, while the overlong text below is refused inside
  // the envelope.
  EXPECT_EQ(Send("GetDiffCertByCN", {{"SearchCN", 5}}).status, 400);
  answer = Send("GetDiffCertByCN", {{"SearchCN", std::string(128, 'x')}});
  EXPECT_EQ(answer.code(), "0x190");
  EXPECT_EQ(answer.message(), Bracket(kDiff, "Parameter failed, searchCN is too long"));
}

// An EC certificate is listed like an RSA one, and with CheckPrivateKey kept when its EC key is
// on the token.
TEST_F(DiffCertByCN, CheckPrivateKeyAfterLogin) {
  Token().AddIdentity("01", "Key Holder", {"Key Holder", "01"});
  EvpPkeyPtr ec(EVP_EC_gen("P-384"));
  ASSERT_NE(ec, nullptr);
  const TokenKeyPair ecPair = Token().ImportKeyPair(ec.get(), "03", "EC Holder");
  ASSERT_FALSE(Token().AddCertificate(ecPair, {"EC Holder", "03"}).empty());
  Put(Named("Keyless", "02"));
  ASSERT_EQ(Load().code(), "0");
  ASSERT_EQ(Send("CheckPassword", {{"password", Token().UserPin()}}).code(), "0");
  Answer answer = Send("GetDiffCertByCN", {{"CheckPrivateKey", "true"}});
  ASSERT_EQ(answer.code(), "0");
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Key Holder", "EC Holder"}));
  answer = Send("GetDiffCertByCN", nlohmann::json::object());
  EXPECT_EQ(Names(answer.result()), (std::multiset<std::string>{"Key Holder", "EC Holder", "Keyless"}));
}

TEST_F(DiffCertByCN, AnEmptyTokenAnswersTheInventoryCode) {
  ASSERT_EQ(Load().code(), "0");
  // An empty object is accepted, since no parameter of this query is required. The refusal
  // therefore comes from the empty token.
  const Answer answer = Send("GetDiffCertByCN", nlohmann::json::object());
  EXPECT_EQ(answer.code(), "0x501");
  EXPECT_EQ(answer.message(), Bracket(kDiff, "Can't find any certificate meets the criteria"));
}

}  // namespace
}  // namespace kx::test
