#include "settings/settings_tab.hpp"

#include <algorithm>
#include <memory>
#include <optional>

#include <QApplication>
#include <QCheckBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMainWindow>
#include <QPointer>
#include <QScrollArea>
#include <QVBoxLayout>

#include "widgets/accordion.hpp"
#include "core/app_state.hpp"
#include "look/fonts.hpp"
#include "prefs/host_options.hpp"
#include "look/i18n.hpp"
#include "prefs/link_settings.hpp"
#include "relay/local_relay.hpp"
#include "models/models.hpp"
#include "prefs/prefs.hpp"
#include "codes/qr_panel.hpp"
#include "relay/relay_profiles.hpp"
#include "settings/restore_options.hpp"
#include "prefs/select_widget.hpp"
#include "core/shell.hpp"
#include "core/tabs.hpp"
#include "look/theme.hpp"
#include "widgets/toast.hpp"

namespace zorv::app {
namespace {

constexpr const char* kPlaceholder = "(Select one)";

// The build's context for the handlers: the window to rebuild and the relabelled relay row.
struct Build {
  QApplication* app;
  QWidget* window;
  QPointer<QLabel> pending;  // says that a change waits for the running transfer
};

constexpr const char* kChangeWaits = "The change applies when the transfer ends";

void rebuild(const Build& b) {
  auto* main = qobject_cast<QMainWindow*>(b.window);
  if (!main || refreshWindowWhenIdle(b.app ? b.app : qApp, main)) return;
  // The choice shows at once in its select while the rest of the window waits: say why.
  QString text = lpq(kChangeWaits);
  if (b.pending) {
    b.pending->setText(text);
    b.pending->show();
  }
  showToast(b.window, text);
}

// The option of the language a stored tag names ("en" is en-US), or nothing for another language.
std::string offeredLanguage(const std::string& tag) {
  if (!isLanguageTag(tag)) return "";
  if (QLocale(QString::fromStdString(tag)).language() == QLocale::English) return "en-US";
  std::string match = matchLanguage(tag);
  return match == "en-US" ? "" : match;
}

void installTheme(const Build& b) { zorvTheme().install(b.app ? b.app : qApp); }

void languageHandler(const Build& b, const std::string& v) {
  reportUnstored(b.window, prefs().set(pref::lang, v));
  if (v == currentLang()) return;
  currentLang() = v;
  setMsgPrinter(v);
  zorvTheme().setLanguage(v);
  installTheme(b);
  rebuild(b);
}

void themeHandler(const Build& b, const std::string& v) {
  zorvTheme().setThemeColor(v);
  if (v == prefs().get(pref::theme)) return;
  reportUnstored(b.window, prefs().set(pref::theme, v));
  installTheme(b);
  rebuild(b);
}

void fontHandler(const Build& b, const std::string& v) {
  zorvTheme().setFontName(v);
  if (v == prefs().get(pref::font)) return;
  reportUnstored(b.window, prefs().set(pref::font, v));
  installTheme(b);
  rebuild(b);
}

void bannerHandler(const Build& b) {
  reportUnstored(b.window, prefs().set(pref::hideLogo, !prefs().get(pref::hideLogo)));
  rebuild(b);
}

Select* newSelect(QWidget* parent, const std::string& key, const std::vector<std::string>& options) {
  auto* s = new Select(parent);
  s->setObjectName(QString::fromStdString("settings-" + key));
  s->PlaceHolder = kPlaceholder;
  s->Options = options;
  s->Refresh();
  return s;
}

// The language, theme and font selects: the handler runs on every choice; the stored value is
// chosen at once when it is an option (running the handler), else the placeholder shows.
Select* handledSelect(QWidget* parent, const std::string& key, const std::vector<std::string>& options,
                      std::function<void(const std::string&)> handler) {
  Select* s = newSelect(parent, key, options);
  s->OnChanged = std::move(handler);
  s->SetSelected(prefs().String(key));
  return s;
}

// The curve and hash selects: a choice stores the text; every write of the preference (restore
// mode's among them) shows in the select, a value outside the options as the placeholder.
Select* storedSelect(QWidget* parent, const std::string& key, const std::vector<std::string>& options) {
  Select* s = newSelect(parent, key, options);
  Preferences& p = prefs();
  QPointer<Select> guard(s);
  s->OnChanged = [&p, key, guard](const std::string& v) { reportUnstored(guard, p.SetString(key, v)); };
  auto show = [guard, &p, key] {
    if (!guard) return;
    std::string v = p.String(key);
    bool known = std::find(guard->Options.begin(), guard->Options.end(), v) != guard->Options.end();
    if (guard->Selected == (known ? v : "")) return;
    guard->Selected = known ? v : "";
    guard->Refresh();
  };
  s->SetSelected(p.String(key));
  int id = p.Listen(key, [s, show](const std::string&) { QMetaObject::invokeMethod(s, show, Qt::AutoConnection); });
  QObject::connect(s, &QObject::destroyed, [&p, id] { p.Unlisten(id); });
  return s;
}

QLineEdit* entry(QWidget* parent, const std::string& key, const QString& placeholder, bool password = false) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString::fromStdString("settings-" + key));
  e->setPlaceholderText(placeholder);
  if (password) e->setEchoMode(QLineEdit::Password);
  bindString(e, key);
  return e;
}

