// The system-log writers on their kept-open connection: what a reader of the log gets (identity,
// priority, text), a logger that restarts, a logger that is missing, and the copy on standard
// error. The logger is a datagram socket bound at /dev/log by the test, as syslogd binds it.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/ServiceLog.h"
#include "base/UniqueFd.h"
#include "tests/support/EndpointFixture.h"

namespace kx {
namespace {

constexpr const char* kLogPath = "/dev/log";

// A logger at /dev/log: binds it on creation, removes it when it ends.
class FakeLogger {
 public:
  FakeLogger() {
    mSocket.reset(socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, kLogPath, sizeof address.sun_path - 1);
    mBound = mSocket && bind(mSocket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  ~FakeLogger() {
    if (mBound) std::filesystem::remove(kLogPath);
  }
  FakeLogger(const FakeLogger&) = delete;
  FakeLogger& operator=(const FakeLogger&) = delete;

  bool bound() const { return mBound; }

  // The next line of this process (others' lines are passed over), or nullopt after 2 s.
  std::optional<std::string> NextLine() {
    const std::string ours = "[" + std::to_string(getpid()) + "]: ";
    for (;;) {
      pollfd wait{mSocket.get(), POLLIN, 0};
      if (poll(&wait, 1, 2000) != 1) return std::nullopt;
      char line[4096];
      const ssize_t length = recv(mSocket.get(), line, sizeof line, 0);
      if (length <= 0) return std::nullopt;
      std::string text(line, static_cast<std::size_t>(length));
      if (text.find(ours) != std::string::npos) return text;
    }
  }

 private:
  UniqueFd mSocket;
  bool mBound = false;
};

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
    if (std::filesystem::exists(kLogPath)) GTEST_SKIP() << "a system logger owns /dev/log on this machine";
  }
  std::string Pid() const { return std::to_string(getpid()); }
};

TEST_F(SystemLog, EachWriterKeepsItsIdentityLevelAndTextOnOneConnection) {
  FakeLogger logger;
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
    FakeLogger first;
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
  FakeLogger restarted;
  ASSERT_TRUE(restarted.bound());
  ServiceLog(LOG_INFO, "after the restart");
  const auto line = restarted.NextLine();
  ASSERT_TRUE(line) << "the writer connects to the new logger";
  EXPECT_NE(line->find("]: after the restart"), std::string::npos) << *line;
}

TEST_F(SystemLog, EveryLineIsCopiedToStandardError) {
  FakeLogger logger;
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
