/*
 * Gives each enrolment test an empty token, a service on it and a test CA, and wraps the
 * pkcs11-tool and openssl runs that the service's answers are checked against. SetUp resets the
 * token, has UseModels build the service, then makes the CA. Listings and object reads go through
 * Pkcs11Tool; its output lands in one log file, which ListObjects parses. RequestFile, Issue and
 * BundleOf pass file paths under `dir` from one openssl step to the next.
 */
#include "EnrolmentFixture.h"

#include <sstream>

namespace kx::test {

void Enrolment::SetUp() {
  // Drop finalizes the module and destroys the service, so none is still using the token while it
  // is reset.
  Drop();
  // Every test starts from an empty token: counts of objects are part of what is checked.
  ASSERT_TRUE(SharedSoftHsmToken().Reset());
  UseModels();
  caPath = factory.SelfSigned("ca", "/C=TW/O=Kesto Test/CN=Kesto Test CA", 2048,
                              "-addext basicConstraints=critical,CA:TRUE");
}

void Enrolment::UseModels() {
  // Does nothing when SetUp calls it, but a test that calls UseModels again needs the old service
  // finalized before the new one is built.
  Drop();
  DeploymentSettings settings;
  settings.modules = {{"eToken", kSoftHsmModule}, {"TWCA", FaultModulePath()}};
  service = std::make_unique<ActionHarness>(settings, &host);
}

bool Enrolment::LoadAndLogIn(const std::string& model) {
  const Answer loaded = Send("LoadLib", {{"model", model}});
  EXPECT_EQ(loaded.code(), "0") << loaded.message();
  const Answer login = Send("CheckPassword", {{"password", Pin()}});
  EXPECT_EQ(login.code(), "0") << login.message();
  // The session's own flag is checked too, so a "0" answer without a login counts as failure.
  return loaded.code() == "0" && login.code() == "0" && service->session.loggedIn();
}

bool Enrolment::Pkcs11Tool(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"pkcs11-tool", "--module", kSoftHsmModule, "--login", "--pin", Pin()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Each run uses the same log name, so a caller that wants the output must read it before the
  // next run.
  const auto log = dir.path() / "pkcs11-tool.log";
  const int status = RunProgram(argv, log);
  EXPECT_EQ(status, 0) << kx::test::ReadText(log.string());
  return status == 0;
}

std::vector<ListedObject> Enrolment::ListObjects() {
  std::vector<ListedObject> objects;
  // An empty list can also mean that the tool failed; Pkcs11Tool has then already recorded a test
  // failure.
  if (!Pkcs11Tool({"-O"})) return objects;
  std::istringstream in(kx::test::ReadText((dir.path() / "pkcs11-tool.log").string()));
  // Takes what follows the first colon, drops leading spaces and one pair of single quotes: "
  // label:   'abc'" gives abc.
  const auto valueOf = [](const std::string& line) {
    std::string value = line.substr(line.find(':') + 1);
    value.erase(0, value.find_first_not_of(' '));
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    return value;
  };
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("Data object", 0) == 0 || line.rfind("Certificate Object", 0) == 0 ||
        line.rfind("Public Key Object", 0) == 0 || line.rfind("Private Key Object", 0) == 0) {
      // Cuts the header to its kind: "Data object" is 11 characters; in "Private Key Object; RSA",
      // " Object" starts at 11 and is 7 long, so 18 characters remain.
      const std::size_t words = line.rfind("Data object", 0) == 0 ? 11 : line.find(" Object") + 7;
      objects.push_back({line.substr(0, words), {}, {}, {}});
      continue;
    }
    // Attributes are the indented lines below a header and belong to the last object added; lines
    // before the first header have no object to go to.
    if (objects.empty() || line.empty() || line[0] != ' ') continue;
    std::string key = line.substr(0, line.find(':'));
    key.erase(0, key.find_first_not_of(' '));
    if (key == "label") objects.back().label = valueOf(line);
    if (key == "ID") objects.back().id = valueOf(line);
    if (key == "application") objects.back().application = valueOf(line);
  }
  return objects;
}

