/*
 * Shows the clipboard text as a QR code with a tappable link under it, and starts a scanner for
 * reading other codes. UpdateFromClipboard drives the display: it stores the text, then encodes
 * it, builds the link and shows or hides the scanner setup, each step relying on the one before. A
 * tap goes one of three ways: share link, web address or plain text. On mobile paths the scanner
 * choice from the preferences selects where to start in an ordered list of intents; on the desktop
 * a web page is opened instead. The panel and its widgets belong to mainContainer, and GUI thread
 * use is assumed throughout.
 */
#include "codes/qr_panel.hpp"

#include <qrencode.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QUrl>
#include <QVBoxLayout>

#include "core/app.hpp"
#include "base/text.hpp"
#include "widgets/accordion.hpp"
#include "core/app_state.hpp"
#include "base/log.hpp"
#include "look/i18n.hpp"
#include "codes/intent.hpp"
#include "prefs/link_settings.hpp"
#include "prefs/prefs.hpp"
#include "prefs/select_widget.hpp"
#include "core/shell.hpp"
#include "core/shell_env.hpp"
#include "files/storage.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "widgets/toast.hpp"

namespace zorv::app {
namespace {

constexpr int kCodeSize = 336;
// The window is 350 wide: the code is shown a little smaller so that no sideways scrolling is
// needed; the PNG itself keeps its 336 pixels.
constexpr int kShownSize = 312;
constexpr size_t kLinkBytes = 80;
constexpr const char* kBinaryEyePackage = "de.markusfisch.android.binaryeye";

// The panel of the latest Settings build, kept by the App. GUI thread.
struct PanelSlot {
  QPointer<QR> panel;
};
QPointer<QR>& panelSlot() { return zorvApp().part<PanelSlot>().panel; }

// The texts matter beyond display: scanner() lower-cases the first word and searches the intent
// URIs for it, so "Lens Google" looks for "lens". The first entry is also the fallback for an
// unknown stored value, and scanner() starts no app for it.
const std::vector<std::string>& scannerChoices() {
  static const std::vector<std::string> choices = {
      "Built-in camera", "Default HTML5 QR Code", "miUI Xiaomi", "Samsung", "OPlus", "BinaryEye",
      "Lens Google", "ZXing", "Chrome Google", "Via", "sBrowser Samsung", "Opera mini", "Microsoft",
      "Firefox"};
  return choices;
}

// Order counts, as idActions stops at the first screen that opens: the specific "open by default"
// page comes before the general details page.
const std::vector<std::string>& openByDefaultActions() {
  static const std::vector<std::string> actions = {"android.settings.APP_OPEN_BY_DEFAULT_SETTINGS",
                                                   "android.settings.APPLICATION_DETAILS_SETTINGS"};
  return actions;
}

bool mobilePaths() { return asMobile(); }

// The scanner apps in the order they are tried; a browsable one opens the web scanner page.
std::vector<Intent> scannerCandidates() {
  auto browsable = [](std::string package, bool withDefault) {
    Intent i;
    if (withDefault) i.AddCategory("android.intent.category.DEFAULT");
    i.AddCategory("android.intent.category.BROWSABLE");
    i.SetPackage(std::move(package));
    return i;
  };
  std::vector<Intent> c;
  // The category DEFAULT in this entry is what the key "default" of "Default HTML5 QR Code" finds.
  // The empty package is left out of the URI, so no particular browser is named.
  c.push_back(browsable("", true));
  c.push_back(Intent().SetAction("miui.intent.action.scanner"));
  c.push_back(Intent().SetAction("com.samsung.android.app.opticalreader.SCAN"));
  c.push_back(Intent().SetComponent("com.oplus.scanner/.ScanActivity"));
  c.push_back(Intent().SetScheme("binaryeye").SetData("//scan/"));
  // A store page follows its app directly, so that it is tried when the app's own intent was not
  // opened.
  c.push_back(Intent().SetScheme("market").SetData(std::string("//details?id=") + kBinaryEyePackage));
  c.push_back(Intent().SetComponent("com.google.ar.lens/com.google.vr.apps.ornament.app.lens.LensLauncherActivity"));
  c.push_back(Intent().SetScheme("market").SetData("//details?id=com.google.ar.lens"));
  c.push_back(Intent().SetAction("com.google.zxing.client.android.SCAN"));
  for (const char* p : {"com.android.chrome", "mark.via.gp", "com.sec.android.app.sbrowser", "com.opera.mini.native",
                        "com.microsoft.emmx", "org.mozilla.firefox"})
    c.push_back(browsable(p, false));
  return c;
}

bool isBrowsable(const Intent& i) {
  return std::find(i.Categories.begin(), i.Categories.end(), "android.intent.category.BROWSABLE") != i.Categories.end();
}

// Zero-width spaces let the label break a link anywhere; the address itself stays whole.
QString breakAnywhere(const QString& text) {
  QString out;
  out.reserve(text.size() * 2);
  for (QChar c : text) {
    out += c;
    // No break goes after a high surrogate, which would split the pair and destroy the character.
    if (!c.isHighSurrogate()) out += QChar(0x200B);
  }
  return out;
}

}  // namespace

bool& scannerIsBrowser() { return zorvApp().part<ScannerState>().isBrowser; }
std::string& scannerClipboard() { return zorvApp().part<ScannerState>().clipboard; }

QImage encodeQR(const std::string& text, int size) {
  // Cleared first because generateQR reads errno after a null image and must not report an older
  // error.
  errno = 0;
  // The length is passed along, so the bytes go in as they are, embedded zeros included. Version 0
  // lets the library take the smallest code that fits.
  QRcode* qr = QRcode_encodeData(static_cast<int>(text.size()), reinterpret_cast<const unsigned char*>(text.data()), 0,
                                 QR_ECLEVEL_Q);
  if (!qr) return {};
  constexpr int quiet = 4;
  // One pixel per module at first, with the quiet zone on both sides: a code 21 modules wide makes
  // a 29 x 29 image.
  int modules = qr->width + 2 * quiet;
  QImage small(modules, modules, QImage::Format_Grayscale8);
  small.fill(Qt::white);
  for (int y = 0; y < qr->width; ++y)
    for (int x = 0; x < qr->width; ++x)
      if (qr->data[y * qr->width + x] & 1) small.setPixel(x + quiet, y + quiet, qRgb(0, 0, 0));
  QRcode_free(qr);
  // Fast transformation keeps the module edges hard. At 336 pixels, 29 modules come out 11 or 12
  // pixels wide each; smoothing would blur them to grey.
  return small.scaled(size, size, Qt::IgnoreAspectRatio, Qt::FastTransformation);
}

std::string qrLinkText(const std::string& text) {
  if (text.size() <= kLinkBytes) return text;
  // text[cut] is the first byte dropped. While it is a UTF-8 continuation byte the cut moves back
  // to the start of that character: with a three-byte character at 79 to 81, the cut goes from 80
  // to 79 and the character is left out whole.
  size_t cut = kLinkBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut) + "…";
}

