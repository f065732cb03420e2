// The tray application in-process under the offscreen platform: menu, language switching through
// real requests, the stored choice, launch at login, ShowGR through the Qt dialog host.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QAction>
#include <QLineEdit>
#include <QPushButton>
#include <QSettings>
#include <QSystemTrayIcon>
#include <QTest>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>

#include "app/AppDelegate.h"
#include "app/LoginItems.h"
#include "tests/support/EndpointFixture.h"
#include "tests/support/FileContents.h"
#include "tests/support/HttpClient.h"
#include "tests/support/SoftHsmToken.h"
#include "tests/ui/GuiDriver.h"
#include "ui/Localization.h"
#include "ui/qt/UserSettings.h"

using namespace std::chrono_literals;

namespace {

struct Answer {
  int status = 0;
  std::string errorCode;
};

// Sends one action from another thread while this (GUI) thread runs events; `drive` (optional)
// plays the user's part in a dialog the action opens.
Answer Request(int port, const std::string& body, const std::function<void(QDialog*)>& drive = {}) {
  auto pending =
      std::async(std::launch::async, [port, body] { return kx::test::Exchange(port, kx::test::PostRequest(body)); });
  bool driven = false;
  QTimer poll;
  poll.setInterval(20);
  QObject::connect(&poll, &QTimer::timeout, [&] {
    auto* dialog = kx::test::ActiveModal<QDialog>();
    if (drive && !driven && dialog != nullptr) {
      driven = true;
      drive(dialog);
    }
  });
  poll.start();
  kx::test::RunEventsUntil([&] { return pending.wait_for(0s) == std::future_status::ready; }, 20s);
  const auto response = pending.get();
  Answer answer;
  if (!response) return answer;
  answer.status = response->status;
  const auto json = nlohmann::json::parse(response->body, nullptr, false);
  if (json.is_object() && json.contains("error_code")) answer.errorCode = json["error_code"].get<std::string>();
  return answer;
}

class TrayApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kx::test::WriteCertificateSet(resources.path(), "m7kq4vzt"));
    std::filesystem::remove(kx::qt::UserSettingsPath().toStdString());
    kx::SetLanguageBundle(std::nullopt);
    kx::SetLaunchLanguage("en");
  }
  void TearDown() override { kx::SetLanguageBundle(std::nullopt); }

  std::unique_ptr<kx::AppDelegate> Launch() {
    kx::AppOptions options;
    options.resources = resources.path();
    options.ports = kx::test::FreePorts(1);
    options.noTrust = true;
    auto app = std::make_unique<kx::AppDelegate>(options, nullptr);
    EXPECT_TRUE(app->applicationDidFinishLaunching());
    return app;
  }

  kx::test::TempDir resources;
};

TEST_F(TrayApp, MenuHasAboutSeparatorAndExitWithCtrlQ) {
  auto app = Launch();
  QList<QAction*> actions;
  for (QAction* action : app->menu()->actions()) {
    if (action->isVisible()) actions.push_back(action);  // the refused sites: only while there are any
  }
  ASSERT_EQ(actions.size(), 4);
  EXPECT_EQ(actions[0], app->aboutItem());
  EXPECT_EQ(actions[1]->menu(), app->languageMenu());
  EXPECT_TRUE(actions[2]->isSeparator());
  EXPECT_EQ(actions[3], app->exitItem());
  EXPECT_EQ(app->aboutItem()->text(), QStringLiteral("About KestoXHRService"));
  EXPECT_EQ(app->exitItem()->text(), QStringLiteral("Exit"));
  EXPECT_EQ(app->exitItem()->shortcut(), QKeySequence(QStringLiteral("Ctrl+Q")));
  EXPECT_FALSE(app->statusItem()->icon().isNull());

  // Exit ends the event loop.
  QTimer::singleShot(0, app->exitItem(), &QAction::trigger);
  QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });  // not reached when Exit works
  EXPECT_EQ(QApplication::exec(), 0);
}

