// The card layout: serial number, identity values, the TWCA (or BALTCA) key pair and the issued
// certificate, written and read by the card actions and checked with pkcs11-tool and openssl.
#include <algorithm>

#include "EnrolmentFixture.h"

namespace kx::test {
namespace {

// The card's data objects end in a zero byte, so seeded and expected values get one here: "Org
// Two", 7 characters, becomes 8 bytes.
Bytes WithZero(const std::string& text) {
  Bytes bytes(text.begin(), text.end());
  bytes.push_back(0);
  return bytes;
}

// Adds to Enrolment the sequence that ends with a certificate issued for the card's own key. Tests
// that need no certificate send the actions themselves.
class CardLayout : public Enrolment {
 protected:
  // makeCard, then MakeRequestCertB64; the CA issues the certificate. Returns its path.
  std::string ProvisionAndIssue(const std::string& userId, const std::string& organizationId,
                                const std::string& serialHex) {
    // gtest's ASSERT macros need a function that returns void, so failures are recorded with
    // EXPECT and the caller has to check that the returned path is not empty.
    EXPECT_EQ(Send("makeCard", {{"user_id", userId}, {"organization_id", organizationId}}).code(), "0");
    const Answer request = SendAction("MakeRequestCertB64");
    EXPECT_EQ(request.code(), "0") << request.message();
    // A refused request may carry no "result", and a const json object must not be indexed by an
    // absent key, so the function leaves before the next line does that.
    if (request.code() != "0") return {};
    return Issue(RequestFile(request.body["result"], "card"), "card", serialHex);
  }
};

TEST_F(CardLayout, SetCardSnThenGetCardSnRoundTrips) {
  ASSERT_TRUE(LoadAndLogIn());
  // Nothing has been written yet, so the reader has to report the missing object rather than an
  // empty serial number.
  EXPECT_EQ(SendAction("getCardSN").code(), "0x501");

  // The second serial starts with one character of three UTF-8 bytes. The space after \xA1 also
  // ends the hex escape, which would otherwise swallow the digits.
  for (const std::string serial : {"EOI-0001", "\xE5\x8D\xA1 0002"}) {
    SCOPED_TRACE(serial);
    // Comparing the whole body also fails on an unexpected extra member, such as a "result" from a
    // setter.
    ASSERT_EQ(Send("setCardSN", {{"serial_number", serial}}).body,
              (nlohmann::json{{"action", "setCardSN"}, {"error_code", "0"}}));
    EXPECT_EQ(SendAction("getCardSN").body,
              (nlohmann::json{{"action", "getCardSN"}, {"result", serial}, {"error_code", "0"}}));
  }
  const auto objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOICARDSN"), 1) << "the second serial number replaced the first";
  // The total catches what the label count cannot: an object left behind under some other label.
  ASSERT_EQ(objects.size(), 1u);
  EXPECT_EQ(objects[0].application, "KestoXHRService");
  // getCardSN answered the serial without the zero byte that is stored here, whereas getSID hands
  // its values back with theirs.
  EXPECT_EQ(ReadObject("data", "EOICARDSN"), WithZero("\xE5\x8D\xA1 0002")) << "stored with its zero byte";
}

// A value the card cannot hold, or its request cannot carry, is refused before the token changes:
// the card made before stays whole and its request still verifies.
TEST_F(CardLayout, ValuesTheCardCannotHoldLeaveTheOldCardAlone) {
  ASSERT_TRUE(LoadAndLogIn());
  ASSERT_EQ(Send("makeCard", {{"user_id", "A123456789"}, {"organization_id", "Org One"}}).code(), "0");
  ASSERT_EQ(Send("setCardSN", {{"serial_number", "EOI-0001"}}).code(), "0");
  // Five objects at this point: two identity values, the two halves of the key pair and the serial
  // number.
  const auto before = ListObjects();
  // Texts with an inner NUL are built with an explicit length of 5, because the plain constructor
  // would stop at the NUL and send just "AB". The 70-character values exceed the 64 characters
  // X.509 allows for a common name or an organisation name.
  const struct {
    const char* name;
    const char* action;
    nlohmann::json data;
    int status;
    const char* code;  // with status 200
  } cases[] = {
      {"a user id longer than a common name may be",
       "makeCard",
       {{"user_id", std::string(70, 'U')}, {"organization_id", "Org"}},
       200,
       "0x2013"},
      {"an organisation longer than its attribute may be",
       "makeCard",
       {{"user_id", "A1"}, {"organization_id", std::string(70, 'O')}},
       200,
       "0x2013"},
      {"a NUL inside the user id",
       "makeCard",
       {{"user_id", std::string("AB\0CD", 5)}, {"organization_id", "Org"}},
       400,
       ""},
      {"a NUL inside the serial number", "setCardSN", {{"serial_number", std::string("AB\0CD", 5)}}, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Answer answer = Send(c.action, c.data);
    EXPECT_EQ(answer.status, c.status);
    // A 400 is judged by its status alone, so the empty code in those rows is not compared.
    if (c.status == 200) {
      EXPECT_EQ(answer.code(), c.code);
    }
    // Checked after each case, so the trace names the one that added or removed an object. The
    // values and the key are checked once, after the loop.
    EXPECT_EQ(ListObjects().size(), before.size());
  }
  EXPECT_EQ(SendAction("getCardSN").body["result"], "EOI-0001");
  const Answer sid = SendAction("getSID");
  // Length 11 takes the 10 characters and the literal's own terminator, which gives the stored
  // zero byte.
  EXPECT_EQ(sid.body["result"]["sid1"], std::string("A123456789", 11)) << "with its zero byte";
  const Answer request = SendAction("MakeRequestCertB64");
  ASSERT_EQ(request.code(), "0") << request.message();
  std::string out;
  // The signature verifies only if the private key still on the token matches the public key
  // placed in the request, so this shows that the old pair survived as a pair.
  EXPECT_EQ(Shell("openssl req -verify -noout -in " + RequestFile(request.body["result"], "kept") + " 2>&1", &out), 0)
      << out;
}

// The first card gets an extra BALTCA pair, so that the second makeCard has objects of both key
// families to clear.
TEST_F(CardLayout, MakeCardReplacesTheWholeLayout) {
  ASSERT_TRUE(LoadAndLogIn());
  ASSERT_EQ(Send("makeCard", {{"user_id", "A123456789"}, {"organization_id", "Org One"}}).code(), "0");
  ASSERT_TRUE(WriteKeyPair("BALTCA.prikey", "BALTCA.pubkey", "0B"));
  // Without this check the zero counts for BALTCA further down would also hold if the pair had
  // never reached the token.
  ASSERT_EQ(Count(ListObjects(), "Private Key Object", "BALTCA.prikey"), 1);

  const Answer answer = Send("makeCard", {{"user_id", "B987654321"}, {"organization_id", "Org Two"}});
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "makeCard"}, {"error_code", "0"}}));
  const auto objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOI2SID1"), 1);
  EXPECT_EQ(Count(objects, "Data object", "EOI2SID2"), 1);
  EXPECT_EQ(Count(objects, "Public Key Object", "TWCA.pubkey"), 1);
  EXPECT_EQ(Count(objects, "Private Key Object", "TWCA.prikey"), 1);
  EXPECT_EQ(Count(objects, "Public Key Object", "BALTCA.pubkey"), 0);
  EXPECT_EQ(Count(objects, "Private Key Object", "BALTCA.prikey"), 0);
  // Two data objects and two keys. A leftover under any label not counted above would raise the
  // total.
  EXPECT_EQ(objects.size(), 4u);
  EXPECT_EQ(ReadObject("data", "EOI2SID1"), WithZero("B987654321"));
  EXPECT_EQ(ReadObject("data", "EOI2SID2"), WithZero("Org Two"));
  for (const ListedObject& object : objects) {
    if (object.kind == "Data object") {
      EXPECT_EQ(object.application, "KestoXHRService");
    }
    // The key pair ID: local time on the 24-hour clock and "Vorlane" (14 digits + 7 letters).
    if (object.kind != "Data object") {
      // The listing shows an ID in hexadecimal, two characters for each byte, so 21 bytes read as
      // 42 characters.
      EXPECT_EQ(object.id.size(), 2u * 21) << object.id;
    }
  }

  // getSID answers the whole stored values, zero byte included.
  EXPECT_EQ(SendAction("getSID").body,
            (nlohmann::json{{"action", "getSID"},
                            {"result", {{"sid1", std::string("B987654321", 11)}, {"sid2", std::string("Org Two", 8)}}},
                            {"error_code", "0"}}));
}

