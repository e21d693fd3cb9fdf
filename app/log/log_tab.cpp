/*
 * Builds the Log tab around the sink's view and runs its level switch and export. An export first
 * copies the full log to the clipboard, then offers a file picker, or writes into Downloads when
 * dialogs are off or the picker reports an error. The level switch sets the running logger and the
 * stored preference together. The log text, the view and the wrap state live in the sink, so they
 * do not depend on one build of the page.
 */
#include "log/log_tab.hpp"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include "core/app_state.hpp"
#include "base/log.hpp"
#include "widgets/dialogs.hpp"
#include "look/i18n.hpp"
#include "log/log_sink.hpp"
#include "core/platform.hpp"
#include "prefs/prefs.hpp"
#include "core/shell_env.hpp"
#include "files/storage.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "widgets/tab_layout.hpp"

namespace zorv::app {
namespace {

constexpr const char* kDownloadsMissing = "The Downloads folder {} is missing";
constexpr const char* kLogNotSaved = "{} not saved: {}\nThe log is on the clipboard.";

// Decides both whether the check starts ticked and whether the export button shows; "trace" counts
// as debug.
bool isDebugLevel(const std::string& level) { return level == "debug" || level == "trace"; }

// The file written, or why none was.
Result<QString> saveIntoDownloads(const std::string& log) {
  // Without the folder the path lookup would only say "Not a directory".
  if (auto dir = DownloadDir(); dir && !QFileInfo(dir->toLocalFile()).isDir()) {
    // Reached when the folder's path is known but no directory is there; a failed lookup goes on
    // to ChildDownload instead.
    auto missing = Fail(lpf(kDownloadsMissing, dir->toLocalFile().toStdString()));
    LOG_ERROR("append child {} to Downloads: {}", kDebugLogFile, missing.error());
    return missing;
  }
  auto child = ChildDownload(kDebugLogFile);
  if (!child) {
    LOG_ERROR("append child {} to Downloads: {}", kDebugLogFile, child.error());
    return std::unexpected(child.error());
  }
  QString path = child->uri.toLocalFile();
  QFile file(path);
  // Starts as success with the path; a failed step below replaces it with its error.
  Result<QString> out = path;
  if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
    out = Failf("writer {}: {}", path.toStdString(), file.errorString().toStdString());
  } else if (file.write(log.data(), qint64(log.size())) != qint64(log.size()) || !file.flush()) {
    // QFile buffers its writes, so a full disk may show up only at the flush; that is why the
    // flush counts as part of writing.
    out = Failf("log saved {}: {}", path.toStdString(), file.errorString().toStdString());
  }
  if (out) {
    LOG_DEBUG("log saved {}", path.toStdString());
  } else {
    LOG_ERROR("{}", out.error());
  }
  file.close();
  // Runs after the file is closed, and after a failure as well; release may be unset.
  if (child->release) child->release();
  return out;
}

// Where the log went when it went to Downloads, or why it went nowhere.
void showSavedIntoDownloads(QWidget* window, const Result<QString>& saved) {
  auto* info = saved ? new QMessageBox(QMessageBox::Information, lpq("Saved all files to") + " Download", *saved,
                                       QMessageBox::Ok, window)
                     : new QMessageBox(QMessageBox::Warning, lpq("Export full log"),
                                       lpqf(kLogNotSaved, kDebugLogFile, saved.error().text()), QMessageBox::Ok, window);
  info->setObjectName("exportInfo");
  // open() returns at once, so the box has to free itself when closed.
  info->setAttribute(Qt::WA_DeleteOnClose);
  info->open();
}

void exportFullLog(QWidget* window) {
  LogWriter* sink = guiLogWriter();
  std::string log = sink ? sink->fullLog() : std::string();
  LOG_DEBUG("Log copied to clipboard");
  // Done before any file work, so the log is on the clipboard even when saving fails, as the text
  // of kLogNotSaved promises.
  QGuiApplication::clipboard()->setText(QString::fromStdString(log));

  QPointer<QWidget> win(window);
  // Holds its own copy of the log and a guarded window pointer, so it stays usable if the picker
  // answers after this function has returned or the window has gone.
  auto save = [log, win](std::unique_ptr<QFile> writer, std::optional<Error> err) {
    if (err) {
      LOG_ERROR("folder selection: {}", *err);
      // A box appears here only when saving failed; success is just logged. The path without
      // dialogs shows a box for both.
      if (auto saved = saveIntoDownloads(log); !saved && win) showSavedIntoDownloads(win, saved);
      return;
    }
    // No error and no writer means the user cancelled; the log is then on the clipboard only.
    if (!writer) {
      LOG_DEBUG("folder selection canceled");
      return;
    }
    QString where = writer->fileName();
    if (writer->write(log.data(), qint64(log.size())) != qint64(log.size())) {
      LOG_ERROR("log saved {}: {}", where.toStdString(), writer->errorString().toStdString());
    } else {
      LOG_DEBUG("log saved {}", where.toStdString());
    }
    writer->close();
  };
  if (!shellEnv().noDialogs && !noDialogs()) {
    newFileSave(save, window, kDebugLogFile);
    return;
  }
  // Without dialogs there is no picker: the log goes to Downloads and stays on the clipboard.
  LOG_DEBUG("no file picker: saving into Downloads");
  showSavedIntoDownloads(window, saveIntoDownloads(log));
}

void levelSwitch(QPushButton* exportButton, bool on, bool byUser) {
  const char* level = on ? "debug" : "error";
  log::SetLevel(level);
  reportUnstored(byUser ? exportButton : nullptr, prefs().set(pref::debugLevel, level));
  // Follows the level read back from the preferences, not the value of `on`.
  exportButton->setVisible(isDebugLevel(debugString()));
  if (!byUser) return;
  // The user's switch starts a fresh log in the sink and on the console; the call at build time
  // has returned before this.
  if (LogWriter* w = guiLogWriter()) w->clear();
  clearConsole();
}

}  // namespace

