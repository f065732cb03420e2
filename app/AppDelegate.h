#pragma once
// The tray application: status icon with its menu (About, the refused sites while there are any,
// separator, Exit), launch at login, the
// service thread with the Qt dialog host, and the menu's response to a language switch.
#include <QMenu>
#include <QObject>
#include <memory>

#include "actions/TokenSession.h"
#include "app/LaunchLanguage.h"
#include "app/Options.h"
#include "service/FirefoxProfileWatch.h"
#include "service/ServiceThread.h"
#include "ui/LanguageSwitcher.h"
#include "ui/SiteRefusals.h"

class QAction;
class QSystemTrayIcon;

namespace kx {

class TrustStore;

namespace qt {
class QtDialogHost;
}

// Switches the look-ups, refreshes the menu on the GUI thread and stores the choice, with who made
// it: once the person has chosen in the tray, a page's choice changes nothing (until the person
// chooses again, which is again the person's choice).
class StoredLanguageSwitcher final : public LanguageSwitcher {
 public:
  explicit StoredLanguageSwitcher(std::function<void()> onSwitched) : mOnSwitched(std::move(onSwitched)) {}
  bool SwitchLanguage(const std::string& languageName, LanguageChooser chooser) override;

 private:
  std::function<void()> mOnSwitched;
};

class AppDelegate final : public QObject {
 public:
  // `trust` (may be null) must outlive the delegate.
  AppDelegate(AppOptions options, TrustStore* trust);
  ~AppDelegate() override;

  // Status item and menu, launch at login, the service thread. False when the service could not
  // bind a port.
  bool applicationDidFinishLaunching();
  // Ends the service: releases a caller waiting for a dialog, then stops the service thread.
  void applicationWillTerminate();

  // The menu titles in the current language (GUI thread).
  void setLanguage();
  // The About item.
  void orderFrontStandardAboutPanelEx();

  QMenu* menu() { return &mMenu; }
  // The sites the person refused from a dialog; the menu lists them ("Refused sites"), each with
  // an item that allows it again.
  SiteRefusals& refusals() { return mRefusals; }
  QMenu* refusedSitesMenu() const { return mRefusedMenu; }
  // Rebuilds that list (each time the menu opens).
  void listRefusedSites();
  // Checks the current language in the language menu.
  void checkCurrentLanguage();
  // "Language": the three languages, each named in itself, the current one checked; choosing one
  // switches as a page's SetLanguage does and is kept for the next start, and from then on a
  // page's SetLanguage changes nothing until the person chooses again.
  QMenu* languageMenu() const { return mLanguageMenu; }
  QAction* aboutItem() const { return mAboutItem; }
  QAction* exitItem() const { return mExitItem; }
  QSystemTrayIcon* statusItem() const { return mStatusItem; }
  int servicePort() const { return mService.port(); }

 private:
  AppOptions mOptions;
  TrustStore* mTrust = nullptr;
  QSystemTrayIcon* mStatusItem = nullptr;
  QMenu mMenu;
  QAction* mAboutItem = nullptr;
  QAction* mExitItem = nullptr;
  QMenu* mRefusedMenu = nullptr;
  QAction* mRefusedItem = nullptr;
  QMenu* mLanguageMenu = nullptr;
  std::unique_ptr<qt::QtDialogHost> mDialogs;
  std::unique_ptr<StoredLanguageSwitcher> mLanguage;
  // The token session of the actions: made before the service thread starts, ended after it.
  std::unique_ptr<TokenSession> mSession;
  std::unique_ptr<FirefoxProfileWatch> mProfileWatch;  // Firefox profiles made while the agent runs
  SiteRefusals mRefusals;                              // shared with the service thread, which ends first
  ServiceThread mService;
};

}  // namespace kx