TEST_F(CardLayout, MakeRequestCertB64UsesTheTwcaKeyAndTheStoredValues) {
  ASSERT_TRUE(LoadAndLogIn());
  ASSERT_EQ(Send("makeCard", {{"user_id", "A123456789"}, {"organization_id", "Kesto Bank"}}).code(), "0");
  const Answer answer = SendAction("MakeRequestCertB64");
  ASSERT_EQ(answer.code(), "0") << answer.message();
  const std::string body = answer.body["result"];
  // The result is bare Base64: no PEM header or footer, and no line break at the end.
  EXPECT_EQ(body.find("-----"), std::string::npos);
  EXPECT_NE(body.back(), '\n');

  const std::string request = RequestFile(body, "card");
  std::string out;
  ASSERT_EQ(Shell("openssl req -verify -noout -in " + request + " 2>&1", &out), 0) << out;
  // The check above shows that the request is signed by the key it carries; equal moduli show that
  // this key is the one labelled TWCA.pubkey.
  EXPECT_EQ(OpenSsl("req -noout -modulus -in " + request), TokenPublicKeyModulus("TWCA.pubkey"));
  // Common name then organisation, each the whole stored value (its zero byte shows as \00).
  EXPECT_EQ(OpenSsl("req -noout -subject -nameopt RFC2253 -in " + request),
            "subject=O=Kesto Bank\\00,CN=A123456789\\00\n");
  const std::string dump = OpenSsl("asn1parse -in " + request);
  // asn1parse lists entries in encoded order, which confirms the sequence without the reversal. An
  // absent commonName would give npos, the largest value, and fail the comparison.
  EXPECT_LT(dump.find(":commonName"), dump.find(":organizationName"));
  EXPECT_TRUE(host.shown.empty());
}