// Shows the check box's text cut with an ellipsis where the box is narrower than its text.
class ElideText : public QObject {
 public:
  explicit ElideText(QCheckBox* c) : QObject(c), full_(c->text()) { c->installEventFilter(this); }
  bool eventFilter(QObject* o, QEvent* e) override {
    if (e->type() == QEvent::Resize || e->type() == QEvent::FontChange) elide(static_cast<QCheckBox*>(o));
    return false;
  }

 private:
  void elide(QCheckBox* c) const {
    // What the box needs besides its text (indicator, spacing, margins), from its own size hint.
    int extra = c->sizeHint().width() - c->fontMetrics().horizontalAdvance(c->text());
    QString shown = c->fontMetrics().elidedText(full_, Qt::ElideRight, c->width() - extra);
    if (shown != c->text()) c->setText(shown);
  }
  QString full_;
};

// A long label (some translations are) is cut at the tab's edge, with an ellipsis and whole in
// the tooltip, instead of widening the tab.
void narrowable(QCheckBox* c) {
  c->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
  c->setMinimumWidth(std::min(c->sizeHint().width(), 90));
  c->setToolTip(c->text());
  new ElideText(c);
}

QCheckBox* check(QWidget* parent, const std::string& key, const QString& text, bool narrow = true) {
  auto* c = new QCheckBox(text, parent);
  c->setObjectName(QString::fromStdString("settings-" + key));
  bindBool(c, key);
  if (narrow) narrowable(c);
  return c;
}

// A form item: label, widget and an optional muted hint line under the widget.
QLabel* addRow(QFormLayout* form, const QString& label, QWidget* field, const QString& hint = {}) {
  auto* l = new QLabel(label);
  QWidget* cell = field;
  if (!hint.isEmpty()) {
    cell = new QWidget;
    auto* col = new QVBoxLayout(cell);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(1);
    col->addWidget(field);
    auto* h = new QLabel(hint, cell);
    h->setObjectName("hint");
    h->setWordWrap(true);
    QFont f = h->font();
    f.setPointSizeF(f.pointSizeF() * 0.85);
    h->setFont(f);
    h->setStyleSheet(QString("color: %1;").arg(themeColor("placeholder").name()));
    col->addWidget(h);
  }
  form->addRow(l, cell);
  return l;
}

// One label column for all sections: every form label is as wide as the widest of them, again
// whenever one of them changes its text or font (a relabelled relay row, fonts loaded after the
// first paint), so that the fields of every section start at one edge.
class LabelColumn : public QObject {
 public:
  using QObject::QObject;
  void add(QLabel* l) {
    labels_.emplace_back(l);
    l->installEventFilter(this);
  }
  void align() {
    int width = 0;
    for (const auto& l : labels_)
      if (l) width = std::max(width, l->sizeHint().width());
    for (const auto& l : labels_)
      if (l && l->minimumWidth() != width) l->setMinimumWidth(width);
  }
  bool eventFilter(QObject*, QEvent* e) override {
    if (e->type() == QEvent::FontChange || e->type() == QEvent::StyleChange) {
      if (!pending_) {
        pending_ = true;
        QMetaObject::invokeMethod(this, [this] { pending_ = false; align(); }, Qt::QueuedConnection);
      }
    }
    return false;
  }