TEST_F(TrayApp, SetLanguageRetitlesTheMenuAndStoresTheChoice) {
  auto app = Launch();
  const int port = app->servicePort();
  struct Step {
    const char* body;
    int status;
    const char* about;
    const char* exit;
    const char* stored;
  };
  const Step steps[] = {
      {R"({"action":"SetLanguage","data":{"language":"ZH-TW"}})", 200, "關於 KestoXHRService", "結束", "zh-Hant"},
      {R"({"action":"SetLanguage","data":{"language":"fr-fr"}})", 501, "關於 KestoXHRService", "結束", "zh-Hant"},
      {R"({"action":"SetLanguage","data":{"language":7}})", 501, "關於 KestoXHRService", "結束", "zh-Hant"},
      {R"({"action":"SetLanguage","data":{"language":"zh-cn"}})", 200, "关于 KestoXHRService", "退出", "zh-Hans"},
      {R"({"action":"SetLanguage","data":"zh-tw"})", 400, "关于 KestoXHRService", "退出", "zh-Hans"},
      {R"({"action":"SetLanguage","data":{}})", 200, "About KestoXHRService", "Exit", "en"},
  };
  for (const Step& step : steps) {
    const Answer answer = Request(port, step.body);
    EXPECT_EQ(answer.status, step.status) << step.body;
    if (step.status == 200) {
      EXPECT_EQ(answer.errorCode, "0");
    }
    kx::test::RunEventsUntil([&] { return app->exitItem()->text() == QString::fromUtf8(step.exit); }, 2s);
    EXPECT_EQ(app->aboutItem()->text(), QString::fromUtf8(step.about)) << step.body;
    EXPECT_EQ(app->exitItem()->text(), QString::fromUtf8(step.exit)) << step.body;
    EXPECT_EQ(kx::qt::StoredLanguageChoice().value_or(""), step.stored) << step.body;
  }
}

// The language menu names each language in itself, checks the current one, and switches the
// texts and the stored choice as a page's SetLanguage does; the person's choice then wins over a
// page's, which is answered as before, until the person chooses again.
TEST_F(TrayApp, LanguageMenuSwitchesAndStoresTheChoice) {
  auto app = Launch();
  auto choices = [&] {
    std::vector<std::pair<std::string, bool>> shown;
    for (QAction* choice : app->languageMenu()->actions())
      shown.emplace_back(choice->text().toStdString(), choice->isChecked());
    return shown;
  };
  EXPECT_EQ(app->languageMenu()->title(), QStringLiteral("Language"));
  EXPECT_EQ(choices(),
            (std::vector<std::pair<std::string, bool>>{{"English", true}, {"繁體中文", false}, {"简体中文", false}}));
  app->languageMenu()->actions()[2]->trigger();
  kx::test::RunEventsUntil([&] { return app->exitItem()->text() == QStringLiteral("退出"); }, 2s);
  EXPECT_EQ(app->exitItem()->text(), QStringLiteral("退出"));
  EXPECT_EQ(app->languageMenu()->title(), QStringLiteral("语言"));
  EXPECT_EQ(choices(),
            (std::vector<std::pair<std::string, bool>>{{"English", false}, {"繁體中文", false}, {"简体中文", true}}));
  EXPECT_EQ(kx::qt::StoredLanguageChoice().value_or(""), "zh-Hans");
  // A page's SetLanguage afterwards: answered as always, and the person's choice stays.
  const Answer page = Request(app->servicePort(), R"({"action":"SetLanguage","data":{"language":"zh-tw"}})");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.errorCode, "0");
  kx::test::RunEventsUntil([&] { return app->exitItem()->text() != QStringLiteral("退出"); }, 500ms);
  EXPECT_EQ(app->exitItem()->text(), QStringLiteral("退出"));
  EXPECT_EQ(app->languageMenu()->title(), QStringLiteral("语言"));
  EXPECT_EQ(kx::CurrentLanguageName(), "zh-Hans");
  EXPECT_EQ(choices(),
            (std::vector<std::pair<std::string, bool>>{{"English", false}, {"繁體中文", false}, {"简体中文", true}}));
  EXPECT_EQ(kx::qt::StoredLanguageChoice().value_or(""), "zh-Hans");
  // The person chooses again: that choice holds against pages in its turn.
  app->languageMenu()->actions()[0]->trigger();
  kx::test::RunEventsUntil([&] { return app->exitItem()->text() == QStringLiteral("Exit"); }, 2s);
  EXPECT_EQ(Request(app->servicePort(), R"({"action":"SetLanguage","data":{"language":"zh-cn"}})").status, 200);
  kx::test::RunEventsUntil([&] { return app->exitItem()->text() != QStringLiteral("Exit"); }, 500ms);
  EXPECT_EQ(app->exitItem()->text(), QStringLiteral("Exit"));
  EXPECT_EQ(kx::qt::StoredLanguageChoice().value_or(""), "en");
}

