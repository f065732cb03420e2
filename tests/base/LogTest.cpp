// The system-log writers on their kept-open connection: what a reader of the log gets (identity,
// priority, text), a logger that restarts, a logger that is missing, and the copy on standard
// error. The logger is a datagram socket bound at /dev/log by the test, as syslogd binds it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/ServiceLog.h"
#include "tests/support/DevLog.h"
#include "tests/support/EndpointFixture.h"

namespace kx {
namespace {

using FakeLogger = test::DevLog;
// The test command's own logger (scripts/test.sh, kx_log_sink) is set aside under this name while
// a test here stands in for it; any other logger at /dev/log is a real one, and these tests skip.
constexpr const char* kTestRunLoggerVar = "KX_TEST_RUN_LOGGER";
constexpr const char* kSetAsidePath = "/dev/log.test-run-aside";

// "<priority>" and "identity[pid]: text" of a line as the C library sends it.
struct Line {
  std::string priority;
  std::string rest;
};
Line Split(const std::string& line) {
  const auto close = line.find('>');
  const auto identity = line.find(": ");
  // The time stamp between them ("Dec 16 09:50:00 ") is the logger's business.
  const auto name = line.rfind(' ', line.find('['));
  return {line.substr(0, close + 1), line.substr(name + 1, identity == std::string::npos ? 0 : std::string::npos)};
}

class SystemLog : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists(test::kDevLogPath)) return;
    const char* runLogger = std::getenv(kTestRunLoggerVar);
    if (runLogger == nullptr || std::string(runLogger) != "1") {
      GTEST_SKIP() << "a system logger owns /dev/log on this machine";
    }
    ASSERT_EQ(std::rename(test::kDevLogPath, kSetAsidePath), 0) << std::strerror(errno);
    mSetAside = true;
  }
  void TearDown() override {
    if (mSetAside) {
      EXPECT_EQ(std::rename(kSetAsidePath, test::kDevLogPath), 0) << std::strerror(errno);
    }
  }
  std::string Pid() const { return std::to_string(getpid()); }

 private:
  bool mSetAside = false;
};

TEST_F(SystemLog, EachWriterKeepsItsIdentityLevelAndTextOnOneConnection) {
  FakeLogger logger(FakeLogger::Lines::Keep);
  ASSERT_TRUE(logger.bound());
  struct Case {
    const char* identity;  // null: ServiceLog
    int level;
    const char* priority;  // facility LOG_USER (8) plus the level
  };
  const Case cases[] = {
      {nullptr, LOG_INFO, "<14>"},
      {kPkcs11LogIdentity, LOG_ERR, "<11>"},
      {kCertificateLogIdentity, LOG_WARNING, "<12>"},
      {nullptr, LOG_ERR, "<11>"},
  };
  for (const auto& c : cases) {
    if (c.identity == nullptr) {
      ServiceLog(c.level, "line %d of %s", 7, "the test");
    } else {
      WriteSystemLog(c.identity, c.level, "line %d of %s", 7, "the test");
    }
    const auto line = logger.NextLine();
    ASSERT_TRUE(line);
    const Line parts = Split(*line);
    EXPECT_EQ(parts.priority, c.priority) << *line;
    EXPECT_EQ(parts.rest, std::string(c.identity != nullptr ? c.identity : "KestoXHRService") + "[" + Pid() +
                              "]: line 7 of the test\n")
        << *line;
  }
}

TEST_F(SystemLog, ARestartedOrMissingLoggerIsFoundAgain) {
  {
    FakeLogger first(FakeLogger::Lines::Keep);
    ASSERT_TRUE(first.bound());
    ServiceLog(LOG_INFO, "before the restart");
    ASSERT_TRUE(first.NextLine());
  }
  // No logger: the line goes to the console and to standard error; nothing blocks or fails.
  {
    test::StderrCapture copy;
    ServiceLog(LOG_INFO, "while no logger listens");
    EXPECT_NE(copy.text().find("KestoXHRService[" + Pid() + "]: while no logger listens"), std::string::npos);
  }
  FakeLogger restarted(FakeLogger::Lines::Keep);
  ASSERT_TRUE(restarted.bound());
  ServiceLog(LOG_INFO, "after the restart");
  const auto line = restarted.NextLine();
  ASSERT_TRUE(line) << "the writer connects to the new logger";
  EXPECT_NE(line->find("]: after the restart"), std::string::npos) << *line;
}

TEST_F(SystemLog, EveryLineIsCopiedToStandardError) {
  FakeLogger logger(FakeLogger::Lines::Keep);
  ASSERT_TRUE(logger.bound());
  test::StderrCapture copy;
  ServiceLog(LOG_ERR, "first");
  WriteSystemLog(kPkcs11LogIdentity, LOG_INFO, "second");
  EXPECT_EQ(copy.text(), "KestoXHRService[" + Pid() + "]: first\nPKCS#11[" + Pid() + "]: second\n");
  EXPECT_TRUE(logger.NextLine());
  EXPECT_TRUE(logger.NextLine());
}

}  // namespace
}  // namespace kx
