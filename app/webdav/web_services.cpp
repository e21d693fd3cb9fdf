#include "webdav/web_services.hpp"

#include <mutex>

#include <QBuffer>
#include <QIcon>
#include <QPixmap>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "files/staging.hpp"
#include "web/call_api.hpp"
#include "web/forwarding.hpp"
#include "web/shell_hooks.hpp"

namespace zorv::app {
namespace {

// What the web pages call to refresh the Send tab's view, kept by the App.
struct SendViewRefresh {
  std::mutex mu;
  std::function<void()> fn;
};
SendViewRefresh& sendViewRefresh() { return zorvApp().part<SendViewRefresh>(); }

// The favicon: the window icon as PNG (empty when the icon resource is not there).
std::string iconPNG() {
  QPixmap pm = QIcon(":/shell/zorv-icon.svg").pixmap(64, 64);
  if (pm.isNull()) return {};
  QByteArray bytes;
  QBuffer buf(&bytes);
  buf.open(QIODevice::WriteOnly);
  pm.save(&buf, "PNG");
  return bytes.toStdString();
}

// The favicon once drawn (GUI thread: QPixmap); kept by the App.
struct WebIcon {
  std::string png;
};

}  // namespace

void setRefreshSendView(std::function<void()> fn) {
  auto& r = sendViewRefresh();
  std::lock_guard lock(r.mu);
  r.fn = std::move(fn);
}

void refreshSendView() {
  std::function<void()> fn;
  {
    auto& r = sendViewRefresh();
    std::lock_guard lock(r.mu);
    fn = r.fn;
  }
  if (fn) fn();
}

void installWebServices() {
  web::ShellHooks hooks;
  hooks.appCtx = appCtx();
  hooks.caffeinate = [](int delta) { return caffeinate(delta); };
  hooks.storageRoot = storageRoot();
  hooks.stagingDir = [] { return stagingDir(); };
  hooks.appIcon = zorvApp().part<WebIcon>().png;
  hooks.refreshSendView = [] { refreshSendView(); };
  hooks.spawn = [](std::function<void()> fn) { zorvApp().tasks().Spawn(std::move(fn)); };
  web::SetShellHooks(std::move(hooks));
  static std::once_flag once;
  std::call_once(once, [] {
    web::InstallChat(web::davServer);
    web::InstallCallRoutes(web::davServer);
    web::InstallTCPForwarding(web::davServer);
  });
}

void installWebIcon() {
  std::string& png = zorvApp().part<WebIcon>().png;
  if (png.empty()) png = iconPNG();
  web::ShellHooks hooks = web::GetShellHooks();
  hooks.appIcon = png;
  web::SetShellHooks(std::move(hooks));
}

}  // namespace zorv::app