QR::QR(QApplication* a, QWidget* w) : QObject(nullptr), app(a), window(w) {
  mainContainer = new QWidget;
  mainContainer->setObjectName("qrPanel");
  // The panel becomes a child of its own container, so deleting the container deletes the panel
  // too. This can't be done in the initializer list, where the container does not exist yet.
  setParent(mainContainer);
  qrImage = new QLabel(mainContainer);
  qrImage->setObjectName("qrImage");
  qrImage->setMinimumSize(kShownSize, kShownSize);
  qrImage->setAlignment(Qt::AlignCenter);
  qrImage->setPixmap(themeIcon("broken-image").pixmap(96, 96));
  link = new QLabel(mainContainer);
  link->setObjectName("qrLink");
  link->setWordWrap(true);
  link->setTextFormat(Qt::RichText);
  link->setAlignment(Qt::AlignCenter);
  connect(link, &QLabel::linkActivated, this, [this](const QString&) { tapLink(); });
  separator = new QFrame(mainContainer);
  separator->setFrameShape(QFrame::HLine);
  // Both helpers parent their widgets to mainContainer and so need it set. On the desktop this one
  // returns null, hence the check before it is added to the layout.
  scannerSetup = makeScannerSettings();
  instructions = makeQRInstructions();
  auto* box = new QVBoxLayout(mainContainer);
  box->setContentsMargins(4, 4, 4, 4);
  box->addWidget(qrImage, 0, Qt::AlignHCenter);
  box->addWidget(link);
  box->addWidget(separator);
  if (scannerSetup) box->addWidget(scannerSetup);
  box->addWidget(instructions);
}

