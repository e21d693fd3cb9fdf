#include "core/shell.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <thread>

#include <QAccessible>
#include <QApplication>
#include <QCloseEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLocale>
#include <QMainWindow>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QSocketNotifier>
#include <QSvgRenderer>
#include <QTabWidget>
#include <QVBoxLayout>

#include "core/app.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "base/fd.hpp"
#include "core/crash_guard.hpp"
#include "core/do_monitor.hpp"
#include "core/first_paint.hpp"
#include "look/font_cache.hpp"
#include "look/fonts.hpp"
#include "look/i18n.hpp"
#include "log/log_sink.hpp"
#include "models/models.hpp"
#include "core/platform.hpp"
#include "widgets/file_row.hpp"
#include "prefs/prefs.hpp"
#include "receive/recv_controller.hpp"
#include "send/send_latest.hpp"
#include "core/shell_env.hpp"
#include "files/staging.hpp"
#include "widgets/toast.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "utils/marked_files.hpp"
#include "webdav/web_services.hpp"
#ifdef ZORV_TEST_DRIVER
#include "shell/window_test_driver.hpp"
#endif

// Outside the namespace: the macro declares the resource's initialiser by its plain name.
static void initShellResources() { Q_INIT_RESOURCE(shell); }

namespace zorv::app {
namespace {

// The window's state across rebuilds, kept by the App: the tabs of the latest build, and the
// rebuild that waits for the running transfers. GUI thread.
struct ShellState {
  QPointer<QTabWidget> tabs;
  QPointer<QMainWindow> waitingRefresh;
  QApplication* waitingApp = nullptr;
  // The tabs whose transfer the waiting rebuild waited for: their result is carried over.
  bool carrySend = false, carryRecv = false;
  // The start-up build's hidden tabs, built once the window is painted or first selected: each
  // page is an empty holder until then.
  struct Waiting {
    int index;
    QPointer<QWidget> holder;
    TabItem (*build)(QApplication*, QWidget*);
  };
  std::vector<Waiting> waitingTabs;
  QApplication* waitingTabsApp = nullptr;
  QPointer<QWidget> waitingTabsWindow;
};
ShellState& shellState() { return zorvApp().part<ShellState>(); }

constexpr auto kCdLockBound = std::chrono::seconds(5);

const char* architecture() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#else
  return "unknown";
#endif
}

QPixmap renderSvg(const QString& resource, QSize size, qreal ratio) {
  QSvgRenderer svg(resource);
  QPixmap pm(size * ratio);
  pm.fill(Qt::transparent);
  QPainter painter(&pm);
  svg.render(&painter);
  pm.setDevicePixelRatio(ratio);
  return pm;
}

QIcon appIcon() {
  QIcon icon;
  for (int s : {16, 32, 48, 64, 128, 256}) icon.addPixmap(renderSvg(":/shell/zorv-icon.svg", QSize(s, s), 1));
  return icon;
}

class MainWindow : public QMainWindow {
 public:
  void allowClose() { closing_ = true; }

 protected:
  void closeEvent(QCloseEvent* event) override {
    if (closing_) {
      LOG_DEBUG("\u0421losed");
      event->accept();
      return;
    }
    event->ignore();
    // A second request (a repeated click) while the shutdown runs changes nothing.
    if (std::exchange(cleaning_, true)) return;
    LOG_DEBUG("CloseIntercept");
    cleanup(this);
  }