TEST_F(CardLayout, MakeRequestCertB64FallsBackToTheBaltcaKeyPair) {
  // The values are written straight to the token, because makeCard would create a TWCA pair and
  // remove the BALTCA one, and the fallback would never be reached.
  ASSERT_TRUE(SharedSoftHsmToken().WriteDataObject("EOI2SID1", WithZero("C111"), "KestoXHRService"));
  ASSERT_TRUE(SharedSoftHsmToken().WriteDataObject("EOI2SID2", WithZero("Other Org"), "KestoXHRService"));
  ASSERT_TRUE(WriteKeyPair("BALTCA.prikey", "BALTCA.pubkey", "0C"));
  ASSERT_TRUE(LoadAndLogIn());

  const Answer answer = SendAction("MakeRequestCertB64");
  ASSERT_EQ(answer.code(), "0") << answer.message();
  const std::string request = RequestFile(answer.body["result"], "baltca");
  std::string out;
  ASSERT_EQ(Shell("openssl req -verify -noout -in " + request + " 2>&1", &out), 0) << out;
  EXPECT_EQ(OpenSsl("req -noout -modulus -in " + request), TokenPublicKeyModulus("BALTCA.pubkey"));

  // No key pair of either family: the search's code.
  ASSERT_TRUE(Pkcs11Tool({"--delete-object", "--type", "pubkey", "--label", "BALTCA.pubkey"}));
  // Only the public half was deleted. The private key and both identity values are still there, so
  // a lone half does not count as a pair.
  EXPECT_EQ(SendAction("MakeRequestCertB64").code(), "0x501");
}