QR* NewQR(QApplication* app, QWidget* window) {
  auto* qr = new QR(app, window);
  // A later build takes over the slot. The QPointer turns null when the panel is deleted, which is
  // what qrPanel() then returns.
  panelSlot() = qr;
  // Built on the GUI thread, so the fill runs at once.
  qr->UpdateFromClipboard();
  return qr;
}

QR* qrPanel() { return panelSlot().data(); }

void QR::Show() {
  if (auto* tabs = appTabs(); tabs && tabs->count() > kSettingsTab) tabs->setCurrentIndex(kSettingsTab);
  auto* acc = settingsAccordion();
  if (!acc) return;
  // Closing everything first leaves just this section open. It is found by its header text, so the
  // accordion must use kTitle unchanged.
  acc->CloseAll();
  for (int i = 0; i < acc->count(); ++i)
    if (acc->header(i)->text() == kTitle) acc->Open(i);
}

void QR::UpdateFromClipboard() {
  currentText = QGuiApplication::clipboard()->text().toStdString();
  // Decided on the clipboard text itself, before generateQR may put releasePage in place of an
  // empty one. The link and the visibility of the scanner setup both depend on it, so they come
  // last.
  isIO = currentText.starts_with(shareLinkBase);
  generateQR();
  updateLink();
  updateVisibility();
  mainContainer->update();
}

