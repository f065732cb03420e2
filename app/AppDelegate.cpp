#include "app/AppDelegate.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QSystemTrayIcon>

#include "app/LoginItems.h"
#include "app/ServiceSetup.h"
#include "base/ServiceLog.h"
#include "kx_version.h"
#include "ui/Localization.h"
#include "ui/qt/Pictures.h"
#include "ui/qt/QtDialogHost.h"
#include "ui/qt/QtText.h"
#include "ui/qt/UserSettings.h"

namespace kx {

std::string LaunchLanguageName() {
  if (const auto stored = qt::StoredLanguageChoice(); stored && HasLanguageTable(*stored)) return *stored;
  return SystemLanguageName();
}

void ApplyLaunchLanguage() { SetLaunchLanguage(LaunchLanguageName()); }

bool StoredLanguageSwitcher::SwitchLanguage(const std::string& languageName, LanguageChooser chooser) {
  if (chooser == LanguageChooser::Page && qt::LanguageChosenByPerson()) return false;
  SetLanguageBundle(languageName);
  if (mOnSwitched) mOnSwitched();
  if (!qt::StoreLanguageChoice(languageName, chooser == LanguageChooser::Person)) {
    ServiceLog(LOG_ERR, "The language choice could not be stored in %s", qt::UserSettingsPath().toUtf8().constData());
  }
  return true;
}

AppDelegate::AppDelegate(AppOptions options, TrustStore* trust) : mOptions(std::move(options)), mTrust(trust) {}

AppDelegate::~AppDelegate() { applicationWillTerminate(); }

bool AppDelegate::applicationDidFinishLaunching() {
  // Status item with its menu.
  mStatusItem = new QSystemTrayIcon(qt::StatusBarButtonImage(), this);
  mAboutItem = mMenu.addAction(qt::Text("TEXT_ABOUT"));
  // The languages, each by its own name (a person who cannot read the current one finds theirs).
  mLanguageMenu = mMenu.addMenu(qt::Text("MENU_LANGUAGE"));
  auto* languages = new QActionGroup(mLanguageMenu);
  const std::pair<const char*, const char*> ownNames[] = {
      {"en", "English"}, {"zh-Hant", "繁體中文"}, {"zh-Hans", "简体中文"}};
  for (const auto& [name, ownName] : ownNames) {
    QAction* choice = mLanguageMenu->addAction(QString::fromUtf8(ownName));
    choice->setCheckable(true);
    choice->setData(QString::fromLatin1(name));
    languages->addAction(choice);
    connect(choice, &QAction::triggered, this, [this, language = std::string(name)] {
      if (mLanguage) mLanguage->SwitchLanguage(language, LanguageChooser::Person);
    });
  }
  connect(mLanguageMenu, &QMenu::aboutToShow, this, [this] { checkCurrentLanguage(); });
  checkCurrentLanguage();
  // The sites the person refused, each to allow again; shown only while there are any.
  mRefusedMenu = new QMenu(qt::Text("MENU_REFUSED_SITES"), &mMenu);
  mRefusedItem = mMenu.addMenu(mRefusedMenu);
  mRefusedItem->setVisible(false);
  connect(&mMenu, &QMenu::aboutToShow, this, [this] { listRefusedSites(); });
  mMenu.addSeparator();
  mExitItem = mMenu.addAction(qt::Text("TEXT_EXIT"));
  mExitItem->setShortcut(QKeySequence(Qt::CTRL | Qt::Key_Q));
  mExitItem->setShortcutContext(Qt::ApplicationShortcut);
  mExitItem->setShortcutVisibleInContextMenu(true);
  connect(mAboutItem, &QAction::triggered, this, [this] { orderFrontStandardAboutPanelEx(); });
  connect(mExitItem, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);
  mStatusItem->setContextMenu(&mMenu);
  mStatusItem->setToolTip(qt::Text("TRAY_TOOLTIP"));
  mStatusItem->show();
  if (!QSystemTrayIcon::isSystemTrayAvailable()) {
    ServiceLog(LOG_INFO, "No system tray here: the agent runs without its icon");
  }

  // Launch at login.
  if (!OrbLoginItemsUtility::isAppLaunchAtLogin()) OrbLoginItemsUtility::EnableAppLaunchAtLogin();

  // Language switches refresh the menu on the GUI thread.
  QPointer<AppDelegate> self(this);
  mLanguage = std::make_unique<StoredLanguageSwitcher>([self] {
    QMetaObject::invokeMethod(
        qApp,
        [self] {
          if (self) self->setLanguage();
        },
        Qt::QueuedConnection);
  });
  SetLanguageSwitcher(mLanguage.get());

  // The service thread, with dialogs shown here.
  mDialogs = std::make_unique<qt::QtDialogHost>();
  std::string error;
  auto service = PrepareServiceOptions(mOptions, mDialogs.get(), mTrust, error, &mProfileWatch);
  if (!service) {
    ServiceLog(LOG_ERR, "The service cannot start: %s", error.c_str());
    return false;
  }
  mSession = std::make_unique<TokenSession>(service->settings);
  service->session = mSession.get();
  service->refusals = &mRefusals;
  if (mService.Start(std::move(*service)) == 0) {
    ServiceLog(LOG_ERR, "No port could be bound: the agent ends");
    return false;
  }
  ServiceLog(LOG_INFO, "Serving on 127.0.0.1:%d", mService.port());
  return true;
}

void AppDelegate::applicationWillTerminate() {
  if (mDialogs) mDialogs->Shutdown();
  mService.Stop();
  mProfileWatch.reset();
  if (CurrentLanguageSwitcher() == mLanguage.get()) SetLanguageSwitcher(nullptr);
}

void AppDelegate::listRefusedSites() {
  if (mRefusedMenu == nullptr) return;
  mRefusedMenu->clear();
  const std::vector<std::string> sites = mRefusals.Refused();
  for (const std::string& site : sites) {
    QAction* allow = mRefusedMenu->addAction(
        QString::fromStdString(FormatLocalized(LocalizedString("MENU_ALLOW_SITE_AGAIN"), {site})));
    connect(allow, &QAction::triggered, this, [this, site] {
      mRefusals.Allow(site);
      listRefusedSites();
    });
  }
  if (sites.size() > 1) {
    mRefusedMenu->addSeparator();
    connect(mRefusedMenu->addAction(qt::Text("MENU_ALLOW_ALL_SITES_AGAIN")), &QAction::triggered, this, [this] {
      mRefusals.AllowAll();
      listRefusedSites();
    });
  }
  mRefusedItem->setVisible(!sites.empty());
}

void AppDelegate::checkCurrentLanguage() {
  if (mLanguageMenu == nullptr) return;
  const QString current = QString::fromStdString(CurrentLanguageName());
  for (QAction* choice : mLanguageMenu->actions()) choice->setChecked(choice->data().toString() == current);
}

void AppDelegate::setLanguage() {
  if (mAboutItem) mAboutItem->setText(qt::Text("TEXT_ABOUT"));
  if (mLanguageMenu) mLanguageMenu->setTitle(qt::Text("MENU_LANGUAGE"));
  checkCurrentLanguage();
  if (mRefusedMenu) mRefusedMenu->setTitle(qt::Text("MENU_REFUSED_SITES"));
  listRefusedSites();
  if (mExitItem) mExitItem->setText(qt::Text("TEXT_EXIT"));
  if (mStatusItem) mStatusItem->setToolTip(qt::Text("TRAY_TOOLTIP"));
}

void AppDelegate::orderFrontStandardAboutPanelEx() {
  QMessageBox box;
  box.setWindowTitle(qt::Text("ABOUT_WINDOW_TITLE"));
  box.setIconPixmap(qt::StatusBarButtonImage().pixmap(64, 64));
  box.setText(
      QString::fromStdString(FormatLocalized(LocalizedString("ABOUT_MESSAGE"), {KX_APPLICATION_NAME, KX_VERSION})));
  box.setStandardButtons(QMessageBox::NoButton);
  box.addButton(qt::Text("TEXT_OK"), QMessageBox::AcceptRole);
  box.show();
  box.raise();
  box.activateWindow();
  box.exec();
}

}  // namespace kx