TEST_F(CardLayout, LoadCertB64StoresTheCardKeysCertificateFromTheBundle) {
  ASSERT_TRUE(LoadAndLogIn());
  // Serial 1A2B3C4D is chosen here so that GetCertSN can be checked against a known text below.
  const std::string certificate = ProvisionAndIssue("A123456789", "Kesto Bank", "1A2B3C4D");
  ASSERT_FALSE(certificate.empty());
  // A second certificate that is not for the card's key, so the action has to pass over more than
  // one before it reaches the right one.
  factory.Issued("sub", "/CN=Kesto Sub CA", "ca", 1024, true);
  // The CA certificates first, the card's last, as Base64 broken into lines.
  const std::string bundle = BundleOf({caPath, factory.Path("sub.pem"), certificate}, "card");
  const Answer answer = Send("LoadCertB64", {{"certificate", Join(PemLines(bundle), "\n")}});
  EXPECT_EQ(answer.body, (nlohmann::json{{"action", "LoadCertB64"}, {"error_code", "0"}})) << answer.message();

  const std::string derPath = dir / "card.der";
  OpenSsl("x509 -in " + certificate + " -outform DER -out " + derPath);
  const Bytes der = ReadBytes(derPath);
  // The same certificate is stored in two forms: the data object holds the DER plus a zero byte,
  // the certificate object holds the DER exactly.
  Bytes derWithZero = der;
  derWithZero.push_back(0);
  EXPECT_EQ(ReadObject("data", "EOI2Cert"), derWithZero);
  EXPECT_EQ(ReadObject("cert", "EOI2Cert"), der);
  auto objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOI2Cert"), 1);
  EXPECT_EQ(Count(objects, "Certificate Object", "EOI2Cert"), 1);
  for (const ListedObject& object : objects)
    if (object.kind == "Data object" && object.label == "EOI2Cert") {
      EXPECT_EQ(object.application, "KestoXHRService");
    }

  EXPECT_EQ(SendAction("GetCertSN").body,
            (nlohmann::json{{"action", "GetCertSN"}, {"result", "1A2B3C4D"}, {"error_code", "0"}}));

  // Loading again (as PEM) replaces both objects.
  ASSERT_EQ(Send("LoadCertB64", {{"certificate", bundle}}).code(), "0");
  // The list is read afresh, since the earlier one describes the token before the second load.
  objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOI2Cert"), 1);
  EXPECT_EQ(Count(objects, "Certificate Object", "EOI2Cert"), 1);

  // A bundle without the card key's certificate.
  const Answer missing =
      Send("LoadCertB64", {{"certificate", Join(PemLines(BundleOf({caPath, factory.Path("sub.pem")}, "cas")), "\n")}});
  // The card's key is looked for in the bundle before anything stored is replaced, so a bundle of
  // CA certificates alone costs the card nothing.
  EXPECT_EQ(missing.code(), "0x2018");
  EXPECT_FALSE(missing.message().empty());
  EXPECT_EQ(ReadObject("cert", "EOI2Cert"), der) << "the stored certificate stays";
}

