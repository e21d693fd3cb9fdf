// The gallery: every foundation piece of the graphical mode in one window (catalogue texts, bound
// and locked widgets, themed controls, icons, fonts, a toast), for screenshots and for looking at.
//   zorv_gallery [--lang TAG] [--theme NAME] [--font NAME] [--screenshot FILE] [--check]
// Preferences and secrets go to a temporary folder, never to the user's own.
#include <cstdio>
#include <string>

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>

#include "core/app_state.hpp"
#include "core/do_monitor.hpp"
#include "look/fonts.hpp"
#include "look/i18n.hpp"
#include "prefs/prefs.hpp"
#include "look/theme.hpp"
#include "widgets/toast.hpp"
#include "widgets/widget_state.hpp"
#include "zorv/saved_options.hpp"

using namespace zorv::app;

namespace {

// Returns the argument after the first occurrence of name, whatever it looks like. An absent name,
// or one that is the last argument, gives the fallback: "--theme" at the very end yields "system".
std::string argValue(const QStringList& args, const QString& name, const std::string& fallback) {
  int i = args.indexOf(name);
  return i >= 0 && i + 1 < args.size() ? args[i + 1].toStdString() : fallback;
}

// The font is read once, at creation, so the theme must be installed before this is called.
QLabel* heading(const std::string& text, QWidget* parent) {
  auto* l = new QLabel(QString::fromStdString(text), parent);
  l->setFont(installedTheme().Font(FontStyle::Bold));
  return l;
}

QWidget* catalogueSection(QWidget* parent) {
  auto* box = new QGroupBox(lpq("Appearance"), parent);
  auto* form = new QFormLayout(box);
  for (const char* key : {"Send", "Receive", "Download", "Cancel", "Language", "Theme", "Font",
                          "Transfer Options", "Secret must be longer than 5 characters"}) {
    auto* value = new QLabel(lpq(key), box);
    value->setWordWrap(true);
    // The raw key stands beside its catalogue text, so the two can be compared for the chosen
    // language.
    form->addRow(QString(key) + ":", value);
  }
  return box;
}

// The bound fields work on the preferences that main sets up, so setPrefs and the sample values
// must come before this call.
QWidget* prefsSection(QWidget* parent) {
  auto* box = new QGroupBox(lpq("Network"), parent);
  auto* form = new QFormLayout(box);
  auto* code = new QLineEdit(box);
  code->setObjectName("code");
  bindString(code, "secret");
  auto* password = new QLineEdit(box);
  password->setEchoMode(QLineEdit::Password);
  bindString(password, "relay-password");
  auto* zip = new QCheckBox(lpq("Zip folders"), box);
  bindBool(zip, "zip-unzip");
  form->addRow(lpq("Relay"), code);
  form->addRow(QStringLiteral("Password"), password);
  form->addRow(QString(), zip);

  // A locked group as restore mode shows it: italic texts, disabled controls.
  auto* locked = new QWidget(box);
  auto* row = new QHBoxLayout(locked);
  row->setContentsMargins(0, 0, 0, 0);
  auto* lockedEntry = new QLineEdit("node_modules,dist", locked);
  bindString(lockedEntry, "exclude");
  // Puts the cursor at the start so that a narrow field shows the beginning of the text rather
  // than its end.
  lockedEntry->setCursorPosition(0);
  auto* lockedCheck = new QCheckBox(lpq("Overwrite"), locked);
  row->addWidget(lockedEntry);
  row->addWidget(lockedCheck);
  form->addRow(lpq("File path CSV parts"), locked);
  // Comes last, when both controls are already in the group, so one call on the parent covers them
  // together.
  allEnabled(false, {locked});
  return box;
}

QWidget* controlsSection(QWidget* parent) {
  auto* box = new QGroupBox(lpq("Transfer Options"), parent);
  auto* layout = new QVBoxLayout(box);
  auto* row = new QHBoxLayout();
  auto* send = new QPushButton(installedTheme().Icon("mailSend"), lpq("Send"), box);
  // The --check step in main finds the button by this name; renaming it here alone would leave
  // that lookup with a null pointer.
  send->setObjectName("sendButton");
  auto* download = new QPushButton(installedTheme().Icon("download"), lpq("Download"), box);
  auto* cancel = new QPushButton(installedTheme().Icon("cancel"), lpq("Cancel"), box);
  // Disabled so that the row shows both button states side by side.
  cancel->setEnabled(false);
  row->addWidget(send);
  row->addWidget(download);
  row->addWidget(cancel);
  layout->addLayout(row);
  auto* bar = new QProgressBar(box);
  // Partly filled, out of the default range of 0 to 100, so both the filled and the empty part of
  // the bar are drawn.
  bar->setValue(42);
  layout->addWidget(bar);
  return box;
}

QWidget* iconsSection(QWidget* parent) {
  auto* box = new QGroupBox(QStringLiteral("Icons"), parent);
  auto* grid = new QGridLayout(box);
  const char* names[] = {"mailSend", "mailForward", "download", "upload", "document", "documentSave",
                         "settings", "info", "contentCopy", "contentPaste", "contentAdd", "contentRemove",
                         "contentClear", "moreVertical", "moreHorizontal", "delete", "viewRefresh",
                         "viewFullScreen", "arrowDropDown", "confirm", "cancel", "broken-image", "visibility",
                         "visibilityOff", "folder", "folderOpen", "folderNew", "search"};
  int i = 0;
  for (const char* name : names) {
    auto* icon = new QLabel(box);
    icon->setPixmap(installedTheme().Icon(name).pixmap(24, 24));
    icon->setToolTip(name);
    // Fourteen icons to a row: index 13 lands in row 0, column 13, and index 14 starts row 1 at
    // column 0.
    grid->addWidget(icon, i / 14, i % 14, Qt::AlignCenter);
    ++i;
  }
  return box;
}

QWidget* fontsSection(QWidget* parent) {
  auto* box = new QGroupBox(lpq("Font"), parent);
  auto* layout = new QVBoxLayout(box);
  // Mixes easily confused characters, symbols and several scripts, so that look-alikes and glyphs
  // a family lacks show up in its line.
  const QString sample = QString::fromUtf8("Zorv 0O1lI ☑ ☐ ⛔ 送信 отправить Gönder 发送");
  std::vector<std::string> families{"default"};
  for (const auto& f : fontFamilies()) families.push_back(f);
  for (const auto& family : families) {
    // A copy, so that trying out each family leaves the installed theme's font alone.
    ZorvTheme t = installedTheme();
    t.setFontName(family);
    auto* l = new QLabel(QString::fromStdString(family) + ": " + sample, box);
    l->setFont(t.Font(FontStyle::Regular));
    layout->addWidget(l);
  }
  return box;
}

}  // namespace

