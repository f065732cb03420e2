// The trust store on a real NSS database in a temporary folder, checked with certutil.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "base/Settings.h"
#include "service/LocalCertificates.h"
#include "service/NssTrustStore.h"
#include "tests/trust/TestSupport.h"

namespace kx {
namespace {

using trust_test::Quote;
using trust_test::RunCommand;
using trust_test::StderrCapture;
using trust_test::TempDir;

using trust_test::ListDatabase;
using trust_test::SetTrustWithCertutil;

class NssTrustStoreTest : public trust_test::CertificateSetSuite {
 protected:
  TempDir mHome;
  std::filesystem::path mDb = mHome.path() / ".pki" / "nssdb";
};

TEST_F(NssTrustStoreTest, OperationsAnswerWithTheStoreStatuses) {
  NssTrustStore store(mDb);
  EXPECT_EQ(store.CopyTrustSettings(sRootDer), kTrustNoTrustSettings) << "not in the store yet";
  EXPECT_EQ(store.SetTrustAsRoot(sRootDer), kTrustNoTrustSettings) << "nothing to trust yet";

  EXPECT_EQ(store.AddCertificate(sRootDer), kTrustOk);
  struct stat info {};
  ASSERT_EQ(stat(mDb.c_str(), &info), 0) << "the database folder is made";
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_EQ(store.AddCertificate(sRootDer), kTrustDuplicateItem);
  EXPECT_EQ(store.CopyTrustSettings(sRootDer), kTrustNoTrustSettings) << "added without trust";

  EXPECT_EQ(store.SetTrustAsRoot(sRootDer), kTrustOk);
  EXPECT_EQ(store.CopyTrustSettings(sRootDer), kTrustOk);
  auto listed = ListDatabase(mDb);
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].trust, "C,,");

  SetTrustWithCertutil(mDb, listed[0].nickname, ",,");
  EXPECT_EQ(store.CopyTrustSettings(sRootDer), kTrustNoTrustSettings) << "all trust flags cleared";
  SetTrustWithCertutil(mDb, listed[0].nickname, "P,,");
  EXPECT_EQ(store.CopyTrustSettings(sRootDer), kTrustOk) << "a setting of the user's own counts";

  const std::vector<unsigned char> notACertificate = {0x30, 0x03, 0x02, 0x01, 0x01};
  const int status = store.AddCertificate(notACertificate);
  EXPECT_NE(status, kTrustOk);
  EXPECT_NE(status, kTrustDuplicateItem);
}

// Start after start on one database, as the agent runs them: each step prepares the database (as
// a user might have left it), runs the start-up sequence and checks its log and the trust.
TEST_F(NssTrustStoreTest, StartUpSequenceTrustsOnceAndRespectsTheUsersSetting) {
  struct Step {
    const char* what;
    std::optional<std::string> trustBefore;  // set with certutil before the start
    std::vector<std::string> logged;
    std::vector<std::string> notLogged;
    std::string trustAfter;
  };
  const Step steps[] = {
      {"first start",
       std::nullopt,
       {"Install root certificate success"},
       {"Root certificate exist.", "Could not change"},
       "C,,"},
      {"second start", std::nullopt, {"Root certificate exist."}, {"Install root", "Could not change"}, "C,,"},
      {"trust changed by the user", "CT,C,", {"Root certificate exist."}, {"Could not change"}, "CT,C,"},
      {"trust removed by the user", ",,", {"Root certificate exist."}, {"Could not change"}, "C,,"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.trustBefore) {
      const auto listed = ListDatabase(mDb);
      ASSERT_EQ(listed.size(), 1u);
      SetTrustWithCertutil(mDb, listed[0].nickname, *step.trustBefore);
    }
    std::string log;
    {
      NssTrustStore store(mDb);
      StderrCapture capture;
      InstallAndTrustRoot(store, sRootDer);
      log = capture.text();
    }
    for (const auto& line : step.logged) EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const auto& line : step.notLogged) EXPECT_EQ(log.find(line), std::string::npos) << line << "\n" << log;
    const auto listed = ListDatabase(mDb);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].trust, step.trustAfter);
  }
}

// A database with a master password cannot be written without it. Nobody is asked and start-up
// goes on, reporting the failed trust change with the NSS status.
TEST_F(NssTrustStoreTest, PasswordProtectedDatabaseReportsTheFailureWithoutWaiting) {
  std::filesystem::create_directories(mDb);
  const auto passwordFile = mHome.path() / "password";
  { std::ofstream(passwordFile) << "correct horse\n"; }
  const auto made = RunCommand("certutil -N -d " + trust_test::SqlDir(mDb) + " -f " + Quote(passwordFile.string()));
  ASSERT_EQ(made.status, 0) << made.output;

  NssTrustStore store(mDb);
  StderrCapture capture;
  InstallAndTrustRoot(store, sRootDer);
  const std::string log = capture.text();
  EXPECT_NE(log.find("Could not change the trust setting for root certificate. Error: -8037"), std::string::npos)
      << log;
  EXPECT_NE(log.find("protected by a password"), std::string::npos) << log;
  for (const auto& listed : ListDatabase(mDb)) EXPECT_EQ(listed.trust, ",,");
}

}  // namespace
}  // namespace kx
