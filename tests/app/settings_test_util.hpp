// Fresh stores for the Settings and About tests: preferences, secrets and the configuration
// folder in a temporary folder, the start defaults written, English and the system theme.
#pragma once

#include <cstdlib>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include <QApplication>

#include "widgets/accordion.hpp"
#include "app_test_util.hpp"
#include "look/i18n.hpp"
#include "prefs/prefs.hpp"
#include "settings/settings_tab.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::app::test {

// Swaps the process-wide preferences, secret store and configuration folder for ones in a
// temporary folder before each test, and puts the old stores back afterwards. The stores go in
// before the start defaults are written, since those are written through prefs(). A derived
// fixture calls this SetUp first and this TearDown last.
struct SettingsStores : ::testing::Test {
  void SetUp() override {
    oldConfig = std::getenv("ZORV_CONFIG_DIR") ? std::getenv("ZORV_CONFIG_DIR") : "";
    setenv("ZORV_CONFIG_DIR", (dir.path() + "/config").c_str(), 1);
    oldPrefs = setPrefs(std::make_shared<Preferences>(dir.path() + "/preferences.json"));
    oldSecrets = Secrets();
    SetSecrets(FileSecretStore(dir.path() + "/secrets.json"));
    writeStartDefaults(prefs(), "en-US", "relay.test", "relay6.test");
    currentLang() = "en-US";
  }
  void TearDown() override {
    // Callbacks and queued events go first, while the test's stores are still installed; run after
    // the swap, they would work on the old ones.
    tabCallbacks().clear();
    drainEvents();
    setSettingsAccordion(nullptr);
    setPrefs(oldPrefs);
    SetSecrets(oldSecrets);
    setenv("ZORV_CONFIG_DIR", oldConfig.c_str(), 1);
    unsetenv("ZORV_AS_MOBILE");
    currentLang() = "en-US";
    setMsgPrinter("en-US");
    // The theme outlives the test, so its colour, font and language are reset before it is
    // installed again.
    zorvTheme().setThemeColor("system");
    zorvTheme().setFontName("default");
    zorvTheme().setLanguage("en-US");
    zorvTheme().install(qApp);
  }
  TempDir dir;
  std::string oldConfig;
  std::shared_ptr<Preferences> oldPrefs;
  std::shared_ptr<SecretStore> oldSecrets;
};

}  // namespace zorv::app::test