int Enrolment::Count(const std::vector<ListedObject>& objects, const std::string& kind, const std::string& label) {
  int count = 0;
  // Kinds are compared whole, which works because ListObjects has already cut them to the bare
  // header words.
  for (const ListedObject& object : objects) count += object.kind == kind && object.label == label ? 1 : 0;
  return count;
}

Bytes Enrolment::ReadObject(const std::string& type, const std::string& label) {
  const std::string out = dir / ("read-" + type + ".bin");
  // Returning here on failure keeps an earlier read of the same type, left under the same file
  // name, from being taken for this object.
  if (!Pkcs11Tool({"--read-object", "--type", type, "--label", label, "--output-file", out})) return {};
  return ReadBytes(out);
}

std::string Enrolment::TokenPublicKeyModulus(const std::string& label) {
  const Bytes der = ReadObject("pubkey", label);
  const std::string path = dir / "token-pubkey.der";
  WriteBytes(path, der);
  return OpenSsl("rsa -pubin -inform DER -in " + path + " -noout -modulus");
}

bool Enrolment::WriteKeyPair(const std::string& privateLabel, const std::string& publicLabel,
                             const std::string& idHex) {
  // The labels also serve as file names, so they must be usable in a path and in an openssl
  // command line.
  const std::string key = dir / (privateLabel + ".key");
  const std::string pub = dir / (publicLabel + ".der");
  OpenSsl("genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key);
  OpenSsl("pkey -in " + key + " -pubout -outform DER -out " + pub);
  // The shared ID is what ties the two objects together, since their labels may differ. If the
  // private key cannot be written, the public key is not tried.
  return Pkcs11Tool(
             {"--write-object", key, "--type", "privkey", "--label", privateLabel, "--id", idHex, "--usage-sign"}) &&
         Pkcs11Tool({"--write-object", pub, "--type", "pubkey", "--label", publicLabel, "--id", idHex});
}

std::string Enrolment::RequestFile(const std::string& body, const std::string& name) {
  const std::string path = dir / (name + ".csr");
  WriteText(path, "-----BEGIN CERTIFICATE REQUEST-----\n" + body + "\n-----END CERTIFICATE REQUEST-----\n");
  return path;
}

std::string Enrolment::Issue(const std::string& requestPath, const std::string& name, const std::string& serialHex,
                             const std::string& subject) {
  const std::string pem = dir / (name + ".pem");
  std::string arguments = "x509 -req -in " + requestPath + " -CA " + caPath + " -CAkey " + (dir / "ca.key") +
                          " -set_serial 0x" + serialHex + " -days 30 -out " + pem;
  // Replaces only the subject; the certificate still carries the request's public key, so it
  // continues to match the key on the token. The quotes keep a subject with spaces in one
  // argument.
  if (!subject.empty()) arguments += " -subj '" + subject + "'";
  OpenSsl(arguments);
  return pem;
}

std::string Enrolment::BundleOf(const std::vector<std::string>& certificatePaths, const std::string& name) {
  std::string arguments = "crl2pkcs7 -nocrl -out " + (dir / (name + ".p7b"));
  for (const std::string& path : certificatePaths) arguments += " -certfile " + path;
  OpenSsl(arguments);
  return kx::test::ReadText(dir / (name + ".p7b"));
}

std::vector<std::string> Enrolment::PemLines(const std::string& pem) {
  std::vector<std::string> lines;
  std::istringstream in(pem);
  for (std::string line; std::getline(in, line);)
    if (!line.empty() && line.rfind("-----", 0) != 0) lines.push_back(line);
  return lines;
}

std::string Enrolment::Join(const std::vector<std::string>& lines, const std::string& separator) {
  std::string text;
  // The separator goes between lines and not after the last: two lines joined with "\n" contain
  // one line feed.
  for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? separator : "") + lines[i];
  return text;
}

}  // namespace kx::test