 private:
  std::vector<QPointer<QLabel>> labels_;
  bool pending_ = false;
};

QFormLayout* newForm(QWidget* body) {
  auto* form = new QFormLayout(body);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  form->setRowWrapPolicy(QFormLayout::DontWrapRows);
  return form;
}

QWidget* hrow(std::initializer_list<QWidget*> left, QWidget* right) {
  auto* row = new QWidget;
  auto* box = new QHBoxLayout(row);
  box->setContentsMargins(0, 0, 0, 0);
  for (QWidget* w : left) box->addWidget(w);
  box->addStretch(1);
  box->addWidget(right);
  return row;
}

QString envHint(const char* text) { return asMobile() ? QString() : QString(text); }

}  // namespace

const std::vector<std::string>& settingsThemes() {
  static const std::vector<std::string> v = {"system", "light", "grey", "dark", "black"};
  return v;
}
const std::vector<std::string>& settingsCurves() {
  static const std::vector<std::string> v = {"p521", "p256", "p384", "siec", "ed25519"};
  return v;
}
const std::vector<std::string>& settingsHashes() {
  static const std::vector<std::string> v = {"imohash", "md5", "xxhash", "highway"};
  return v;
}
std::vector<std::string> settingsFonts() {
  std::vector<std::string> v = {"default"};
  for (auto& f : fontFamilies()) v.push_back(f);
  return v;
}

void saveAccordionState() {
  Accordion* acc = settingsAccordion();
  if (!acc) return;
  std::vector<int> open;
  for (int i : acc->openIndices()) {
    open.push_back(i);
    if (!acc->MultiOpen) break;
  }
  // Called at a rebuild and at shutdown, neither a pick of the user's: the log tells a failure.
  reportUnstored(nullptr, prefs().set(pref::accordion, open));
}

void restoreAccordionState() {
  Accordion* acc = settingsAccordion();
  if (!acc) return;
  for (int i : prefs().get(pref::accordion)) {
    if (i < 0 || i >= acc->count()) continue;
    acc->Open(i);
    if (!acc->MultiOpen) break;
  }
}