TEST_F(TrayApp, StoredChoiceIsTheLanguageOfTheNextLaunch) {
  {
    auto app = Launch();
    EXPECT_EQ(Request(app->servicePort(), R"({"action":"SetLanguage","data":{"language":"zh-tw"}})").status, 200);
  }
  // The next launch: no language bundle, only what was stored.
  kx::SetLanguageBundle(std::nullopt);
  kx::SetLaunchLanguage("en");
  QSettings raw(kx::qt::UserSettingsPath(), QSettings::IniFormat);
  EXPECT_EQ(raw.value(QStringLiteral("AppleLanguages")).toStringList(), QStringList{QStringLiteral("zh-Hant")});
  kx::ApplyLaunchLanguage();
  auto app = Launch();
  EXPECT_EQ(app->exitItem()->text(), QStringLiteral("結束"));
  EXPECT_EQ(kx::CurrentLanguageName(), "zh-Hant");
}

TEST_F(TrayApp, ShowGrAnswersZeroWhenConfirmedAndOneWhenCancelled) {
  auto app = Launch();
  const int port = app->servicePort();
  const Answer confirmed = Request(port, R"({"action":"ShowGR"})", [](QDialog* d) {
    const QString captcha = d->findChild<QPushButton*>(QStringLiteral("btnGenerateCaptcha"))->text();
    QTest::keyClicks(d->findChild<QLineEdit*>(QStringLiteral("tfPin")), captcha.toLower());
    for (int k = 0; k < 10; ++k) {
      auto* key = d->findChild<QPushButton*>(QStringLiteral("btnNum%1").arg(k));
      if (key->text() == QString::fromStdString(kx::LocalizedString("IDS_BTN_CONFIRM"))) {
        QTest::mouseClick(key, Qt::LeftButton);
        return;
      }
    }
  });
  EXPECT_EQ(confirmed.status, 200);
  EXPECT_EQ(confirmed.errorCode, "0");
  const Answer cancelled = Request(port, R"({"action":"ShowGR"})", [](QDialog* d) {
    QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
  });
  EXPECT_EQ(cancelled.errorCode, "0x1");
  const Answer closed = Request(port, R"({"action":"ShowGR"})", [](QDialog* d) { d->close(); });
  EXPECT_EQ(closed.errorCode, "0x1");
}

// Three dialogs of a site cancelled within a minute: the fourth offers to refuse the site; a
// refused site is answered at once without a dialog until the tray menu allows it again.
TEST_F(TrayApp, RefusedSitesAreListedInTheMenuAndAllowedAgainFromIt) {
  auto app = Launch();
  const int port = app->servicePort();
  for (int i = 0; i < 3; ++i) {
    const Answer cancelled = Request(port, R"({"action":"ShowGR"})", [](QDialog* d) {
      EXPECT_EQ(d->findChild<QPushButton*>(QStringLiteral("btnRefuseSite")), nullptr);
      QTest::mouseClick(d->findChild<QPushButton*>(QStringLiteral("btnCancel")), Qt::LeftButton);
    });
    EXPECT_EQ(cancelled.errorCode, "0x1");
  }
  const Answer refused = Request(port, R"({"action":"ShowGR"})", [](QDialog* d) {
    auto* refuse = d->findChild<QPushButton*>(QStringLiteral("btnRefuseSite"));
    ASSERT_NE(refuse, nullptr);
    EXPECT_EQ(refuse->text(), QStringLiteral("Refuse this site until the agent restarts"));
    QTest::mouseClick(refuse, Qt::LeftButton);
  });
  EXPECT_EQ(refused.errorCode, "0x1");
  EXPECT_EQ(Request(port, R"({"action":"GetAPIVersion"})").errorCode, "0x1");

  emit app->menu()->aboutToShow();
  EXPECT_TRUE(app->refusedSitesMenu()->menuAction()->isVisible());
  EXPECT_EQ(app->refusedSitesMenu()->title(), QStringLiteral("Refused sites"));
  const auto items = app->refusedSitesMenu()->actions();
  ASSERT_EQ(items.size(), 1);
  EXPECT_EQ(items[0]->text(), QStringLiteral("Allow http://localhost:80 again"));
  items[0]->trigger();
  EXPECT_EQ(Request(port, R"({"action":"GetAPIVersion"})").errorCode, "0");
  emit app->menu()->aboutToShow();
  EXPECT_FALSE(app->refusedSitesMenu()->menuAction()->isVisible());
}