 private:
  bool closing_ = false;
  bool cleaning_ = false;
};

// Exceptions must not unwind through Qt's event loop: one escaping a handler is a failure on the
// main thread.
class GuardedApplication : public QApplication {
 public:
  using QApplication::QApplication;
  bool notify(QObject* receiver, QEvent* event) override {
    try {
      return QApplication::notify(receiver, event);
    } catch (const std::exception& e) {
      panic(e.what());
    } catch (...) {
      panic("unknown exception");
    }
  }
};

// SIGINT and SIGTERM ask the window to close, as the title bar does: the handler only writes a
// byte, the GUI thread does the rest.
int stopPipe[2] = {-1, -1};
void onStopSignal(int) {
  char b = 1;
  [[maybe_unused]] ssize_t n = ::write(stopPipe[1], &b, 1);
}

void watchStopSignals(QMainWindow* window) {
  if (::pipe2(stopPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  auto* notifier = new QSocketNotifier(stopPipe[0], QSocketNotifier::Read, window);
  QObject::connect(notifier, &QSocketNotifier::activated, window, [window] {
    char buf[16];
    while (::read(stopPipe[0], buf, sizeof buf) > 0) {
    }
    LOG_INFO("stop signal: closing the window");
    window->close();
  });
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGINT, SIGTERM}) ::sigaction(sig, &sa, nullptr);
}

bool displayMissing() {
  std::string platform = envValue("QT_QPA_PLATFORM");
  bool needsDisplay = platform.empty() || platform.starts_with("xcb") || platform.starts_with("wayland");
  return needsDisplay && envValue("DISPLAY").empty() && envValue("WAYLAND_DISPLAY").empty();
}

[[noreturn]] void noDisplay() {
  log::Flush();
  std::fprintf(stderr,
               "zorv: no display to open the window on (DISPLAY and WAYLAND_DISPLAY are unset or unusable); "
               "run it in a desktop session or under xvfb-run, or use the command line: "
               "zorv send FILE..., zorv CODE, zorv relay (zorv --help)\n");
  std::fflush(stderr);
  ::_exit(1);
}

// Qt ends the process with a fatal message when no platform plugin can open a display; during
// start-up that turns into the one-line explanation.
bool constructing = false;
QtMessageHandler previousHandler = nullptr;
void startupMessages(QtMsgType type, const QMessageLogContext& ctx, const QString& msg) {
  if (constructing && type == QtFatalMsg) noDisplay();
  if (previousHandler) previousHandler(type, ctx, msg);
}

void setLogOutput(int debugFd) {
  bool noConsole = shellEnv().noConsole;
  log::SetOutput([debugFd, noConsole](std::string_view line) {
    if (debugFd >= 0) {
      [[maybe_unused]] ssize_t n = ::write(debugFd, line.data(), line.size());
    } else if (!noConsole) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
    }
    if (LogWriter* w = guiLogWriter()) w->Write(line);
  });
}

}  // namespace

std::map<int, std::function<void()>>& tabCallbacks() { return zorvApp().tabCallbacks(); }

int& currentTab() { return zorvApp().currentTab(); }

QTabWidget* appTabs() { return shellState().tabs; }

QMainWindow* newMainWindow() {
  auto* window = new MainWindow;
  window->setObjectName("mainWindow");
  window->setWindowTitle(kWindowTitle);
  return window;
}

namespace {

Result<> writableFolder(const std::string& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return Failf("{}: {}", folder, ec.message());
  std::string probe = folder + "/.zorv-write-probe";
  Fd fd(::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!fd.valid()) return Failf("{}: {}", folder, std::strerror(errno));
  fd.reset();
  ::unlink(probe.c_str());
  return Ok();
}

bool recvTransferShown() {
  RecvController* r = currentRecvController();
  return r && r->transferShown();
}

bool transferShown() { return sendtab::transferShown() || recvTransferShown(); }

// What a finished transfer left in view on its tab: the status (the result) and the overall bar.
struct TransferView {
  QString status;
  bool barShown = false;
  double value = 0, max = 1;
};

std::optional<TransferView> viewOf(QWidget* tree, const char* status, const char* bar) {
  auto* label = tree ? tree->findChild<QLabel*>(status) : nullptr;
  auto* b = tree ? tree->findChild<ProgressBar*>(bar) : nullptr;
  if (!label || !b) return std::nullopt;
  return TransferView{label->text(), !b->isHidden(), b->value(), b->max()};
}

void showView(QWidget* tree, const char* status, const char* bar, const std::optional<TransferView>& view) {
  auto* label = tree ? tree->findChild<QLabel*>(status) : nullptr;
  auto* b = tree ? tree->findChild<ProgressBar*>(bar) : nullptr;
  if (!view || !label || !b) return;
  label->setText(view->status);
  b->setMax(view->max);
  b->setValue(view->value);
  b->setVisible(view->barShown);
}

void rebuildWindow(QApplication* app, QMainWindow* window, bool carrySend, bool carryRecv, bool holdHidden = false);

// Builds the content of the waiting tab at index (every one for -1) into its holder.
void buildWaitingTabs(int index = -1) {
  ShellState& s = shellState();
  auto waiting = s.waitingTabs;
  std::erase_if(s.waitingTabs, [index](const ShellState::Waiting& w) { return index < 0 || w.index == index; });
  for (const auto& w : waiting) {
    if ((index >= 0 && w.index != index) || !w.holder || !s.waitingTabsWindow) continue;
    TabItem item = w.build(s.waitingTabsApp, s.waitingTabsWindow);
    if (!item.content) continue;
    w.holder->layout()->addWidget(item.content);
    // Now, not at the layout's queued show: a tab selected this moment paints complete.
    if (w.holder->isVisible()) item.content->show();
  }
}

}  // namespace

