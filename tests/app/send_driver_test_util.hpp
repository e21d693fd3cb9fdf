// A Send tab in a window of its own, with a fresh preference store, an empty staging folder, the
// recording platform (keep-awake calls) and the web server's hooks as a test sets them.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <QApplication>
#include <QClipboard>
#include <QDropEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QMainWindow>
#include <QMimeData>

#include "app_test_util.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "send/send_controller.hpp"
#include "send/send_monitor.hpp"
#include "send/send_tab.hpp"
#include "send_tab_widgets.hpp"
#include "files/staging.hpp"
#include "files/symlink.hpp"
#include "core/tabs.hpp"

namespace zorv::app::test {

// Swaps the process-wide state a Send tab depends on for test versions in SetUp and puts the saved
// preferences, hooks and platform back in TearDown, so tests in one process do not see each
// other's leftovers. A test calls build() to put the tab into window_, then fills its queue
// through drop() or links in the staging folder, and reads the outcome from widgets, toasts and
// the recording platform. Since the state is global, a derived SetUp calls this one first and a
// derived TearDown calls it last.
class SendDriverFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    oldPrefs_ = setPrefs(std::make_shared<Preferences>(store_.path() + "/preferences.json"));
    clearFolders();
    forwardMode() = false;
    setStagingDir(sendFolder);
    setSendStdinTask(false);
    setStartPaths({});
    setRecvReady({});
    oldHooks_ = setSendWebHooks({});
    platform_ = std::make_shared<RecordingPlatform>();
    oldPlatform_ = setPlatform(platform_);
    caffeinate(0);
    window_ = std::make_unique<QMainWindow>();
    window_->resize(420, 700);
  }
  void TearDown() override {
    // Running copies finish and their events are delivered while the window still exists; the
    // second drain handles whatever its destruction posted.
    waitCopies();
    drainEvents();
    window_.reset();
    drainEvents();
    QGuiApplication::clipboard()->clear();
    caffeinate(0);
    setPlatform(oldPlatform_);
    setSendWebHooks(oldHooks_);
    setRecvReady({});
    forwardMode() = false;
    setStagingDir(sendFolder);
    clearFolders();
    setPrefs(oldPrefs_);
  }
  static void clearFolders() {
    // With an error code remove_all does not throw, and a folder that is already gone is no error.
    std::error_code ec;
    std::filesystem::remove_all(sendFolder(), ec);
    std::filesystem::remove_all(storageRoot() + "/recv", ec);
  }

  SendTab* build() {
    TabItem item = sendTabItem(nullptr, window_.get());
    EXPECT_NE(item.content, nullptr);
    // The window takes ownership of the content, so window_.reset() also deletes the tab.
    window_->setCentralWidget(item.content);
    window_->show();
    return currentSendTab();
  }

  // Paths dropped on the window as a file manager drops them.
  void drop(const std::vector<std::string>& paths) {
    // sendEvent() delivers at once and takes no ownership, so the data must live through both
    // events and is deleted here.
    auto* mime = new QMimeData;
    QList<QUrl> urls;
    for (const auto& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p));
    mime->setUrls(urls);
    QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent ev(QPointF(20, 20), Qt::CopyAction, mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(window_.get(), &ev);
    delete mime;
  }

  bool toastShows(const QString& text, bool part = false) {
    for (auto* l : window_->findChildren<QLabel*>("toastText"))
      if (part ? l->text().contains(text) : l->text() == text) return true;
    return false;
  }

  // Declared first and so destroyed last: the preferences file lives in this folder.
  TempDir store_;
  std::shared_ptr<Preferences> oldPrefs_;
  SendWebHooks oldHooks_;
  std::shared_ptr<RecordingPlatform> platform_;
  std::shared_ptr<Platform> oldPlatform_;
  std::unique_ptr<QMainWindow> window_;
};

}  // namespace zorv::app::test