TabItem settingsTabItem(QApplication* app, QWidget* window) {
  Preferences& p = prefs();
  auto* page = new QWidget;
  page->setObjectName("settingsTab");

  // Appearance.
  auto* appearance = new QWidget;
  appearance->setObjectName("appearanceSection");
  auto* pending = new QLabel(appearance);
  pending->setObjectName("settingsPending");
  pending->setWordWrap(true);
  pending->hide();
  Build b{app, window, pending};
  Select* lang = handledSelect(appearance, pref::lang, settingsLanguages(), [b](const std::string& v) { languageHandler(b, v); });
  if (lang->Selected.empty()) {
    // A stored tag of an offered language without its region shows that language.
    if (std::string shown = offeredLanguage(p.get(pref::lang)); !shown.empty()) {
      lang->Selected = shown;
      lang->Refresh();
    }
  }
  Select* theme = handledSelect(appearance, pref::theme, settingsThemes(), [b](const std::string& v) { themeHandler(b, v); });
  Select* font = handledSelect(appearance, pref::font, settingsFonts(), [b](const std::string& v) { fontHandler(b, v); });
  auto* hide = new QCheckBox(lpq("Hide"), appearance);
  hide->setObjectName("settings-hide-logo");
  hide->setChecked(p.get(pref::hideLogo));
  QObject::connect(hide, &QCheckBox::toggled, hide, [b](bool) { bannerHandler(b); });
  std::vector<QFormLayout*> forms;
  auto* form = forms.emplace_back(newForm(appearance));
  addRow(form, lpq("Language"), lang);
  addRow(form, lpq("Theme"), theme);
  addRow(form, lpq("Font"), font);
  addRow(form, lpq("Logo"), hide);
  form->addRow(pending);

  // The Transfer section's selects, and the Relay section: the profile row over the relay
  // settings, each entry bound to its preference.
  auto* transfer = new QWidget;
  transfer->setObjectName("transferSection");
  Select* curve = storedSelect(transfer, pref::pakeCurve, settingsCurves());
  Select* hash = storedSelect(transfer, pref::zorvHash, settingsHashes());

  auto* relay = new QWidget;
  relay->setObjectName("relaySection");
  // The profile row shows the current profile; the relay settings stay as typed or restored.
  RelaySelector profiles = createRelaySelector(app, window);
  profiles.row->setParent(relay);
  QLineEdit* relayAddress = entry(relay, pref::relayAddress, "local");
  QLineEdit* relay6 = entry(relay, pref::relay6, "");
  QLineEdit* ports = entry(relay, pref::relayPorts, "9009,9010,9011,9012,9013");
  QLineEdit* password = entry(relay, pref::relayPassword, QString::fromStdString(models::DefaultRelayPassword), true);
  QLineEdit* socks5 = entry(relay, pref::socks5, "");
  QLineEdit* connect = entry(relay, pref::connect, "");

  auto* storage = new QWidget;
  storage->setObjectName("storageSection");
  auto* network = new QWidget;
  network->setObjectName("networkSection");
  QCheckBox* noLocal = check(network, pref::disableLocal, lpq("Disable local relay when sending"));
  QCheckBox* testing = check(network, pref::testing, lpq("Ask the sender for their address"));
  QCheckBox* forceLocal = check(network, pref::forceLocal, lpq("Force to use only local connections"));
  QCheckBox* git = check(storage, pref::git, ".gitignore");
  QCheckBox* overwrite = check(storage, pref::overwrite, lpq("Overwrite"));

  // The Zorv section: the direction check names the options file (send.json or receive.json)
  // that restore mode reads.
  auto* zorv = new QWidget;
  zorv->setObjectName("zorvSection");
  auto* direction = new QCheckBox(zorv);
  direction->setObjectName("settings-send");
  bindBool(direction, pref::send);
  QPointer<QCheckBox> dirGuard(direction);
  auto directionHandler = [dirGuard](bool on) {
    if (!dirGuard) return;
    dirGuard->setText(on ? "send.json" : "receive.json");
    dirGuard->update();
  };
  QObject::connect(direction, &QCheckBox::toggled, direction, directionHandler);
  directionHandler(p.get(pref::send));

  // Network: the host row picks the address the local relay serves on.
  Select* host = createHostSelect(app, window);
  host->setParent(network);
  QLineEdit* publicIP = entry(network, pref::publicIp, QString::fromStdString(defaultPublicIPService));

  // Restore: the eleven widgets whose values come from the options file while it is on, locked.
  auto* restore = new QCheckBox(lpq("Restore"), zorv);
  restore->setObjectName("settings-restore");
  std::vector<QWidget*> locked = {relayAddress, relay6, ports, password, noLocal, forceLocal,
                                  git, overwrite, curve, hash, profiles.row};
  auto mode = std::make_shared<RestoreMode>(p, window, locked);

  // Each section's form, label beside widget, with the environment variable that overrides it.
  form = forms.emplace_back(newForm(zorv));
  addRow(form, lpq("Configs"), hrow({new QLabel(".config/zorv/")}, check(zorv, pref::remember, "remember", false)));
  addRow(form, lpq("Config"), hrow({direction}, restore));

  form = forms.emplace_back(newForm(relay));
  // The profile row (a select, two buttons and the name entry) is the widest of all: it goes under
  // its label, across the section, so that a 350 px window holds it beside no label column.
  auto* nameLabel = new QLabel(lpq("Name"));
  nameLabel->setObjectName("relayProfileLabel");
  form->addRow(nameLabel);
  form->addRow(profiles.row);
  QString relayHint = asMobile() ? lpq("If value like 0IP then it used as --ip IP")
                                 : "$ZORV_RELAY " + lpq("If value like 0IP then it used as --ip IP");
  QLabel* relayLabel = addRow(form, "relay", relayAddress, relayHint);
  addRow(form, "relay6", relay6, envHint("$ZORV_RELAY6"));
  addRow(form, "ports", ports);
  addRow(form, "pass", password, asMobile() ? QString() : "$ZORV_PASS " + lpq("Value may be file with value"));
  addRow(form, "socks5", socks5, envHint("$SOCKS5_PROXY"));
  addRow(form, "connect", connect, envHint("$HTTP_PROXY"));
  // The relay-address handler: the row reads "ip" for a direct address, and the host choices
  // follow the machine's addresses. Edits while restore mode locks the entry are undone.
  QPointer<QLabel> labelGuard(relayLabel);
  QPointer<Select> hostGuard(host);
  auto relayAddressHandler = [labelGuard, hostGuard](const QString& t) {
    if (labelGuard) {
      QString want = t.startsWith('0') ? "ip" : "relay";
      if (labelGuard->text() != want) labelGuard->setText(want);
    }
    if (hostGuard) {
      hostGuard->SetOptions(hostSelectOptions("..."));
      hostGuard->Refresh();
    }
  };
  QObject::connect(relayAddress, &QLineEdit::textChanged, relayAddress, relayAddressHandler);
  relayAddressHandler(relayAddress->text());

  form = forms.emplace_back(newForm(network));
  addRow(form, "host", host);
  addRow(form, "public-ip", publicIP);
  addRow(form, "no-local", noLocal);
  addRow(form, "testing", testing);
  addRow(form, "local", forceLocal);
  addRow(form, "multicast", entry(network, pref::multicastAddress, ""));
  addRow(form, "version", check(network, pref::checkVersion, lpq("Check new desktop version")));
  addRow(form, "internal-dns", check(network, pref::internalDns, lpq("Use built-in DNS resolver")));

  form = forms.emplace_back(newForm(storage));
  addRow(form, "overwrite", overwrite);
  addRow(form, "git", git);
  addRow(form, "zip", check(storage, pref::zipUnzip, lpq(asMobile() ? "Zip folders" : "UnZip files")));
  addRow(form, "exclude", entry(storage, pref::exclude, ""), lpq("File path CSV parts"));

  form = forms.emplace_back(newForm(transfer));
  addRow(form, "curve", curve);
  addRow(form, "hash", hash);
  addRow(form, "no-multi", check(transfer, pref::disableMultiplexing, lpq("Disable Multiplexing")));
  addRow(form, "no-compress", check(transfer, pref::disableCompression, lpq("Disable Compression")));
  addRow(form, "throttleUpload", entry(transfer, pref::uploadThrottle, ""), lpq("speed e.g. 500k"));

  auto* labels = new LabelColumn(page);
  for (QFormLayout* f : forms) {
    for (int row = 0; row < f->rowCount(); ++row) {
      QLayoutItem* item = f->itemAt(row, QFormLayout::LabelRole);
      if (auto* l = item ? qobject_cast<QLabel*>(item->widget()) : nullptr) labels->add(l);
    }
  }
  labels->align();

  // The QR section, and the accordion of all seven sections with the open ones of the last build.
  QR* qr = NewQR(app, window);
  auto* acc = new Accordion;
  acc->setObjectName("settingsAccordion");
  acc->MultiOpen = !asMobile();
  acc->Append(lpq("Appearance"), appearance);
  acc->Append("Zorv", zorv);
  acc->Append(lpq("Relay"), relay);
  acc->Append(lpq("Network"), network);
  acc->Append(lpq("Storage Options"), storage);
  acc->Append(lpq("Transfer Options"), transfer);
  acc->Append(QR::kTitle, qr->mainContainer);
  setSettingsAccordion(acc);
  restoreAccordionState();

  // The page scrolls vertically only; selecting the tab reads the clipboard into the QR panel.
  auto* scroll = new QScrollArea(page);
  scroll->setObjectName("settingsScroll");
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  auto* inner = new QWidget;
  auto* column = new QVBoxLayout(inner);
  column->setContentsMargins(0, 0, 0, 0);
  column->addWidget(acc);
  scroll->setWidget(inner);
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(scroll);
  QPointer<QR> panel(qr);
  QPointer<QWidget> pageGuard(page);
  tabCallbacks()[kSettingsTab] = [panel, pageGuard] {
    if (panel) panel->UpdateFromClipboard();
    if (pageGuard) pageGuard->update();
  };

  // Restore mode last, so that it locks the finished widgets.
  RestoreMode::attach(mode, restore);
  mode->handle(p.get(pref::restore));
  return {QString(), themeIcon("settings"), page};
}

}  // namespace zorv::app
