// The per-installation certificate set, checked with the openssl command-line tool, and served by
// the real endpoint.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "actions/ActionTable.h"
#include "base/Settings.h"
#include "service/LocalCertificates.h"
#include "service/ServiceThread.h"
#include "tests/trust/TestSupport.h"

namespace kx {
namespace {

using trust_test::Quote;
using trust_test::ReadFileBytes;
using trust_test::ReadFileText;
using trust_test::RunCommand;
using trust_test::TempDir;

constexpr const char* kPassphrase = "m7kq4vzt";

std::string Openssl(const std::string& arguments) {
  const auto result = RunCommand("openssl " + arguments);
  EXPECT_EQ(result.status, 0) << "openssl " << arguments << "\n" << result.output;
  return result.output;
}

std::string Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos ? "" : "missing \"" + part + "\" in:\n" + text;
}

struct SetFiles {
  std::vector<unsigned char> rootDer, rootCer, serverCer, serverKey;
  bool operator==(const SetFiles&) const = default;
};

SetFiles ReadSet(const std::filesystem::path& dir) {
  const auto files = CertificatePathsIn(dir);
  return {ReadFileBytes(files.rootDer), ReadFileBytes(files.rootCer), ReadFileBytes(files.serverCer),
          ReadFileBytes(files.serverKey)};
}

class LocalCertificatesTest : public ::testing::Test {
 protected:
  void Make() {
    std::string error;
    ASSERT_TRUE(EnsureLocalCertificates(mDir, kPassphrase, error)) << error;
  }
  std::string Q(const std::filesystem::path& path) const { return Quote(path.string()); }

  TempDir mTemp;
  std::filesystem::path mDir = mTemp.path() / "resources";  // absent: made by the first call
  CertificatePaths mFiles = CertificatePathsIn(mDir);
};

TEST_F(LocalCertificatesTest, FirstCallMakesAVerifiableConstrainedSet) {
  Make();

  EXPECT_EQ(Openssl("verify -CAfile " + Q(mFiles.rootCer) + " " + Q(mFiles.serverCer)),
            mFiles.serverCer.string() + ": OK\n");

  const std::string root = Openssl("x509 -noout -text -in " + Q(mFiles.rootCer));
  for (const char* part : {"X509v3 Basic Constraints: critical", "CA:TRUE", "X509v3 Key Usage: critical",
                           "Certificate Sign", "X509v3 Name Constraints: critical", "IP:127.0.0.1/255.255.255.255",
                           "IP:0:0:0:0:0:0:0:1/FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF:FFFF", "DNS:localhost"}) {
    EXPECT_EQ(Contains(root, part), "");
  }
  const std::string server = Openssl("x509 -noout -text -in " + Q(mFiles.serverCer));
  for (const char* part : {"CA:FALSE", "IP Address:127.0.0.1, DNS:localhost", "TLS Web Server Authentication"}) {
    EXPECT_EQ(Contains(server, part), "");
  }
  // About two years for the server, longer for the root.
  const auto validFor = [&](const std::filesystem::path& cert, long days) {
    return RunCommand("openssl x509 -noout -checkend " + std::to_string(days * 86400) + " -in " + Q(cert)).status == 0;
  };
  EXPECT_TRUE(validFor(mFiles.serverCer, 700));
  EXPECT_FALSE(validFor(mFiles.serverCer, 740));
  EXPECT_TRUE(validFor(mFiles.rootCer, 3000));

  // The DER file is the same root as the PEM one.
  EXPECT_EQ(Openssl("x509 -inform DER -in " + Q(mFiles.rootDer)), Openssl("x509 -in " + Q(mFiles.rootCer)));

  // The server key: encrypted PKCS#8 with AES-256-CBC, readable only with the pass phrase and
  // only by the user, and the key of the server certificate.
  const std::string key = ReadFileText(mFiles.serverKey);
  EXPECT_EQ(key.rfind("-----BEGIN ENCRYPTED PRIVATE KEY-----", 0), 0u) << key;
  EXPECT_EQ(Contains(Openssl("asn1parse -in " + Q(mFiles.serverKey)), "aes-256-cbc"), "");
  EXPECT_EQ(Openssl("pkey -pubout -passin pass:" + std::string(kPassphrase) + " -in " + Q(mFiles.serverKey)),
            Openssl("x509 -noout -pubkey -in " + Q(mFiles.serverCer)));
  const auto wrong = RunCommand("openssl pkey -noout -passin pass:m7kq4vzu -in " + Q(mFiles.serverKey));
  EXPECT_NE(wrong.status, 0) << wrong.output;
  struct stat info {};
  ASSERT_EQ(stat(mFiles.serverKey.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);

  // Exactly the four files: no temporary file left, no key of the root anywhere.
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(mDir)) names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"KestoRootCA.cer", "KestoRootCA.der", "KestoXHRServer.cer",
                                             "KestoXHRServer.key"}));
}

unsigned ModeOf(const std::filesystem::path& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
}

