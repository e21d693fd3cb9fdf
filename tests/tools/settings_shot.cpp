// Photographs the real window on its Settings tab (every section open) or its About tab.
//   zorv_settings_shot --tab settings|about [--lang TAG] [--theme NAME] --screenshot FILE
// Storage, configuration and secrets live in a temporary folder, never in the user's own. The
// window grows to the height of the whole tab so that one picture shows all of it.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <QApplication>
#include <QMainWindow>
#include <QScrollArea>
#include <QTabBar>
#include <QTabWidget>
#include <QTemporaryDir>
#include <QTimer>

#include "widgets/accordion.hpp"
#include "core/app_state.hpp"
#include "core/do_monitor.hpp"
#include "look/i18n.hpp"
#include "prefs/prefs.hpp"
#include "settings/settings_tab.hpp"
#include "core/shell.hpp"
#include "files/staging.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "zorv/saved_options.hpp"

using namespace zorv::app;

namespace {

std::string argValue(int argc, char** argv, const std::string& name, const std::string& fallback) {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  std::string lang = argValue(argc, argv, "--lang", "en-US");
  std::string theme = argValue(argc, argv, "--theme", "system");
  std::string tab = argValue(argc, argv, "--tab", "settings");
  std::string shot = argValue(argc, argv, "--screenshot", "");
  QTemporaryDir store;
  if (!store.isValid() || shot.empty()) return 2;
  std::string root = store.path().toStdString();
  setenv("XDG_DATA_HOME", (root + "/data").c_str(), 1);
  setenv("ZORV_CONFIG_DIR", (root + "/config").c_str(), 1);
  setenv("HOME", root.c_str(), 1);
  QApplication app(argc, argv);
  setPrefs(std::make_shared<Preferences>(storageRoot() + "/preferences.json"));
  zorv::SetSecrets(zorv::FileSecretStore(root + "/secrets.json"));
  writeStartDefaults(prefs(), lang, "relay.zorv.example.org", "relay6.zorv.example.org");
  (void)prefs().SetString("theme", theme);
  (void)prefs().SetBool("hide-logo", true);
  (void)prefs().SetSecret("relay-password", "shot-only");
  (void)prefs().SetIntList("accordion", {0, 1, 2, 3, 4, 5, 6});
  setStagingDir(sendFolder);
  DoMonitor monitor(appCtx());
  setDoMonitor(&monitor);

  currentLang() = canonicalLanguageTag(lang);
  setMsgPrinter(lang);
  zorvTheme().setThemeColor(theme);
  zorvTheme().setLanguage(lang);
  zorvTheme().install(&app);
  currentTab() = tab == "about" ? kAboutTab : kSettingsTab;

  QMainWindow* window = newMainWindow();
  refreshWindow(&app, window);
  window->resize(350, 700);
  window->show();
  int status = 0;
  QTimer::singleShot(200, window, [&] {
    // Tall enough for the whole tab: the tab bar plus the scrolled content.
    auto* scroll = appTabs()->currentWidget()->findChild<QScrollArea*>();
    int extra = appTabs()->tabBar()->height() + 24;
    if (scroll && scroll->widget()) window->resize(350, std::max(700, scroll->widget()->sizeHint().height() + extra));
    QTimer::singleShot(300, window, [&] {
      QImage img = window->grab().toImage();
      if (!img.save(QString::fromStdString(shot))) {
        std::fprintf(stderr, "could not write %s\n", shot.c_str());
        status = 1;
      }
      setSettingsAccordion(nullptr);
      app.quit();
    });
  });
  app.exec();
  setDoMonitor(nullptr);
  appCtx()->Cancel();
  delete window;
  return status;
}