TabItem logTabItem(QApplication*, QWidget* window) {
  LogWriter* sink = guiLogWriter();
  tabCallbacks()[kLogTab] = [] {
    // The sink is looked up when the tab is selected, so one set after this build is found too.
    if (LogWriter* w = guiLogWriter()) w->active(true);
  };

  auto* page = new QWidget;
  page->setObjectName("logTab");
  // Its text is long in some languages: cut, not widening the window.
  QPushButton* exportButton = tabNarrowButton("contentCopy", "exportLog", lpq("Export full log"), page);
  // Stays hidden unless levelSwitch shows it, so a stored "error" level offers no export.
  exportButton->hide();
  QPointer<QWidget> win(window);
  QObject::connect(exportButton, &QPushButton::clicked, page, [win] { exportFullLog(win); });

  auto* check = new QCheckBox(QStringLiteral("debug"), page);
  check->setObjectName("debugCheck");
  // Ticking the check at build time shows the stored level; only the user's own tick or untick
  // empties the log, so a rebuild never erases what an export would save.
  if (isDebugLevel(debugString())) {
    // Ticked before toggled is connected below; the other order would run the user's path and
    // empty the log at each build.
    check->setChecked(true);
    // Applies the stored choice to the running logger. A stored "trace" becomes "debug" here, as
    // levelSwitch knows just "debug" and "error".
    levelSwitch(exportButton, true, false);
  }
  QObject::connect(check, &QCheckBox::toggled, page,
                   [exportButton](bool on) { levelSwitch(exportButton, on, true); });

  auto* wrapButton = new QPushButton(themeIcon("moreVertical"), QString(), page);
  wrapButton->setObjectName("wrapSwitch");
  QObject::connect(wrapButton, &QPushButton::clicked, page, [wrapButton] {
    LogWriter* w = guiLogWriter();
    if (!w) return;
    // The icon shows the new state: vertical dots while lines wrap, horizontal ones while they do
    // not.
    bool wrap = !w->wrap();
    wrapButton->setIcon(themeIcon(wrap ? "moreVertical" : "moreHorizontal"));
    w->setWrap(wrap);
  });
  // The wrap state outlives the page, so a rebuilt button takes its icon from the sink.
  if (sink && !sink->wrap()) wrapButton->setIcon(themeIcon("moreHorizontal"));

  auto* top = new QHBoxLayout;
  top->addWidget(check);
  top->addStretch(1);
  top->addWidget(wrapButton);
  top->addStretch(1);
  top->addWidget(exportButton);
  auto* box = new QVBoxLayout(page);
  box->addLayout(top);
  // Adding the view makes this page's widget tree its parent, taking it from the page of an
  // earlier build if it was there. The stretch of 1 gives it the height the top row leaves.
  if (sink && sink->scroll()) box->addWidget(sink->scroll(), 1);
  return {QString(), themeIcon("document"), page};
}

}  // namespace zorv::app