TEST_F(CardLayout, GetCertSnReadsTheCertificateObjectWhenTheDataObjectIsAbsent) {
  factory.Issued("holder", "/CN=Holder", "ca");
  OpenSsl("x509 -in " + factory.Path("holder.pem") + " -outform DER -out " + (dir / "holder.der"));
  const std::string serial = OpenSsl("x509 -in " + factory.Path("holder.pem") + " -noout -serial");
  // Only the certificate object is written. With no data object under the same label, GetCertSN
  // has to take its other source.
  ASSERT_TRUE(SharedSoftHsmToken().WriteCertificate(ReadBytes(dir / "holder.der"), "01", "EOI2Cert"));
  ASSERT_TRUE(LoadAndLogIn());
  const Answer answer = SendAction("GetCertSN");
  ASSERT_EQ(answer.code(), "0") << answer.message();
  // openssl prints "serial=" followed by the hex digits and a line break. Wrapping the answer in
  // the same way compares digits, letter case and leading zeros at once.
  EXPECT_EQ("serial=" + answer.body["result"].get<std::string>() + "\n", serial);

  // A data object that holds no certificate.
  ASSERT_TRUE(SharedSoftHsmToken().WriteDataObject("EOI2Cert", WithZero("not a certificate"), "KestoXHRService"));
  // The valid certificate object is still on the token, yet the answer is an error: the fallback
  // serves an absent data object, not an unreadable one.
  EXPECT_EQ(SendAction("GetCertSN").body, (nlohmann::json{{"action", "GetCertSN"}, {"error_code", "0x2017"}}));
}

TEST_F(CardLayout, GetSidWithoutTheOrganisationValue) {
  // The organisation value is left out on purpose, so the first lookup succeeds and the second one
  // fails.
  ASSERT_TRUE(SharedSoftHsmToken().WriteDataObject("EOI2SID1", WithZero("A1"), "KestoXHRService"));
  ASSERT_TRUE(LoadAndLogIn());
  const Answer answer = SendAction("getSID");
  EXPECT_EQ(answer.code(), "0x501");
  EXPECT_NE(answer.message().find("find data"), std::string::npos) << answer.message();
  // The user id that was found is not answered on its own; a caller gets both values or none.
  EXPECT_FALSE(answer.body.contains("result"));
}