void buildHiddenTabs() { buildWaitingTabs(); }

bool refreshWindowWhenIdle(QApplication* app, QMainWindow* window) {
  if (!transferShown()) {
    refreshWindow(app, window);
    return true;
  }
  LOG_DEBUG("rebuild waits for the running transfer");
  ShellState& s = shellState();
  s.waitingRefresh = window;
  s.waitingApp = app;
  s.carrySend = s.carrySend || sendtab::transferShown();
  s.carryRecv = s.carryRecv || recvTransferShown();
  return false;
}

bool refreshWaits() { return shellState().waitingRefresh; }

void refreshIfWaiting() {
  if (!shellState().waitingRefresh) return;
  // Posted: the caller's widgets are gone after a rebuild.
  runOnMain([] {
    ShellState& s = shellState();
    if (!s.waitingRefresh || transferShown()) return;
    QPointer<QMainWindow> window = std::exchange(s.waitingRefresh, nullptr);
    rebuildWindow(s.waitingApp ? s.waitingApp : qApp, window, std::exchange(s.carrySend, false),
                  std::exchange(s.carryRecv, false));
  });
}

void refreshWindow(QApplication* app, QMainWindow* window) { rebuildWindow(app, window, false, false); }

namespace {

void rebuildWindow(QApplication* app, QMainWindow* window, bool carrySend, bool carryRecv, bool holdHidden) {
  saveAccordionState();
  // The result of a transfer the rebuild waited for stays in view: its texts are already in the
  // new language (the printer changed with the choice), and the new tab would show its idle ones.
  QTabWidget* before = shellState().tabs;
  std::optional<TransferView> sendView, recvView;
  if (carrySend) sendView = viewOf(before, "sendStatus", "overallBar");
  if (carryRecv) recvView = viewOf(before, "recvStatus", "recvOverallBar");

  auto* tabs = new QTabWidget;
  tabs->setObjectName("appTabs");
  // Tab titles long in a language share the window's width, cut if they must: scroll arrows hid
  // the last tabs.
  tabs->setUsesScrollButtons(false);
  tabs->setElideMode(Qt::ElideRight);
  ShellState& state = shellState();
  state.waitingTabs.clear();
  state.waitingTabsApp = app;
  state.waitingTabsWindow = window;
  struct Builder {
    TabItem (*build)(QApplication*, QWidget*);
    const char* icon;  // the icon-only tabs' icon, shown before their content is built
  };
  const Builder builders[kTabCount] = {{sendTabItem, nullptr},
                                       {recvTabItem, nullptr},
                                       {logTabItem, "document"},
                                       {settingsTabItem, "settings"},
                                       {aboutTabItem, "info"}};
  for (int i = 0; i < kTabCount; ++i) {
    // At start-up only the selected tab is seen in the first frame: the hidden icon-only tabs
    // (half of the widgets, and their styling) are built right after it.
    if (holdHidden && builders[i].icon && i != currentTab()) {
      auto* holder = new QWidget;
      auto* box = new QVBoxLayout(holder);
      box->setContentsMargins(0, 0, 0, 0);
      state.waitingTabs.push_back({i, holder, builders[i].build});
      tabs->addTab(holder, themeIcon(builders[i].icon), QString());
      continue;
    }
    TabItem item = builders[i].build(app, window);
    tabs->addTab(item.content ? item.content : new QWidget, item.icon, item.title);
  }
  QPointer<QTabWidget> old = shellState().tabs;
  if (old) QObject::disconnect(old, nullptr, nullptr, nullptr);
  shellState().tabs = tabs;
  QObject::connect(tabs, &QTabWidget::currentChanged, tabs, [tabs](int index) {
    buildWaitingTabs(index);
    currentTab() = index;
    reportUnstored(tabs, prefs().set(pref::tab, index));
    if (LogWriter* w = guiLogWriter()) w->active(false);
    auto it = tabCallbacks().find(index);
    if (it != tabCallbacks().end() && it->second) it->second();
  });

  QWidget* content = tabs;
  if (!prefs().get(pref::hideLogo)) {
    content = new QWidget;
    content->setObjectName("bannerLayout");
    auto* column = new QVBoxLayout(content);
    column->setContentsMargins(0, 0, 0, 0);
    auto* row = new QHBoxLayout;
    auto* banner = new QLabel;
    banner->setObjectName("banner");
    banner->setMinimumSize(205, 100);
    banner->setAlignment(Qt::AlignCenter);
    banner->setPixmap(renderSvg(":/shell/text-logo.svg", QSize(205, 100), window->devicePixelRatioF()));
    row->addStretch(1);
    row->addWidget(banner);
    row->addStretch(1);
    column->addLayout(row);
    column->addWidget(tabs, 1);
  }
  // The old tree goes at the next turn of the event loop: the handler that asked for the rebuild
  // may still be running inside it.
  if (QWidget* previous = window->takeCentralWidget()) previous->deleteLater();
  window->setCentralWidget(content);
  tabs->setCurrentIndex(currentTab());
  showView(tabs, "sendStatus", "overallBar", sendView);
  showView(tabs, "recvStatus", "recvOverallBar", recvView);
}

// The window's start-up touches some eight megabytes of fresh heap before its first paint, each
// page's first touch a fault of its own: some fifteen microseconds each in a VM, the larger part
// of the start's system time. The heap is instead grown once and its pages made present in one
// call, at a microsecond each. Freeing a block of that size first raises glibc's thresholds as its
// own adjustment does after such a free (and leaves that adjustment on): the block then comes
// from the heap, and freeing it leaves the pages at the heap's top for start-up's allocations.
void prefaultHeap() {
#ifdef __GLIBC__
#ifndef MADV_POPULATE_WRITE
#define MADV_POPULATE_WRITE 23
#endif
  constexpr size_t kStartHeap = size_t{8} << 20;
  void* volatile block = std::malloc(kStartHeap);
  std::free(block);
  block = std::malloc(kStartHeap);
  if (!block) return;
  const auto page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const auto begin = (reinterpret_cast<uintptr_t>(block) + page - 1) & ~(page - 1);
  const auto end = (reinterpret_cast<uintptr_t>(block) + kStartHeap) & ~(page - 1);
  // Kernels before 5.14 refuse the advice: the pages then fault in one by one, as before.
  (void)madvise(reinterpret_cast<void*>(begin), end - begin, MADV_POPULATE_WRITE);
  std::free(block);
#endif
}

}  // namespace

