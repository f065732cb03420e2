// The signer lookups of the sign actions, on a real SoftHSM token: by common name (whole, latest end
// of validity wins, Chinese names) and by serial number (the whole integer), with the expired,
// not-found and area-too-small outcomes.
#include <array>

#include "CertificateActionsFixture.h"
#include "actions/CertificateActions.h"

namespace kx::test {
namespace {

struct Lookup {
  ResultCode code = 0;
  Bytes modulus;
  Bytes der;
};

class SignerLookup : public CertificateActions {
 protected:
  Lookup ByName(const std::string& name, std::uint32_t capacity = 9068) {
    return Run(
        [&](unsigned char* m, std::uint32_t* ml, unsigned char* s, std::uint32_t* sl) {
          return get_cert_modulus_by_commonName(service->session, name, m, ml, s, sl, lookupMessage);
        },
        capacity);
  }
  Lookup BySerial(const std::string& serial, std::uint32_t capacity = 9068) {
    return Run(
        [&](unsigned char* m, std::uint32_t* ml, unsigned char* s, std::uint32_t* sl) {
          return get_cert_modulus_by_serialNo(service->session, serial, m, ml, s, sl, lookupMessage);
        },
        capacity);
  }

 private:
  template <class F>
  Lookup Run(F call, std::uint32_t capacity) {
    std::array<unsigned char, 2048> modulus{};
    std::vector<unsigned char> area(capacity);
    std::uint32_t modulusLength = 0;
    std::uint32_t length = capacity;
    Lookup out;
    out.code = call(modulus.data(), &modulusLength, area.data(), &length);
    out.modulus.assign(modulus.begin(), modulus.begin() + modulusLength);
    out.der.assign(area.begin(), area.begin() + length);
    return out;
  }
};

TEST_F(SignerLookup, ByCommonNameAnswersTheLatestEndingMatchWhateverTheOrder) {
  EvpPkeyPtr otherKey(EVP_RSA_gen(2048));
  const Bytes laterDer = Put(Named("Wang Xiao", "0A", 800), {}, otherKey.get());
  Put(Named("Wang Xiao", "0B", 400));
  Put(Named("Lin Mei", "0C", 3000));
  ASSERT_EQ(Load().code(), "0");

  const Lookup found = ByName("Wang Xiao");
  EXPECT_EQ(found.code, 0u);
  EXPECT_EQ(found.der, laterDer);
  EXPECT_EQ(found.modulus, ModulusOf(otherKey.get()));
  // A part of the name is not the name.
  EXPECT_EQ(ByName("Wang").code, 0x501u);
  EXPECT_EQ(ByName("Wang Xia").code, 0x501u);
}

TEST_F(SignerLookup, ByCommonNameFindsAChineseName) {
  const Bytes der = Put(Named("王小明", "1234"));
  Put(Named("Wang Xiao", "0B"));
  ASSERT_EQ(Load().code(), "0");
  const Lookup found = ByName("王小明");
  EXPECT_EQ(found.code, 0u);
  EXPECT_EQ(found.der, der);
  // The escaped form the subject text prints still works as before.
  EXPECT_EQ(ByName("\\U738B\\U5C0F\\U660E").der, der);
}

TEST_F(SignerLookup, BySerialIsTheWholeNumberInEitherLetterCase) {
  const Bytes der = Put(Named("Serial Holder", "0A1B2C"));
  const Bytes longer = Put(Named("Serial Holder Backup", "0A1B2C00"));
  ASSERT_EQ(Load().code(), "0");
  EXPECT_EQ(BySerial("0A1B2C").der, der);
  EXPECT_EQ(BySerial("0a1b2c").der, der);
  EXPECT_EQ(BySerial("0A1B2C00").der, longer);
  const Lookup part = BySerial("1B");
  EXPECT_EQ(part.code, 0x501u);
  EXPECT_TRUE(part.der.empty());
  EXPECT_EQ(
      lookupMessage,
      "[-[OrbWebSocket(ActionImplement) get_cert_modulus_by_serialNo:modulus:modulusLen:signature:signatureLen:]] "
      "Can't find certificate in token when serialNo = [1B].");
}

TEST_F(SignerLookup, ExpiredNotFoundAndTooSmallAnAreaFail) {
  Put(Named("Old Timer", "21", -10));
  CertificateProfile big = Named("Big One", "22");
  big.padding = 400;
  const Bytes bigDer = Put(big);
  ASSERT_GT(bigDer.size(), 1000u);
  ASSERT_EQ(Load().code(), "0");

  const Lookup expired = ByName("Old Timer");
  EXPECT_EQ(expired.code, 0x201Au);
  EXPECT_TRUE(expired.der.empty());
  EXPECT_EQ(expired.modulus, ModulusOf(SharedKey()));  // the modulus of the chosen one is still given
  EXPECT_EQ(
      lookupMessage,
      "[-[OrbWebSocket(ActionImplement) get_cert_modulus_by_commonName:modulus:modulusLen:signature:signatureLen:]] "
      "Can't find certificate in token when common name = [Old Timer].");

  EXPECT_EQ(ByName("Nobody").code, 0x501u);

  const Lookup small = ByName("Big One", 1000);
  EXPECT_EQ(small.code, 0x2003u);
  EXPECT_TRUE(small.der.empty());
  EXPECT_EQ(
      lookupMessage,
      "[-[OrbWebSocket(ActionImplement) get_cert_modulus_by_commonName:modulus:modulusLen:signature:signatureLen:]] "
      "not enough memory for storing signature");
  EXPECT_EQ(ByName("Big One", static_cast<std::uint32_t>(bigDer.size())).der, bigDer);
}

TEST_F(SignerLookup, ALaterChoiceIsNotLimitedByTheLengthOfAnEarlierOne) {
  // The first match fills the area with a short certificate; a later-ending, longer one must still
  // fit the area's full capacity.
  Put(Named("Grow", "31", 100));
  CertificateProfile longer = Named("Grow", "32", 900);
  longer.padding = 300;
  const Bytes longerDer = Put(longer);
  Put(Named("Grow", "33", 100));
  ASSERT_EQ(Load().code(), "0");
  const Lookup found = ByName("Grow", 4000);
  EXPECT_EQ(found.code, 0u);
  EXPECT_EQ(found.der, longerDer);
}

TEST_F(SignerLookup, WithoutModuleNothingIsFound) { EXPECT_EQ(ByName("Anyone").code, 0x501u); }

}  // namespace
}  // namespace kx::test