TEST_F(TrayApp, ShutdownReleasesARequestWaitingForADialog) {
  auto app = Launch();
  const int port = app->servicePort();
  auto pending = std::async(
      std::launch::async, [port] { return kx::test::Exchange(port, kx::test::PostRequest(R"({"action":"ShowGR"})")); });
  std::this_thread::sleep_for(300ms);  // the request waits for its dialog; no events run here
  app->applicationWillTerminate();     // as after the event loop has ended
  ASSERT_EQ(pending.wait_for(10s), std::future_status::ready);
  const auto response = pending.get();
  // The service ends while the request is answered or dropped; it must not hang.
  if (response) {
    EXPECT_EQ(nlohmann::json::parse(response->body)["error_code"], "0x1");
  }
}

// ---- Launch at login --------------------------------------------------------------------------------

TEST(LaunchAtLogin, EntryIsWrittenOnceAndNamesThisProgram) {
  const auto entry = kx::AutostartEntryPath();
  ASSERT_EQ(entry.string().rfind(std::getenv("XDG_CONFIG_HOME"), 0), 0u) << entry;
  std::filesystem::remove(entry);
  EXPECT_FALSE(OrbLoginItemsUtility::isAppLaunchAtLogin());
  OrbLoginItemsUtility::EnableAppLaunchAtLogin();
  ASSERT_TRUE(std::filesystem::exists(entry));
  EXPECT_TRUE(OrbLoginItemsUtility::isAppLaunchAtLogin());
  { std::ofstream(entry, std::ios::app) << "# kept\n"; }
  OrbLoginItemsUtility::EnableAppLaunchAtLogin();  // already there: nothing is written
  const std::string text = kx::test::ReadFileText(entry);
  EXPECT_NE(text.find("# kept"), std::string::npos);
  EXPECT_NE(text.find("Exec=" + kx::DesktopExecValue(kx::ApplicationPath())), std::string::npos);

  // An entry that starts another program does not count and is replaced.
  { std::ofstream(entry, std::ios::trunc) << "[Desktop Entry]\nType=Application\nExec=/opt/other/KestoXHRService\n"; }
  EXPECT_FALSE(OrbLoginItemsUtility::isAppLaunchAtLogin());
  OrbLoginItemsUtility::EnableAppLaunchAtLogin();
  EXPECT_TRUE(OrbLoginItemsUtility::isAppLaunchAtLogin());
  OrbLoginItemsUtility::DisableAppLaunchAtLogin();
  EXPECT_FALSE(std::filesystem::exists(entry));
}

// Under a umask that leaves files open to the group (002), the autostart folders the agent makes
// are the user's alone and the entry is 0644: read as every desktop entry, changed by the user
// only (others could otherwise make the session start a program of theirs).
TEST(LaunchAtLogin, FoldersMadeAre0700AndTheEntry0644UnderAnyUmask) {
  kx::test::TempDir dir;
  const char* saved = std::getenv("XDG_CONFIG_HOME");
  const std::string keep = saved ? saved : "";
  setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
  const mode_t before = umask(002);
  OrbLoginItemsUtility::EnableAppLaunchAtLogin();
  umask(before);
  const auto entry = kx::AutostartEntryPath();
  auto mode = [](const std::filesystem::path& path) {
    struct stat info {};
    return lstat(path.c_str(), &info) == 0 ? static_cast<unsigned>(info.st_mode & 07777) : 0u;
  };
  EXPECT_EQ(entry.parent_path(), dir.path() / "config/autostart");
  EXPECT_EQ(mode(dir.path() / "config"), 0700u);
  EXPECT_EQ(mode(dir.path() / "config/autostart"), 0700u);
  EXPECT_EQ(mode(entry), 0644u);
  EXPECT_TRUE(OrbLoginItemsUtility::isAppLaunchAtLogin());
  if (saved) {
    setenv("XDG_CONFIG_HOME", keep.c_str(), 1);
  } else {
    unsetenv("XDG_CONFIG_HOME");
  }
}

TEST(LaunchAtLogin, ExecValuesRoundTrip) {
  for (const char* path :
       {"/usr/bin/KestoXHRService", "/opt/Kesto XHR/bin/agent", "/home/a\"b/$x`y\\z/agent", "/opt/100%/agent"}) {
    EXPECT_EQ(kx::ProgramOfDesktopExec(kx::DesktopExecValue(path)), path) << kx::DesktopExecValue(path);
  }
  EXPECT_EQ(kx::DesktopExecValue("/opt/Kesto XHR/agent"), "\"/opt/Kesto XHR/agent\"");
}

}  // namespace