void cleanup(QMainWindow* window) {
  LOG_DEBUG("cleanup: save open settings sections");
  saveAccordionState();
  LOG_DEBUG("cleanup: tell chat clients to close");
  broadcastClose([] { std::this_thread::sleep_for(std::chrono::milliseconds(100)); });
  LOG_DEBUG("cleanup: cancel application context");
  appCtx()->Cancel();

  // A receive that was just cancelled may still be inside the receive folder: wait for it to give
  // the working directory back before entering the staging folder. The lock is kept from here on.
  auto deadline = std::chrono::steady_clock::now() + kCdLockBound;
  bool locked = tryLockCd();
  while (!locked && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    locked = tryLockCd();
  }
  std::string staging = stagingDir();
  if (!locked) {
    LOG_ERROR("cleanup: working directory still in use, marked files stay");
  } else if (::chdir(staging.c_str()) != 0) {
    LOG_DEBUG("cleanup: cannot enter {}, marked files stay", staging);
  } else {
    LOG_DEBUG("cleanup: remove marked files in {}", staging);
    (void)utils::RemoveMarkedFiles();
  }

  LOG_DEBUG("cleanup: stop web server");
  if (auto r = davServer().Stop(); !r) LOG_ERROR("cleanup: {}", r.error());
  if (keepAwakeCount() > 0) {
    LOG_DEBUG("cleanup: release keep-awake");
    caffeinate(0);
  }
  auto funcs = takeCleanupFuncs();
  LOG_DEBUG("cleanup: run {} clean-up functions", funcs.size());
  for (auto& fn : funcs) {
    if (fn) fn();
  }
  LOG_DEBUG("cleanup: close window");
  if (auto* w = dynamic_cast<MainWindow*>(window)) w->allowClose();
  QPointer<QMainWindow> win(window);
  // Not from inside the close event that may have brought us here: Qt ignores a nested close.
  QMetaObject::invokeMethod(
      window, [win] { if (win) win->close(); }, Qt::QueuedConnection);
}

