// Stand-ins for the Settings and About tabs until they are built: each keeps the
// title, icon, folders and callback index the shell relies on and says plainly what is missing.
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include <QLabel>
#include <QVBoxLayout>

#include "base/log.hpp"
#include "i18n.hpp"
#include "prefs.hpp"
#include "relay_settings.hpp"
#include "staging.hpp"
#include "tabs.hpp"
#include "theme.hpp"

namespace zorv::app {
namespace {

std::mutex startPathsMu;
std::vector<std::string>& startPathsSlot() {
  static std::vector<std::string> paths;
  return paths;
}

QWidget* notYet(const QString& what, const QString& name) {
  auto* page = new QWidget;
  page->setObjectName(name);
  auto* box = new QVBoxLayout(page);
  auto* line = new QLabel(what, page);
  line->setObjectName("notAvailable");
  line->setWordWrap(true);
  line->setAlignment(Qt::AlignCenter);
  box->addStretch(1);
  box->addWidget(line);
  box->addStretch(1);
  return page;
}

}  // namespace

void setStartPaths(std::vector<std::string> paths) {
  std::lock_guard lock(startPathsMu);
  startPathsSlot() = std::move(paths);
}

std::vector<std::string> takeStartPaths() {
  std::lock_guard lock(startPathsMu);
  return std::exchange(startPathsSlot(), {});
}

TabItem settingsTabItem(QApplication* app, QWidget* window) { return relaySettingsTabItem(app, window); }

TabItem aboutTabItem(QApplication*, QWidget*) {
  tabCallbacks().erase(kAboutTab);
  return {QString(), themeIcon("info"),
          notYet(QStringLiteral("Zorv moves files, folders and text end to end encrypted through a relay. "
                                "This page is not available yet."),
                 "aboutTab")};
}

void saveAccordionState() {}

}  // namespace zorv::app