// The writers make their new objects under pending labels before they remove the old ones. Whichever
// module call up to the first removal fails, the answer is the module's code naming the failed
// step, and the token is as it was: the same objects with the same IDs, values and key, nothing
// pending left.
TEST_F(CardLayout, AFailedStepLeavesTheTokenAsItWas) {
  ASSERT_TRUE(LoadAndLogIn("TWCA"));
  ASSERT_EQ(Send("setCardSN", {{"serial_number", "CARD-0001"}}).code(), "0");
  const std::string first = ProvisionAndIssue("A1", "Org", "71");
  ASSERT_FALSE(first.empty());
  ASSERT_EQ(Send("LoadCertB64", {{"certificate", BundleOf({first, caPath}, "first")}}).code(), "0");
  // A second certificate for the same key, for LoadCertB64 to try to replace the first with.
  const Answer request = SendAction("MakeRequestCertB64");
  ASSERT_EQ(request.code(), "0") << request.message();
  // Made from a new request by the same key, so LoadCertB64 accepts it. Serial 72 against 71 tells
  // which certificate is on the card.
  const std::string second =
      BundleOf({Issue(RequestFile(request.body["result"], "second"), "second", "72"), caPath}, "second");

  // The objects are listed before any action is sent, because the next card action may clear up an
  // unfinished write and so hide what was left. The lines are sorted since listing order need not
  // be stable; the answers and the modulus follow unsorted, at fixed places.
  auto snapshot = [&] {
    std::vector<std::string> lines;
    for (const ListedObject& object : ListObjects())
      lines.push_back(object.kind + "|" + object.label + "|" + object.id + "|" + object.application);
    std::sort(lines.begin(), lines.end());
    lines.push_back(SendAction("getCardSN").body.dump());
    lines.push_back(SendAction("getSID").body.dump());
    lines.push_back(SendAction("GetCertSN").body.dump());
    lines.push_back(TokenPublicKeyModulus("TWCA.pubkey"));
    return lines;
  };
  const std::vector<std::string> before = snapshot();

  const nlohmann::json serial = {{"serial_number", "CARD-0002"}};
  const nlohmann::json card = {{"user_id", "B2"}, {"organization_id", "Org Two"}};
  const nlohmann::json certificate = {{"certificate", second}};
  // Every step up to the removal of the first old object: the mark, each new object, each new
  // object's label set again, the commit, the first removal.
  const struct {
    const char* action;
    // A reference to one of the three json values above, which therefore have to outlive the
    // table.
    const nlohmann::json& data;
    // "Function=code@n" makes the nth call of that module function fail with the code; without
    // "@n" no single call is picked out. For makeCard, C_CreateObject @1 is the mark, @2 and @3
    // the two values; C_SetAttributeValue @1 to @4 relabel the four new objects and @5 commits.
    const char* rules;
    const char* step;
  } cases[] = {
      {"setCardSN", serial, "C_CreateObject=0x31@1", "mark the write"},
      {"setCardSN", serial, "C_CreateObject=0x31@2", "create data object \"EOICARDSN\""},
      {"setCardSN", serial, "C_SetAttributeValue=0x31@1", "label data object \"EOICARDSN\""},
      {"setCardSN", serial, "C_SetAttributeValue=0x31@2", "commit the write"},
      {"setCardSN", serial, "C_DestroyObject=0x31@1", "delete data object \"EOICARDSN\""},
      {"makeCard", card, "C_CreateObject=0x31@1", "mark the write"},
      {"makeCard", card, "C_CreateObject=0x31@2", "create data object \"EOI2SID1\""},
      {"makeCard", card, "C_CreateObject=0x31@3", "create data object \"EOI2SID2\""},
      {"makeCard", card, "C_GenerateKeyPair=0x31", "generate key pair \"TWCA.pubkey\"/\"TWCA.prikey\""},
      {"makeCard", card, "C_SetAttributeValue=0x31@1", "label data object \"EOI2SID1\""},
      {"makeCard", card, "C_SetAttributeValue=0x31@4", "label private key \"TWCA.prikey\""},
      {"makeCard", card, "C_SetAttributeValue=0x31@5", "commit the write"},
      {"makeCard", card, "C_DestroyObject=0x31@1", "delete data object \"EOI2SID1\""},
      {"LoadCertB64", certificate, "C_CreateObject=0x31@1", "mark the write"},
      {"LoadCertB64", certificate, "C_CreateObject=0x31@2", "create data object \"EOI2Cert\""},
      {"LoadCertB64", certificate, "C_CreateObject=0x31@3", "create certificate \"EOI2Cert\""},
      {"LoadCertB64", certificate, "C_SetAttributeValue=0x31@2", "label certificate \"EOI2Cert\""},
      {"LoadCertB64", certificate, "C_SetAttributeValue=0x31@3", "commit the write"},
      {"LoadCertB64", certificate, "C_DestroyObject=0x31@1", "delete data object \"EOI2Cert\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.rules);
    FaultSession fault;
    fault.SetRules(c.rules);
    const Answer answer = Send(c.action, c.data);
    // Cleared before the checks, since snapshot sends actions of its own that have to reach a
    // module without faults.
    fault.Clear();
    EXPECT_EQ(answer.code(), "0x31");
    EXPECT_NE(answer.message().find(std::string(c.step) + " failed"), std::string::npos) << answer.message();
    // Every case starts from this same state, so one that changed the token would spoil those
    // after it as well.
    EXPECT_EQ(snapshot(), before);
  }

  // Without a fault each of them replaces what was there.
  ASSERT_EQ(Send("setCardSN", {{"serial_number", "CARD-0002"}}).code(), "0");
  EXPECT_EQ(SendAction("getCardSN").body["result"], "CARD-0002");
  // This has to come before makeCard, which generates a new TWCA key: the bundle would then hold
  // no certificate for the card's key and be refused with 0x2018.
  ASSERT_EQ(Send("LoadCertB64", {{"certificate", second}}).code(), "0");
  EXPECT_EQ(SendAction("GetCertSN").body["result"], "72");
  ASSERT_EQ(Send("makeCard", {{"user_id", "B2"}, {"organization_id", "Org Two"}}).code(), "0");
  const auto objects = ListObjects();
  EXPECT_EQ(Count(objects, "Data object", "EOI2SID1"), 1);
  EXPECT_EQ(Count(objects, "Private Key Object", "TWCA.prikey"), 1);
  // makeCard replaces the identity values and the key pair but leaves the serial number in place.
  EXPECT_EQ(Count(objects, "Data object", "EOICARDSN"), 1);
}

// Objects that a write left pending, or its mark: none once a card action has run.
int PendingObjects(const std::vector<ListedObject>& objects) {
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  return static_cast<int>(std::count_if(objects.begin(), objects.end(),
                                        [](const ListedObject& object) { return object.label.rfind("KX-", 0) == 0; }));
}

// Once the old generation has begun to go, a failed step leaves the rest to the next card action,
// which finishes the write: every reader then answers the new generation whole (the request of
// the new values signed by the new key), one object under each label, nothing pending.
TEST_F(CardLayout, AWriteCutAfterItsCommitIsFinishedByTheNextCardAction) {
  ASSERT_TRUE(LoadAndLogIn("TWCA"));
  // The calls continue the count of the test above. C_DestroyObject @1 to @4 remove the four old
  // objects and @5 the mark; C_SetAttributeValue @5 is the commit and @6 to @9 give the new
  // objects their final labels.
  const struct {
    const char* rules;
    const char* step;
  } cases[] = {
      {"C_DestroyObject=0x31@2", "delete data object \"EOI2SID2\""},
      {"C_DestroyObject=0x31@4", "delete private key \"TWCA.prikey\""},
      {"C_SetAttributeValue=0x31@6", "label data object \"EOI2SID1\""},
      {"C_SetAttributeValue=0x31@9", "label private key \"TWCA.prikey\""},
      {"C_DestroyObject=0x31@5", "end the write"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rules);
    // Each case needs a complete old card. With fewer old objects there would be fewer removals,
    // and a rule such as C_DestroyObject @4 would hit another step.
    ASSERT_EQ(Send("makeCard", {{"user_id", "A1"}, {"organization_id", "Org"}}).code(), "0");
    FaultSession fault;
    fault.SetRules(c.rules);
    const Answer answer = Send("makeCard", {{"user_id", "B2"}, {"organization_id", "Org Two"}});
    fault.Clear();
    // The caller is told of a failure although the new card will win, so an error from makeCard
    // does not prove that the old card is still there.
    EXPECT_EQ(answer.code(), "0x31");
    EXPECT_NE(answer.message().find(std::string(c.step) + " failed"), std::string::npos) << answer.message();

    // getSID is the first card action after the cut, so it has to finish the write before it
    // reads.
    EXPECT_EQ(SendAction("getSID").body["result"],
              (nlohmann::json{{"sid1", std::string("B2", 3)}, {"sid2", std::string("Org Two", 8)}}));
    const Answer request = SendAction("MakeRequestCertB64");
    ASSERT_EQ(request.code(), "0") << request.message();
    const std::string path = RequestFile(request.body["result"], "finished");
    std::string out;
    EXPECT_EQ(Shell("openssl req -verify -noout -in " + path + " 2>&1", &out), 0) << out;
    // Finishing the write must not mix generations: the key that signed has to be the one now
    // labelled TWCA.pubkey.
    EXPECT_EQ(OpenSsl("req -noout -modulus -in " + path), TokenPublicKeyModulus("TWCA.pubkey"));
    EXPECT_EQ(OpenSsl("req -noout -subject -nameopt RFC2253 -in " + path), "subject=O=Org Two\\00,CN=B2\\00\n");
    // Listed after the readers, unlike in snapshot, because here they are expected to have cleared
    // the pending objects.
    const auto objects = ListObjects();
    EXPECT_EQ(PendingObjects(objects), 0);
    for (const char* label : {"EOI2SID1", "EOI2SID2"}) EXPECT_EQ(Count(objects, "Data object", label), 1) << label;
    EXPECT_EQ(Count(objects, "Public Key Object", "TWCA.pubkey"), 1);
    EXPECT_EQ(Count(objects, "Private Key Object", "TWCA.prikey"), 1);
  }
}

// A module that cannot change an object's label: the writes are made the direct way (the new
// objects under the layout's labels, then the old ones go) and still replace what was there.
TEST_F(CardLayout, AModuleThatCannotRelabelStillHasItsCardWritten) {
  ASSERT_TRUE(LoadAndLogIn("TWCA"));
  ASSERT_EQ(Send("makeCard", {{"user_id", "A1"}, {"organization_id", "Org"}}).code(), "0");
  ASSERT_EQ(Send("setCardSN", {{"serial_number", "CARD-0001"}}).code(), "0");
  FaultSession fault;
  // No "@n", so relabelling never works while the rule stands. This code makes the writers change
  // to the direct way, whereas 0x31 on the same function made them give up.
  fault.SetRules("C_SetAttributeValue=0x10");
  const Answer serial = Send("setCardSN", {{"serial_number", "CARD-0002"}});
  EXPECT_EQ(serial.body, (nlohmann::json{{"action", "setCardSN"}, {"error_code", "0"}}));
  const Answer card = Send("makeCard", {{"user_id", "B2"}, {"organization_id", "Org Two"}});
  EXPECT_EQ(card.body, (nlohmann::json{{"action", "makeCard"}, {"error_code", "0"}}));
  fault.Clear();
  EXPECT_EQ(SendAction("getCardSN").body["result"], "CARD-0002");
  EXPECT_EQ(SendAction("getSID").body["result"]["sid1"], std::string("B2", 3));
  const auto objects = ListObjects();
  EXPECT_EQ(PendingObjects(objects), 0);
  EXPECT_EQ(Count(objects, "Private Key Object", "TWCA.prikey"), 1);
  EXPECT_EQ(Count(objects, "Data object", "EOICARDSN"), 1);
  // The two identity values, the key pair and the serial number: the direct way leaves no old copy
  // behind.
  EXPECT_EQ(objects.size(), 5u);
}

TEST_F(CardLayout, MissingOrWrongParametersAnswer400WithoutTouchingTheToken) {
  ASSERT_TRUE(LoadAndLogIn());
  const struct {
    const char* action;
    // Any JSON value may stand here, so the rows cover an absent member, an empty text, a null, a
    // wrong type, and data that is not an object at all.
    nlohmann::json data;
  } cases[] = {
      {"setCardSN", nlohmann::json::object()},
      {"setCardSN", {{"serial_number", ""}}},
      {"setCardSN", {{"serial_number", 1234}}},
      {"setCardSN", "EOI-1"},
      {"makeCard", {{"user_id", "A1"}}},
      {"makeCard", {{"user_id", ""}, {"organization_id", "Org"}}},
      {"makeCard", {{"user_id", "A1"}, {"organization_id", 7}}},
      {"makeCard", {{"user_id", nullptr}, {"organization_id", "Org"}}},
      {"LoadCertB64", nlohmann::json::object()},
      {"LoadCertB64", {{"certificate", ""}}},
      {"LoadCertB64", {{"certificate", {{"pem", "x"}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.action) + " " + c.data.dump());
    EXPECT_EQ(Send(c.action, c.data).status, 400);
  }
  // The token held nothing at the start, so a single object written by any of the cases would
  // show.
  EXPECT_TRUE(ListObjects().empty());
}

}  // namespace
}  // namespace kx::test