void QR::generateQR() {
  if (currentText.empty()) currentText = releasePage;
  code_ = encodeQR(currentText, kCodeSize);
  if (code_.isNull()) {
    LOG_ERROR("qr: {}", errno == ERANGE ? "data too large for a QR code" : std::strerror(errno));
    qrImage->setPixmap(themeIcon("broken-image").pixmap(96, 96));
  } else {
    // Smooth scaling is right here: going from 336 to 312 pixels by nearest neighbour would drop
    // 24 rows and columns and make the modules uneven. code_ itself is not changed.
    qrImage->setPixmap(QPixmap::fromImage(
        code_.scaled(kShownSize, kShownSize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  }
}

// Sets the visible text and the address separately, since the text may be shortened while the
// address may not. Both go into the markup through one two-argument arg() call, so a "%1" or "%2"
// inside them is not taken for a placeholder.
void QR::updateLink() {
  // The breaks go in before escaping. The other way round, zero-width spaces would land inside
  // entities such as "&amp;" and spoil them.
  QString shown = breakAnywhere(QString::fromStdString(qrLinkText(currentText))).toHtmlEscaped();
  linkAddress_.clear();
  if (isIO) {
    linkAddress_ = currentText;
  } else {
    QUrl u(QString::fromStdString(currentText), QUrl::StrictMode);
    if (u.isValid() && !u.scheme().isEmpty() && !u.host().isEmpty()) linkAddress_ = currentText;
  }
  // Every text is tappable: one without an address opens the text viewer.
  link->setText(QString("<a href=\"%1\">%2</a>")
                    .arg(QString::fromStdString(linkAddress_.empty() ? "#" : linkAddress_).toHtmlEscaped(), shown));
  link->setToolTip(QString::fromStdString(linkAddress_));
}

void QR::updateVisibility() {
  if (scannerSetup) scannerSetup->setVisible(isIO);
}

void QR::tapLink() {
  // Tested first because a share link also has a linkAddress_ and would otherwise go to OpenDAV.
  if (isIO) {
    handleIOTapped();
  } else if (!linkAddress_.empty()) {
    auto r = OpenDAV(currentText);
    LOG_DEBUG("OpenDAV {}: {}", currentText, r ? "<nil>" : r.error().what());
  } else {
    showTextDialog(currentText);
  }
}

void QR::handleIOTapped() {
  if (!mobilePaths()) {
    if (OpenURL(currentText)) showToast(window, "OK");
    return;
  }
  // Nothing reads the queue on the desktop: a full queue drops the link rather than wait.
  if (!deepLinkChan().TrySend(currentText)) LOG_DEBUG("deep link queue full");
  // The link is already queued when the settings screen comes up, where the user can let the app
  // open such links.
  idActions(kAppId, openByDefaultActions());
}

QWidget* QR::makeScannerSettings() {
  // Null tells the constructor and updateVisibility that there is no setup block to lay out or
  // show.
  if (!mobilePaths()) return nullptr;
  auto* block = new QWidget(mainContainer);
  block->setObjectName("qrScannerSetup");
  auto* box = new QVBoxLayout(block);
  auto* top = new QLabel(lpq("Click the Deep Link above to test"), block);
  top->setAlignment(Qt::AlignCenter);
  top->setWordWrap(true);
  auto* row = new QHBoxLayout;
  auto* hint = new QLabel(lpq("If a browser opens then:"), block);
  hint->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  hint->setWordWrap(true);
  QString host = QUrl(QString::fromStdString(shareLinkBase)).host();
  auto* allow = new QPushButton(themeIcon("settings"), lpq("Allow") + "\n" + host, block);
  connect(allow, &QPushButton::clicked, block, [] { idActions(kAppId, openByDefaultActions()); });
  row->addWidget(hint, 1);
  row->addWidget(allow);
  box->addWidget(top);
  box->addLayout(row);
  auto* line = new QFrame(block);
  line->setFrameShape(QFrame::HLine);
  box->addWidget(line);
  return block;
}

QWidget* QR::makeQRInstructions() {
  auto* block = new QWidget(mainContainer);
  auto* box = new QVBoxLayout(block);
  auto* hint = new QHBoxLayout;
  auto icon = [block](const char* name) {
    auto* l = new QLabel(block);
    l->setPixmap(themeIcon(name).pixmap(20, 20));
    return l;
  };
  hint->addStretch(1);
  hint->addWidget(new QLabel(lpq("Use"), block));
  hint->addWidget(icon("viewFullScreen"));
  hint->addWidget(new QLabel(lpq("on page"), block));
  hint->addWidget(icon("download"));
  hint->addWidget(new QLabel(lpq("to"), block));
  hint->addStretch(1);
  box->addLayout(hint);
  // The desktop has no scanner apps to choose from, so it gets the plain button and returns before
  // the preference is read.
  if (!mobilePaths()) {
    auto* scan = new QPushButton(lpq("Scan QRs"), block);
    scan->setObjectName("qrScan");
    connect(scan, &QPushButton::clicked, this, [this] { scanner(); });
    box->addWidget(scan);
    return block;
  }
  auto* row = new QHBoxLayout;
  auto* scan = new QPushButton(lpq("Scan QRs") + " " + lpq("with:"), block);
  scan->setObjectName("qrScan");
  connect(scan, &QPushButton::clicked, this, [this] { scanner(); });
  auto* choice = new Select(block);
  choice->setObjectName("qrScanner");
  choice->Options = scannerChoices();
  std::string stored = prefs().get(pref::scanner);
  // A stored value that is not on the list is replaced by the first choice and written back, so
  // the widget and scanner() agree on it.
  if (std::find(scannerChoices().begin(), scannerChoices().end(), stored) == scannerChoices().end()) {
    stored = scannerChoices().front();
    reportUnstored(nullptr, prefs().set(pref::scanner, stored));
  }
  // The callback holds a tracked pointer, which reads as null once the widget is gone.
  QPointer<Select> chosen(choice);
  choice->OnChanged = [chosen](const std::string& v) { reportUnstored(chosen, prefs().set(pref::scanner, v)); };
  choice->SetSelected(stored);
  row->addWidget(scan);
  row->addWidget(choice, 1);
  box->addLayout(row);
  return block;
}

void QR::scanner() {
  if (!mobilePaths()) {
    auto r = OpenURL(scannerPage);
    LOG_DEBUG("{}: {}", scannerPage, r ? "<nil>" : r.error().what());
    return;
  }
  std::string choice = prefs().get(pref::scanner);
  if (choice == scannerChoices().front()) return;
  // "miUI Xiaomi" gives "miui"; without a space, find returns npos and the whole name is used, so
  // "ZXing" gives "zxing".
  std::string key = LowerAscii(choice.substr(0, choice.find(' ')));
  // Both values are set before an app is started, since the clipboard may be different once the
  // user comes back from it.
  scannerIsBrowser() = false;
  scannerClipboard() = QGuiApplication::clipboard()->text().toStdString();
  QUrl page(QString::fromStdString(scannerPage));
  std::string pageHostPath = (page.host() + page.path()).toStdString();
  bool reached = false;
  for (auto candidate : scannerCandidates()) {
    if (isBrowsable(candidate)) {
      candidate.SetFlags(kIntentFlagsNew).SetScheme("https").SetData("//" + pageHostPath);
    } else {
      candidate.SetFlags(kIntentFlagsAll);
    }
    std::string uri = candidate.String();
    // Candidates before the first match are skipped; from there on they are tried in order without
    // looking at the key. Choosing "ZXing" thus falls back to the browsers listed after it when
    // its own intent is not opened.
    if (!reached) {
      if (LowerAscii(uri).find(key) == std::string::npos) continue;
      reached = true;
    }
    LOG_DEBUG("{}", uri);
    if (OpenURL(uri)) {
      scannerIsBrowser() = isBrowsable(candidate);
      LOG_DEBUG("find^^^");
      return;
    }
  }
  // Nothing could be opened, so the QR section is brought up instead. That runs in a later turn of
  // the event loop, when the panel may be gone, hence the QPointer.
  QPointer<QR> self(this);
  runOnMain([self] {
    if (self) self->Show();
  });
}

void QR::showTextDialog(const std::string& text) {
  auto* dialog = new QDialog(window, Qt::Dialog | Qt::FramelessWindowHint);
  dialog->setObjectName("textDialog");
  // The dialog frees itself on closing, so nothing here keeps a pointer to it.
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  auto* box = new QVBoxLayout(dialog);
  auto* wrap = new QPushButton(themeIcon("moreVertical"), "", dialog);
  wrap->setObjectName("textDialogWrap");
  auto* entry = new QPlainTextEdit(QString::fromStdString(text), dialog);
  entry->setObjectName("textDialogEntry");
  entry->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  entry->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  connect(wrap, &QPushButton::clicked, entry, [entry, wrap] {
    // The mode is read before it is switched, so wrapped describes the old state and the icon is
    // chosen for the new one.
    bool wrapped = entry->lineWrapMode() == QPlainTextEdit::WidgetWidth;
    entry->setLineWrapMode(wrapped ? QPlainTextEdit::NoWrap : QPlainTextEdit::WidgetWidth);
    wrap->setIcon(themeIcon(wrapped ? "moreHorizontal" : "moreVertical"));
  });
  auto* buttons = new QHBoxLayout;
  auto* copy = new QPushButton(themeIcon("contentCopy"), "", dialog);
  copy->setObjectName("textDialogCopy");
  auto* cancel = new QPushButton(themeIcon("cancel"), "", dialog);
  cancel->setObjectName("textDialogCancel");
  buttons->addStretch(1);
  buttons->addWidget(copy);
  buttons->addSpacing(16);
  buttons->addWidget(cancel);
  buttons->addStretch(1);
  connect(copy, &QPushButton::clicked, dialog, [dialog, entry] {
    // Copies what the editor holds now, including edits made in the dialog; currentText stays as
    // it was.
    QGuiApplication::clipboard()->setText(entry->toPlainText());
    dialog->close();
  });
  connect(cancel, &QPushButton::clicked, dialog, &QDialog::close);
  box->addWidget(wrap, 0, Qt::AlignLeft);
  box->addWidget(entry, 1);
  box->addLayout(buttons);
  // A desktop window that is not full screen is doubled in width while the text is open, for
  // instance from 350 to 700, and gets its old size back on finished. This has to come before the
  // dialog takes its own size from the window below.
  if (window && !window->isFullScreen() && !mobilePaths()) {
    QSize before = window->size();
    window->resize(before.width() * 2, before.height());
    QPointer<QWidget> win(window);
    connect(dialog, &QDialog::finished, dialog, [win, before] {
      if (win) win->resize(before);
    });
  }
  if (window) {
    dialog->resize(window->size());
    dialog->move(window->mapToGlobal(QPoint(0, 0)));
  }
  dialog->open();
}

}  // namespace zorv::app