int runGraphical(int argc, char** argv, std::vector<std::string> paths) {
  // Owns the background tasks; declared first, so it outlives everything they may touch.
  App application;
  readShellEnv();
  armCrashGuards(-1);
  if (displayMissing()) noDisplay();
  hideConsole();

  QApplication::setApplicationName("zorv");
  QApplication::setOrganizationDomain("zorv.org");
  QApplication::setDesktopFileName(kAppId);
  previousHandler = qInstallMessageHandler(startupMessages);
  constructing = true;
  GuardedApplication app(argc, argv);
  constructing = false;
  // Asking whether accessibility is on connects to the session bus, which without an address
  // forks a helper (D-Bus autolaunch); the first widget would ask anyway. A fork leaves every page
  // written so far copy-on-write, each one faulting again at its next write: asked now, while the
  // process is small, and before the heap is made present.
  QAccessible::isActive();
  prefaultHeap();
  qInstallMessageHandler(previousHandler);
  initShellResources();
  app.setWindowIcon(appIcon());

  std::string root = storageRoot();
  setFontCacheDir(root + "/fonts");
  // The fonts of the first paint are read and checked meanwhile. The stored language is not read
  // yet (the log is not in place for what the preferences may report): the system's is the guess,
  // and a wrong one only leaves the CJK collection to the GUI thread, or prepares it early.
  prepareDefaultFonts(QLocale::system().bcp47Name().toStdString());
  int debugFd = -1;
  if (shellEnv().debugMode) {
    std::error_code ec;
    std::filesystem::create_directories(root, ec);
    debugFd = openDebugLog(root + "/zorvdebuglog.txt");
    if (debugFd >= 0) armCrashGuards(debugFd);
  }
  setStagingDir(sendFolder);
  resetAppCtx();
  auto monitor = std::make_unique<DoMonitor>(appCtx());
  setDoMonitor(monitor.get());
  installWebServices();
  auto sink = std::make_unique<LogWriter>();
  setGuiLogWriter(sink.get());
  setLogOutput(debugFd);
  // The window logs at debug level by default: a transfer's threads must not wait for each line.
  log::SetBackground(true);
  LOG_INFO("{}", root);

  std::unique_ptr<QMainWindow> window(newMainWindow());
  watchStopSignals(window.get());
  std::string locale = QLocale::system().bcp47Name().toStdString();
  LOG_INFO("{}", locale);
  LOG_INFO("{}", architecture());

  // What start-up writes; a failure shows once the window is up.
  Writes startWrites;
  startWrites += writeStartDefaults(prefs(), locale, models::DefaultRelayAddress(), models::DefaultRelayAddress6());
  zorvTheme().setFontName("default");
  std::string lang = startLanguage(prefs(), &startWrites);
  currentLang() = canonicalLanguageTag(lang);
  setMsgPrinter(lang);
  zorvTheme().setThemeColor(prefs().get(pref::theme));
  log::SetLevel(prefs().get(pref::debugLevel));
  zorvTheme().setFontName(prefs().get(pref::font));
  zorvTheme().setLanguage(lang);
  zorvTheme().install(&app, false);
  // The window was made before the theme's font and palette were set, and setting them did not
  // reach it (the style sheet, set here before, re-resolved it): the tabs built next inherit the
  // window's, so it takes the application's now, else they show the system font until restyled.
  for (QEvent::Type t : {QEvent::ApplicationFontChange, QEvent::ApplicationPaletteChange}) {
    QEvent e(t);
    QCoreApplication::sendEvent(window.get(), &e);
  }
  currentTab() = startTab(prefs(), &startWrites);
  startWrites += writeHideLogoDefault(prefs());

  for (const auto& p : paths) LOG_INFO("queued for sending: {}", p);
  setStartPaths(std::move(paths));

  rebuildWindow(&app, window.get(), false, false, true);
  installedTheme().installStyleSheet(&app);
  window->resize(350, 700);
  window->show();
  LOG_DEBUG("window shown");
#ifdef ZORV_TEST_DRIVER
  auto testDriver = startWindowTestDriver(window.get());
#endif
  // Received files, the queue and the settings live in the data folder: say so when it cannot keep them.
  if (auto w = writableFolder(root); !w) {
    LOG_ERROR("{}", w.error());
    showToast(window.get(), lpqf("Cannot write to {}: received files and settings are not kept ({})", root,
                                 w.error().text()));
  } else {
    reportUnstored(window.get(), startWrites.result());
  }
  afterFirstPaint(window.get(), [] {
    buildWaitingTabs();
    loadDefaultFontsLater(relayoutForNewFonts);
    installWebIcon();
  });
  int status = app.exec();

  // The window is gone: log lines go to standard output again before the view dies.
  setDoMonitor(nullptr);
  appCtx()->Cancel();
  // Every worker has seen the cancel: wait for them before the widgets and the log view go.
  LOG_DEBUG("cleanup: join background tasks");
  application.joinTasks();
  monitor.reset();
  log::SetOutput({});
  window.reset();
  setGuiLogWriter(nullptr);
  sink.reset();
  closeDebugLog();
  return status == 0 ? 0 : 1;
}

}  // namespace zorv::app