// The order matters: preferences, secrets and theme are set up before any widget is built, because
// the section helpers read them. Exits 2 without a temporary folder and 1 when the screenshot or a
// colour check fails. --check has an effect only together with --screenshot.
int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QStringList args = app.arguments();
  std::string lang = argValue(args, "--lang", "en-US");
  std::string themeName = argValue(args, "--theme", "system");
  std::string font = argValue(args, "--font", "default");
  std::string shot = argValue(args, "--screenshot", "");
  bool check = args.contains("--check");

  // Removes its folder when destroyed. Declared before the monitor and the window, it outlives
  // both.
  QTemporaryDir store;
  if (!store.isValid()) return 2;
  setPrefs(std::make_shared<Preferences>(store.filePath("preferences.json").toStdString()));
  zorv::SetSecrets(zorv::FileSecretStore(store.filePath("secrets.json").toStdString()));
  (void)prefs().SetString("secret", "1234-alpha-bravo-charlie");
  (void)prefs().SetString("exclude", "node_modules,dist");
  (void)prefs().SetSecret("relay-password", "gallery-only");
  // Registered by address, so it must live as long as the widgets may use it; the window is
  // declared later and is therefore destroyed first.
  DoMonitor monitor(appCtx());
  setDoMonitor(&monitor);

  setMsgPrinter(lang);
  zorvTheme().setThemeColor(themeName);
  zorvTheme().setFontName(font);
  // Takes the language from the printer, not from --lang, so theme and texts agree on what the
  // printer settled on. setMsgPrinter must therefore run first.
  zorvTheme().setLanguage(msgPrinter()->language());
  zorvTheme().install(&app);

  QWidget window;
  window.setWindowTitle("zorv gallery");
  auto* outer = new QVBoxLayout(&window);
  outer->addWidget(heading(fmt::format("{} · {} · {}", msgPrinter()->language(), zorvTheme().colorName(), font), &window));
  auto* columns = new QHBoxLayout();
  auto* left = new QVBoxLayout();
  auto* right = new QVBoxLayout();
  left->addWidget(catalogueSection(&window));
  left->addWidget(controlsSection(&window));
  right->addWidget(prefsSection(&window));
  right->addWidget(iconsSection(&window));
  columns->addLayout(left);
  columns->addLayout(right);
  outer->addLayout(columns);
  outer->addWidget(fontsSection(&window));
  // Takes up the spare height, so the sections stay together at the top.
  outer->addStretch(1);
  window.resize(900, 760);
  window.show();

  Toast* toast = NewToast(&window, lpq("Saved all files to") + " ~/Downloads");
  // Without animation and with an hour's timeout, the toast is neither half drawn nor gone when
  // the screenshot is taken. Both are set before Show.
  toast->withAnimation = false;
  toast->timeout = std::chrono::hours(1);
  toast->Show();

  // Without a screenshot file the window stays open for looking at until the user closes it.
  if (shot.empty()) return app.exec();

  int status = 0;
  // The delay gives the event loop time to lay out and paint the window first. Capturing locals by
  // reference works because main stays in app.exec below until this has run.
  QTimer::singleShot(300, &window, [&] {
    QImage img = window.grab().toImage();
    if (!img.save(QString::fromStdString(shot))) {
      std::fprintf(stderr, "could not write %s\n", shot.c_str());
      status = 1;
    }
    if (check) {
      auto* send = window.findChild<QPushButton*>("sendButton");
      QImage button = send->grab().toImage();
      // Three pixels in from the left edge at half height, to meet the button's fill rather than
      // its icon or caption. In an image 30 pixels high this is the point (3, 15).
      QColor c = button.pixelColor(3, button.height() / 2);
      QColor want = installedTheme().Color("button");
      if (c.red() != want.red() || c.green() != want.green() || c.blue() != want.blue()) {
        std::fprintf(stderr, "button drawn in %d,%d,%d, theme says %d,%d,%d\n", c.red(), c.green(), c.blue(),
                     want.red(), want.green(), want.blue());
        status = 1;
      }
      // A point in the bottom left corner, within the layout's margin, where the window's own
      // background shows. In an image 760 pixels high y is 758, one above the last row.
      QColor bg = img.pixelColor(2, img.height() - 2);
      QColor wantBg = installedTheme().Color("background");
      if (bg.rgb() != wantBg.rgb()) {
        std::fprintf(stderr, "background drawn in %d,%d,%d\n", bg.red(), bg.green(), bg.blue());
        status = 1;
      }
    }
    // Reached after a failure too; otherwise the event loop would go on and the status would never
    // be returned.
    app.quit();
  });
  app.exec();
  return status;
}
