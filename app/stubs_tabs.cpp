// Stand-ins for the Receive, Settings and About tabs until they are built: each keeps the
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

void makePrivateFolder(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (!ec) std::filesystem::permissions(path, std::filesystem::perms(0700), ec);
  if (ec) LOG_ERROR("create folder {}: {}", path, ec.message());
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

TabItem recvTabItem(QApplication*, QWidget*) {
  makePrivateFolder(storageRoot() + "/recv");
  tabCallbacks()[kRecvTab] = [] {};
  return {lpq("Receive"), themeIcon("download"),
          notYet(QStringLiteral("Receiving in this window is not available yet; "
                                "use the command line: zorv CODE"),
                 "recvTab")};
}

}  // namespace zorv::app