// Whatever the umask (002 here, as many desktops set it), the folders made for the set are the
// user's alone and so is every file; a resources folder of the user's that an earlier version
// left open to others is narrowed, set complete or not.
TEST_F(LocalCertificatesTest, FoldersAre0700AndFiles0600UnderAnyUmask) {
  const mode_t before = umask(002);
  const auto deep = mTemp.path() / "data/KestoXHRService/resources";
  std::string error;
  EXPECT_TRUE(EnsureLocalCertificates(deep, kPassphrase, error)) << error;
  for (const auto& folder : {deep.parent_path().parent_path(), deep.parent_path(), deep}) {
    EXPECT_EQ(ModeOf(folder), 0700u) << folder;
  }
  const auto files = CertificatePathsIn(deep);
  for (const auto* file : {&files.rootDer, &files.rootCer, &files.serverCer, &files.serverKey}) {
    EXPECT_EQ(ModeOf(*file), 0600u) << *file;
  }

  // A complete set in a folder open to the group, as the earlier version made it under umask 002.
  ASSERT_EQ(chmod(deep.c_str(), 0775), 0);
  EXPECT_TRUE(EnsureLocalCertificates(deep, kPassphrase, error)) << error;
  EXPECT_EQ(ModeOf(deep), 0700u);
  umask(before);
}

TEST_F(LocalCertificatesTest, CompleteSetIsLeftAlone) {
  Make();
  const SetFiles before = ReadSet(mDir);
  const auto written = std::filesystem::last_write_time(mFiles.serverKey);
  Make();
  EXPECT_TRUE(ReadSet(mDir) == before);
  EXPECT_EQ(std::filesystem::last_write_time(mFiles.serverKey), written);
}

// Any file missing, or a server certificate that is about to end (its root can sign no other),
// gives a whole new set: a new root, and a server certificate and key that belong to it.
TEST_F(LocalCertificatesTest, IncompleteOrEndingSetIsMadeAnewWhole) {
  struct Case {
    const char* what;
    std::filesystem::path CertificatePaths::*file;
    bool remove;  // else: replace with a certificate that ends in 29 days (renewed within 30)
  };
  const Case cases[] = {
      {"root der missing", &CertificatePaths::rootDer, true},
      {"root cer missing", &CertificatePaths::rootCer, true},
      {"server cer missing", &CertificatePaths::serverCer, true},
      {"server key missing", &CertificatePaths::serverKey, true},
      {"server certificate ends in 29 days", &CertificatePaths::serverCer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove_all(mDir);
    Make();
    const SetFiles before = ReadSet(mDir);
    const auto& path = mFiles.*(c.file);
    if (c.remove) {
      std::filesystem::remove(path);
    } else {
      Openssl(
          "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -subj /CN=localhost "
          "-days 29 -out " +
          Q(path));
    }
    Make();
    const SetFiles after = ReadSet(mDir);
    EXPECT_NE(after.rootDer, before.rootDer);
    EXPECT_NE(after.rootCer, before.rootCer);
    EXPECT_NE(after.serverCer, before.serverCer);
    EXPECT_NE(after.serverKey, before.serverKey);
    EXPECT_EQ(Openssl("verify -CAfile " + Q(mFiles.rootCer) + " " + Q(mFiles.serverCer)),
              mFiles.serverCer.string() + ": OK\n");
    EXPECT_EQ(Openssl("pkey -pubout -passin pass:" + std::string(kPassphrase) + " -in " + Q(mFiles.serverKey)),
              Openssl("x509 -noout -pubkey -in " + Q(mFiles.serverCer)));
  }
}

// The other side of the 30-day edge: a server certificate with 31 days left is still used.
TEST_F(LocalCertificatesTest, ServerCertificateWithMoreThanThirtyDaysLeftIsKept) {
  Make();
  Openssl(
      "req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout /dev/null -subj /CN=localhost "
      "-days 31 -out " +
      Q(mFiles.serverCer));
  const SetFiles before = ReadSet(mDir);
  Make();
  EXPECT_TRUE(ReadSet(mDir) == before);
}

TEST_F(LocalCertificatesTest, EmptyPassphraseIsRefusedAndNothingIsWritten) {
  std::string error;
  EXPECT_FALSE(EnsureLocalCertificates(mDir, "", error));
  EXPECT_FALSE(error.empty());
  EXPECT_FALSE(std::filesystem::exists(mFiles.serverKey));
}

// The real endpoint serves TLS with the set; a client that trusts the root (and only that root)
// accepts it under both names of the loopback endpoint.
TEST_F(LocalCertificatesTest, EndpointServesTlsThatTheRootVouchesFor) {
  Make();
  TempDir other;
  std::string error;
  ASSERT_TRUE(EnsureLocalCertificates(other.path(), kPassphrase, error)) << error;

  ServiceOptions options;
  options.files = mFiles;
  options.ports = {trust_test::FreePort()};
  options.actions = DefaultActionTable();
  ServiceThread thread;
  const int port = thread.Start(std::move(options));
  ASSERT_NE(port, 0);

  struct Case {
    const char* what;
    std::string host;
    std::filesystem::path caFile;
    bool accepted;
  };
  const Case cases[] = {
      {"IP address", "127.0.0.1", mFiles.rootCer, true},
      {"localhost", "localhost", mFiles.rootCer, true},
      {"root of another installation", "127.0.0.1", CertificatePathsIn(other.path()).rootCer, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string url = "https://" + c.host + ":" + std::to_string(port) + "/";
    const auto result = RunCommand("curl -sS --max-time 10 --resolve localhost:" + std::to_string(port) +
                                   ":127.0.0.1 --cacert " + Q(c.caFile) +
                                   " -H 'Referer: http://localhost/' -H 'Content-Type: application/json' "
                                   "-d '{\"action\":\"GetAPIVersion\"}' " +
                                   url);
    if (c.accepted) {
      EXPECT_EQ(result.status, 0) << result.output;
      EXPECT_EQ(Contains(result.output, "\"error_code\":\"0\""), "");
    } else {
      EXPECT_EQ(result.status, 60) << "certificate refused\n" << result.output;
    }
  }
}

}  // namespace
}  // namespace kx
