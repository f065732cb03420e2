// selectCertificateBySerialNum and selectCertificateByCN through the request intake, on a real
// SoftHSM token filled with certificates of the test CA; the choice dialog through the scripted host.
#include <openssl/asn1.h>

#include <ctime>
#include <map>

#include "CertificateActionsFixture.h"
#include "ui/CertificateDialog.h"

namespace kx::test {
namespace {

constexpr const char* kBySerial =
    "-[OrbWebSocket(ActionImplement) action_get_certificate_by_SN:ParameterJSON:ResponseData:]";
constexpr const char* kByName =
    "-[OrbWebSocket(ActionImplement) action_get_certificate_by_CN:ParameterJSON:ResponseData:]";

// "yyyyMMddHHmmssZ" of a certificate's validity, written with strftime from OpenSSL's tm.
std::string DateOf(const Bytes& der, bool end) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  std::tm tm{};
  ASN1_TIME_to_tm(end ? X509_get0_notAfter(cert.get()) : X509_get0_notBefore(cert.get()), &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y%m%d%H%M%SZ", &tm);
  return text;
}

using SelectBySerial = CertificateActions;

// The serial number as a whole integer: the text names one number, in either letter case and with
// leading zeros or without; a number that merely begins with it is another certificate's.
TEST_F(SelectBySerial, FindsTheCertificateByItsSerialNumberText) {
  const Bytes plain = Put(Named("Plain", "0A1B"));
  const Bytes longer = Put(Named("Longer", "0A1B00"));
  const Bytes highBit = Put(Named("High Bit", "8F0102"));
  ASSERT_EQ(Load().code(), "0");
  const struct {
    const char* text;
    const Bytes* expected;  // null: not found
  } cases[] = {
      {"0A1B", &plain},     {"0a1b", &plain},  // either letter case
      {"000A1B", &plain},                      // leading zeros name the same number
      {"0A1B00", &longer},                     // not the certificate 0A1B
      {"0C1D", nullptr},    {"0A1BFFFF", nullptr},
      {"8F0102", &highBit},  // first bit set: DER content 00 8F 01 02, value 8F 01 02
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Answer answer = Send("selectCertificateBySerialNum", {{"serialNumber", c.text}});
    ASSERT_EQ(answer.status, 200);
    if (c.expected == nullptr) {
      EXPECT_EQ(answer.code(), "0x501");
      continue;
    }
    ASSERT_EQ(answer.code(), "0");
    EXPECT_FALSE(answer.body.contains("error_message"));
    EXPECT_EQ(answer.result()["certificate"], Base64(*c.expected));
    EXPECT_EQ(answer.result()["StartDate"], DateOf(*c.expected, false));
    EXPECT_EQ(answer.result()["EndDate"], DateOf(*c.expected, true));
  }
}

TEST_F(SelectBySerial, RefusesMissingAndBadSerialTexts) {
  Put(Named("Plain", "0A1B"));
  ASSERT_EQ(Load().code(), "0");
  ExpectRefusals(
      "selectCertificateBySerialNum",
      {
          {nlohmann::json::object(), 200, "0x190", Bracket(kBySerial, "Parameter failed, serialNumber is NULL")},
          {{{"serialNumber", ""}}, 200, "0x190", Bracket(kBySerial, "Parameter failed, serialNumber is NULL")},
          {{{"serialNumber", std::string(66, 'A')}},
           200,
           "0x190",
           Bracket(kBySerial, "Parameter failed, serialNumber is too long")},
          {{{"serialNumber", "0A1"}},
           200,
           "0x190",
           Bracket(kBySerial, "Parameter failed, serialNumber is not hexadecimal")},
          {{{"serialNumber", "0X1B"}},
           200,
           "0x190",
           Bracket(kBySerial, "Parameter failed, serialNumber is not hexadecimal")},
          {{{"serialNumber", "0B"}}, 200, "0x501", Bracket(kBySerial, "Can't find certificate in token.")},
          {{{"serialNumber", 2587}}, 400, "", ""},
          {{{"serialNumber", {"0A1B"}}}, 400, "", ""},
      });
  // 64 digits is the longest text taken; leading zeros do not change the number.
  EXPECT_EQ(Send("selectCertificateBySerialNum", {{"serialNumber", std::string(60, '0') + "0A1B"}}).code(), "0");
  EXPECT_EQ(Send("selectCertificateBySerialNum", {{"serialNumber", "0A1B" + std::string(60, '0')}}).code(), "0x501");
}

TEST_F(SelectBySerial, AnEmptyTokenAnswersTheSearchCode) {
  ASSERT_EQ(Load().code(), "0");
  const Answer answer = Send("selectCertificateBySerialNum", {{"serialNumber", "0A1B"}});
  EXPECT_EQ(answer.code(), "0x501");
  EXPECT_EQ(answer.message().rfind(Bracket(kBySerial, "[find certificate] Find Objects error:0x501"), 0), 0u)
      << answer.message();
}

using SelectByName = CertificateActions;

// The common name whole, letter case as given: no part of the name, nor of another attribute.
TEST_F(SelectByName, MatchesTheCommonNameWhole) {
  const Bytes der = Put(Named("Wang Xiao", "0A"));
  Put(Named("Wang Xiao Backup", "0A00"));
  ASSERT_EQ(Load().code(), "0");
  for (const char* name : {"Wang", "TW", "Kesto Test", "Xiao", "O=Kesto Test; CN=Wang", "ang Xia", "Wang Xiao "}) {
    SCOPED_TRACE(name);
    const Answer answer = Send("selectCertificateByCN", {{"commonName", name}});
    EXPECT_EQ(answer.code(), "0x501");
    EXPECT_EQ(answer.message(), Bracket(kByName, "Can't find certificate in token."));
  }
  {
    const char* name = "Wang Xiao";
    const Answer answer = Send("selectCertificateByCN", {{"commonName", name}});
    ASSERT_EQ(answer.code(), "0");
    EXPECT_EQ(answer.result()["certificate"], Base64(der));
    EXPECT_EQ(answer.result()["Subject"], "C=TW; O=Kesto Test; CN=Wang Xiao");
    EXPECT_EQ(answer.result()["IssuerName"], "C=TW; O=Kesto Test; CN=Kesto Test CA");
    EXPECT_EQ(answer.result()["SerialNumber"], "0A");
    EXPECT_EQ(answer.result()["StartDate"], DateOf(der, false));
    EXPECT_EQ(answer.result()["EndDate"], DateOf(der, true));
  }
  const Answer lower = Send("selectCertificateByCN", {{"commonName", "wang xiao"}});
  EXPECT_EQ(lower.code(), "0x501");
  EXPECT_EQ(lower.message(), Bracket(kByName, "Can't find certificate in token."));
}

TEST_F(SelectByName, FindsChineseAndLatinNamesAndAnswersThemAsUtf8) {
  const Bytes chinese = Put(Named("王小明", "01"));
  const Bytes latin = Put(Named("Zoë Faÿ", "02"));
  ASSERT_EQ(Load().code(), "0");
  Answer answer = Send("selectCertificateByCN", {{"commonName", "王小明"}});
  ASSERT_EQ(answer.code(), "0");
  EXPECT_EQ(answer.result()["certificate"], Base64(chinese));
  // The subject text prints characters above U+00FF as escapes (as `openssl x509 -nameopt` does).
  EXPECT_EQ(answer.result()["Subject"], "C=TW; O=Kesto Test; CN=\\U738B\\U5C0F\\U660E");
  // Its printed form names it too; a part of it does not.
  answer = Send("selectCertificateByCN", {{"commonName", "\\U738B\\U5C0F\\U660E"}});
  EXPECT_EQ(answer.result()["certificate"], Base64(chinese));
  EXPECT_EQ(Send("selectCertificateByCN", {{"commonName", "小明"}}).code(), "0x501");
  answer = Send("selectCertificateByCN", {{"commonName", "Zoë Faÿ"}});
  ASSERT_EQ(answer.code(), "0");
  EXPECT_EQ(answer.result()["certificate"], Base64(latin));
  EXPECT_EQ(answer.result()["Subject"], "C=TW; O=Kesto Test; CN=Zoë Faÿ");
}

TEST_F(SelectByName, TheLatestEndWinsWhateverTheOrderOnTheToken) {
  for (const bool laterFirst : {false, true}) {
    SCOPED_TRACE(laterFirst);
    service->session.token().finalize_token(true);
    ASSERT_TRUE(Token().Reset());
    Bytes later;
    if (laterFirst) later = Put(Named("Same Name", "02", 700));
    Put(Named("Same Name", "01", 300));
    if (!laterFirst) later = Put(Named("Same Name", "02", 700));
    MakeService();
    ASSERT_EQ(Load().code(), "0");
    const Answer answer = Send("selectCertificateByCN", {{"commonName", "Same Name"}});
    ASSERT_EQ(answer.code(), "0");
    EXPECT_EQ(answer.result()["certificate"], Base64(later));
  }
}

TEST_F(SelectByName, CertValidRefusesAnExpiredLatestMatch) {
  Put(Named("Old Name", "01", -30));
  const Bytes latestExpired = Put(Named("Old Name", "02", -3));
  const Bytes valid = Put(Named("Fresh Name", "03", -30));
  const Bytes freshValid = Put(Named("Fresh Name", "04", 200));
  ASSERT_EQ(Load().code(), "0");
  const struct {
    const char* name;
    nlohmann::json certValid;
    std::string code;
    const Bytes* expected;
  } cases[] = {
      {"Old Name", true, "0x201A", nullptr},    {"Old Name", "Yes", "0x201A", nullptr},
      {"Old Name", " +1", "0x201A", nullptr},   {"Old Name", "0", "0", &latestExpired},
      {"Old Name", false, "0", &latestExpired}, {"Fresh Name", true, "0", &freshValid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.certValid.dump());
    const Answer answer = Send("selectCertificateByCN", {{"commonName", c.name}, {"certValid", c.certValid}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.code(), c.code);
    EXPECT_FALSE(answer.body.contains("error_message"));
    if (c.expected == nullptr) {
      EXPECT_FALSE(answer.body.contains("result"));
    } else {
      EXPECT_EQ(answer.result()["certificate"], Base64(*c.expected));
    }
  }
  (void)valid;
}

TEST_F(SelectByName, MultiCertsLetsTheUserChooseAmongSeveral) {
  std::map<std::string, Bytes> bySerial;
  // Three certificates of one person (renewed twice), one of another.
  bySerial["11"] = Put(Named("Chen Yi", "11", 100));
  bySerial["12"] = Put(Named("Chen Yi", "12", 300));
  bySerial["13"] = Put(Named("Chen Yi", "13", 200));
  Put(Named("Chen Yi Jr", "15", 250));
  const Bytes single = Put(Named("Lin Si", "14"));
  ASSERT_EQ(Load().code(), "0");

  // One match: answered without a dialog.
  Answer answer = Send("selectCertificateByCN", {{"commonName", "Lin Si"}, {"multiCerts", "true"}});
  ASSERT_EQ(answer.code(), "0");
  EXPECT_EQ(answer.result()["certificate"], Base64(single));
  EXPECT_TRUE(host.shown.empty());

  // Several: the dialog lists them all; the second row is chosen.
  std::vector<CertificateRow> rows;
  host.Then([&rows](TokenWindowController& controller) {
    auto& dialog = dynamic_cast<SelectCertificationController&>(controller);
    rows = dialog.data();
    dialog.btnOK({1});
  });
  answer = Send("selectCertificateByCN", {{"commonName", "Chen Yi"}, {"multiCerts", 1}});
  ASSERT_EQ(host.shown, std::vector<std::string>{"SelectCertificationWindow"});
  ASSERT_EQ(rows.size(), 3u) << "the certificate of \"Chen Yi Jr\" is not one of them";
  for (const auto& row : rows) EXPECT_EQ(row.CommonName, "Chen Yi");
  ASSERT_EQ(answer.code(), "0");
  EXPECT_EQ(answer.result()["SerialNumber"], rows[1].serialnumber);
  EXPECT_EQ(answer.result()["certificate"], Base64(bySerial[rows[1].serialnumber]));
  EXPECT_EQ(answer.result()["EndDate"], rows[1].end_date);

  // Cancelled: code 1 and nothing else.
  host.Then([](TokenWindowController& controller) { controller.onClickedCancel(); });
  answer = Send("selectCertificateByCN", {{"commonName", "Chen Yi"}, {"multiCerts", true}});
  EXPECT_EQ(answer.code(), "0x1");
  EXPECT_FALSE(answer.body.contains("error_message"));
  EXPECT_FALSE(answer.body.contains("result"));
}

// Without a module, as every action that needs one answers: 0x500, not "not on your token".
TEST_F(SelectByName, WithoutAModuleAnswersThatNoneIsLoaded) {
  Put(Named("Wang Xiao", "0A"));
  const Answer answer = Send("selectCertificateByCN", {{"commonName", "Wang Xiao"}});
  EXPECT_EQ(answer.code(), "0x500");
  EXPECT_FALSE(answer.body.contains("result"));
}

TEST_F(SelectByName, RefusesMissingLongAndWronglyTypedParameters) {
  Put(Named("Wang Xiao", "0A"));
  ASSERT_EQ(Load().code(), "0");
  ExpectRefusals(
      "selectCertificateByCN",
      {
          {nlohmann::json::object(), 200, "0x190", Bracket(kByName, "Parameter failed, common_name is NULL")},
          {{{"commonName", ""}}, 200, "0x190", Bracket(kByName, "Parameter failed, common_name is NULL")},
          {{{"commonName", std::string(64, 'W')}},
           200,
           "0x190",
           Bracket(kByName, "Parameter failed, common_name is too long")},
          {{{"commonName",
             [] {
               std::string s;
               for (int i = 0; i < 64; ++i) s += "王";
               return s;
             }()}},
           200,
           "0x190",
           Bracket(kByName, "Parameter failed, common_name is too long")},
          {{{"commonName", std::string(63, 'W')}}, 200, "0x501", Bracket(kByName, "Can't find certificate in token.")},
          {{{"commonName", {{"cn", "Wang"}}}}, 400, "", ""},
          {{{"commonName", 7}}, 400, "", ""},
          {{{"commonName", "Wang"}, {"certValid", {true}}}, 400, "", ""},
          {{{"commonName", "Wang"}, {"multiCerts", nullptr}}, 400, "", ""},
      });
}

TEST_F(SelectByName, ASubjectWithoutCommonNameFailsTheAction) {
  Put(Named("Wang Xiao", "0A"));
  CertificateProfile nameless = Named("", "01");
  nameless.subject = {{"C", "TW"}, {"O", "No Name Inc"}};
  nameless.serialHex = "0B";
  Put(nameless);
  ASSERT_EQ(Load().code(), "0");
  const Answer answer = Send("selectCertificateByCN", {{"commonName", "Nobody At All"}});
  EXPECT_EQ(answer.code(), "0x200F");
  EXPECT_EQ(answer.message(), Bracket(kByName, "Get certificate from token failed"));
}

}  // namespace
}  // namespace kx::test
