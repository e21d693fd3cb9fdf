/*
 * Supplies the colours, icons and fonts of the interface and applies them to the Qt application. A
 * colour name is resolved through fixed tables according to the theme's colour setting, and the
 * palette, the style sheet and the icon tints all draw on that one lookup. Installing a theme
 * copies it into a second slot, which the free colour and icon functions read, so changes to the
 * theme being set up reach them only with the next install. Icons are SVG shapes, tinted when
 * first drawn at a size and then kept.
 */
#include "look/theme.hpp"

#include <map>
#include <mutex>
#include <optional>

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QHash>
#include <QIconEngine>
#include <QPainter>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <QSvgRenderer>

#include "core/app.hpp"
#include "base/log.hpp"

// The icons live in a static library: their resource must be registered by hand.
static void initIconResources() { Q_INIT_RESOURCE(icons); }

namespace zorv::app {
namespace {

// The name is a view and owns no text; the tables below fill it from string literals, which last
// as long as the process.
struct Named {
  std::string_view name;
  QColor color;
};

// The fourth number is alpha from 0 to 255, opaque when left out: hover is black at 15, a veil of
// about 6 %. This table and the dark one hold the same names; a name missing from one would come
// out fully transparent in that variant.
const std::vector<Named>& lightTable() {
  static const std::vector<Named> t = {
      {"background", QColor(255, 255, 255)},      {"button", QColor(245, 245, 245)},
      {"disabledButton", QColor(229, 229, 229)},  {"disabled", QColor(0, 0, 0, 66)},
      {"error", QColor(244, 67, 54)},             {"focus", QColor(41, 111, 246, 127)},
      {"foreground", QColor(33, 33, 33)},         {"headerBackground", QColor(229, 229, 229)},
      {"hover", QColor(0, 0, 0, 15)},             {"hyperlink", QColor(41, 111, 246)},
      {"inputBackground", QColor(0, 0, 0, 10)},   {"inputBorder", QColor(0, 0, 0, 60)},
      {"menuBackground", QColor(255, 255, 255)},  {"overlayBackground", QColor(255, 255, 255)},
      {"placeholder", QColor(136, 136, 136)},     {"pressed", QColor(0, 0, 0, 25)},
      {"primary", QColor(41, 111, 246)},          {"scrollBar", QColor(0, 0, 0, 153)},
      {"selection", QColor(41, 111, 246, 63)},    {"separator", QColor(229, 229, 229)},
      {"shadow", QColor(0, 0, 0, 51)},            {"success", QColor(67, 160, 71)},
      {"warning", QColor(255, 152, 0)},
  };
  return t;
}

// Also the fallback of the grey and black themes for names they do not set themselves, so a change
// here can show in three themes.
const std::vector<Named>& darkTable() {
  static const std::vector<Named> t = {
      {"background", QColor(23, 23, 24)},         {"button", QColor(40, 41, 46)},
      {"disabledButton", QColor(57, 57, 58)},     {"disabled", QColor(255, 255, 255, 66)},
      {"error", QColor(244, 67, 54)},             {"focus", QColor(41, 111, 246, 127)},
      {"foreground", QColor(243, 243, 243)},      {"headerBackground", QColor(40, 41, 46)},
      {"hover", QColor(255, 255, 255, 15)},       {"hyperlink", QColor(88, 149, 255)},
      {"inputBackground", QColor(255, 255, 255, 25)}, {"inputBorder", QColor(57, 57, 58)},
      {"menuBackground", QColor(40, 41, 46)},     {"overlayBackground", QColor(24, 29, 37)},
      {"placeholder", QColor(178, 178, 178)},     {"pressed", QColor(255, 255, 255, 102)},
      {"primary", QColor(41, 111, 246)},          {"scrollBar", QColor(0, 0, 0, 153)},
      {"selection", QColor(41, 111, 246, 63)},    {"separator", QColor(0, 0, 0)},
      {"shadow", QColor(0, 0, 0, 102)},           {"success", QColor(67, 160, 71)},
      {"warning", QColor(255, 152, 0)},
  };
  return t;
}

// Holds only what differs from the dark table or is restated; "primary", "error" and
// "inputBorder", for instance, are absent and come from there through greyColor.
const std::vector<Named>& greyTable() {
  static const std::vector<Named> t = {
      {"background", QColor(48, 48, 48, 255)},        {"disabled", QColor(85, 85, 85, 255)},
      {"button", QColor(68, 68, 68, 255)},            {"disabledButton", QColor(38, 38, 38, 255)},
      {"overlayBackground", QColor(48, 48, 48, 255)}, {"menuBackground", QColor(48, 48, 48, 255)},
      {"foreground", QColor(255, 255, 255, 255)},     {"hover", QColor(255, 255, 255, 15)},
      {"inputBackground", QColor(255, 255, 255, 25)}, {"placeholder", QColor(178, 178, 178, 255)},
      {"pressed", QColor(255, 255, 255, 102)},        {"separator", QColor(68, 68, 68, 255)},
      {"scrollBar", QColor(0, 0, 0, 153)},            {"shadow", QColor(0, 0, 0, 102)},
  };
  return t;
}

// An empty result means the name is not in the table, which lets greyColor tell a missing entry
// from a transparent colour.
std::optional<QColor> find(const std::vector<Named>& table, std::string_view name) {
  for (const auto& n : table) {
    if (n.name == name) return n.color;
  }
  return std::nullopt;
}

// The look of the process, kept by the App: the theme being set up, the one installed last, and
// the system's window colour as first seen. GUI thread.
struct LookState {
  ZorvTheme theme;
  ZorvTheme installed;
  std::optional<QColor> systemWindow;
};
LookState& look() { return zorvApp().part<LookState>(); }

std::optional<QColor>& systemWindow() { return look().systemWindow; }

// Source-over of a translucent colour on an opaque one, for widgets that need a solid fill.
QColor over(const QColor& base, const QColor& top) {
  // Each channel is top * a + base * (1 - a), and base's own alpha is ignored. The light hover
  // (black, alpha 15) on a button of 245 has a = 0.059 and gives about 231.
  double a = top.alphaF();
  return QColor::fromRgbF(static_cast<float>(top.redF() * a + base.redF() * (1 - a)),
                          static_cast<float>(top.greenF() * a + base.greenF() * (1 - a)),
                          static_cast<float>(top.blueF() * a + base.blueF() * (1 - a)), 1.0f);
}

// Alpha is written from 0 to 255, as Qt style sheets take it, not from 0 to 1 as on the web:
// "focus" gives rgba(41, 111, 246, 127).
QString css(const QColor& c) {
  return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

QString styleSheet(const ZorvTheme& t) {
  auto c = [&](const char* name) { return css(t.Color(name)); };
  QColor button = t.Color("button");
  // A :hover or :pressed rule replaces the button's fill instead of lying on top of it, so the
  // translucent colour is blended with the button first. Otherwise the window behind would show
  // through.
  QString hoverButton = css(over(button, t.Color("hover")));
  QString pressedButton = css(over(button, t.Color("pressed")));
  // The first arg() call fills %1 to %9; the second fills the lowest markers left, so "primary" is
  // %10 and "scrollBar" is %15. A new colour must keep the numbers and the argument order in step,
  // and each marker must occur in the text, or the later ones shift.
  return QString(R"(
QPushButton, QToolButton { background-color: %1; color: %2; border: none; border-radius: 4px; padding: 6px 12px; }
QToolButton { padding: 3px; } /* the file dialogs' tool buttons are 30 px: a push button's padding left their icons a dot */
QPushButton:hover, QToolButton:hover { background-color: %3; }
QPushButton:pressed, QToolButton:pressed { background-color: %4; }
QPushButton:disabled, QToolButton:disabled { background-color: %5; color: %6; }
QLineEdit, QPlainTextEdit, QTextEdit { background-color: %7; color: %2; border: 1px solid %8; border-radius: 4px; padding: 4px; selection-background-color: %9; }
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border: 1px solid %10; }
QLineEdit:disabled, QPlainTextEdit:disabled, QTextEdit:disabled { color: %6; }
QComboBox { background-color: %1; color: %2; border: none; border-radius: 4px; padding: 4px 8px; }
QComboBox:disabled { background-color: %5; color: %6; }
QComboBox QAbstractItemView { background-color: %11; color: %2; selection-background-color: %9; }
QMenu { background-color: %11; color: %2; }
QMenu::item:selected { background-color: %3; }
QToolTip { background-color: %12; color: %2; border: 1px solid %13; }
QProgressBar { background-color: %7; color: %2; border: none; border-radius: 3px; text-align: center; }
QProgressBar::chunk { background-color: %10; border-radius: 3px; }
QTabWidget::pane { border: none; border-top: 1px solid %13; }
QTabBar::tab { background: transparent; color: %2; padding: 6px 8px; border: none; border-bottom: 2px solid transparent; }
QTabBar::tab:selected { border-bottom: 2px solid %10; }
QTabBar::tab:hover { background-color: %14; }
QScrollArea#sendQueueScroll, QScrollArea#recvListScroll { border: 1px solid %8; border-radius: 4px; }
QScrollBar:vertical { background: transparent; width: 10px; margin: 0; }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 0; }
QScrollBar::handle { background: %15; border-radius: 4px; min-height: 20px; min-width: 20px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0; height: 0; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }
)")
      .arg(c("button"), c("foreground"), hoverButton, pressedButton, c("disabledButton"), c("disabled"),
           c("inputBackground"), c("inputBorder"), c("selection"))
      .arg(c("primary"), c("menuBackground"), c("overlayBackground"), c("separator"), c("hover"),
           c("scrollBar"));
}

QPalette palette(const ZorvTheme& t) {
  QColor bg = t.Color("background");
  QPalette p;
  p.setColor(QPalette::Window, bg);
  p.setColor(QPalette::WindowText, t.Color("foreground"));
  // Views and input fields are filled with these two roles, so the translucent colours are made
  // solid on the window colour: in the dark theme, white at alpha 25 on 23 gives about 46.
  p.setColor(QPalette::Base, over(bg, t.Color("inputBackground")));
  p.setColor(QPalette::AlternateBase, over(bg, t.Color("hover")));
  p.setColor(QPalette::Text, t.Color("foreground"));
  p.setColor(QPalette::Button, t.Color("button"));
  p.setColor(QPalette::ButtonText, t.Color("foreground"));
  p.setColor(QPalette::BrightText, t.Color("error"));
  p.setColor(QPalette::Highlight, t.Color("primary"));
  p.setColor(QPalette::HighlightedText, QColor(255, 255, 255));
  p.setColor(QPalette::Link, t.Color("hyperlink"));
  p.setColor(QPalette::PlaceholderText, t.Color("placeholder"));
  p.setColor(QPalette::ToolTipBase, t.Color("overlayBackground"));
  p.setColor(QPalette::ToolTipText, t.Color("foreground"));
  p.setColor(QPalette::Shadow, t.Color("shadow"));
  p.setColor(QPalette::Mid, t.Color("separator"));
  QColor disabled = over(bg, t.Color("disabled"));
  // setColor without a group writes all groups, the disabled one included, so these overrides must
  // come after the general colours above.
  for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
    p.setColor(QPalette::Disabled, role, disabled);
  }
  p.setColor(QPalette::Disabled, QPalette::Button, t.Color("disabledButton"));
  return p;
}

// Held for the whole of drawIcon, so that looking up an icon and adding it are one step.
std::mutex iconMu;

// A symbolic icon drawn at the size and in the mode it is shown: a one-colour shape painted in
// the theme's colour through its alpha. Drawing every size up front cost more than the rest of a
// tab's widgets together.
class TintedIconEngine : public QIconEngine {
 public:
  TintedIconEngine(QString path, QColor normal, QColor disabled)
      : path_(std::move(path)), normal_(normal), disabled_(disabled) {}

  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State) override {
    // At least one pixel, because a painter cannot open on an empty pixmap; at most 512 a side,
    // which bounds the memory. paint() stretches a capped pixmap to its rectangle.
    QSize s = size.boundedTo(QSize(512, 512)).expandedTo(QSize(1, 1));
    // Only the disabled mode has its own tint; active and selected icons look like normal ones.
    bool off = mode == QIcon::Disabled;
    // The colours are not part of the key, since they are fixed for the life of an engine; another
    // theme's colours get another engine from drawIcon.
    QString key = QString("%1|%2x%3|%4").arg(path_).arg(s.width()).arg(s.height()).arg(off);
    if (auto it = drawn_.find(key); it != drawn_.end()) return *it;
    QPixmap pm(s);
    pm.fill(Qt::transparent);
    QPainter painter(&pm);
    QSvgRenderer(path_).render(&painter, QRectF(QPointF(0, 0), QSizeF(s)));
    // SourceIn keeps the alpha already drawn and takes the colour from the fill: a half-covered
    // edge pixel stays half covered, an empty one stays empty, and the SVG's own colours are lost.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(pm.rect(), off ? disabled_ : normal_);
    // The painter must let go of the pixmap before it is copied into the cache.
    painter.end();
    drawn_.insert(key, pm);
    return pm;
  }

  void paint(QPainter* painter, const QRect& rect, QIcon::Mode mode, QIcon::State state) override {
    // The rectangle is in logical units: 16 x 16 on a screen of ratio 2 is drawn as 32 x 32
    // pixels. Setting the ratio afterwards marks only this copy, so the cached pixmap keeps ratio
    // 1.
    qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    QPixmap pm = pixmap(rect.size() * ratio, mode, state);
    pm.setDevicePixelRatio(ratio);
    painter->drawPixmap(rect, pm);
  }

  // A vector shape can be drawn at whatever size is asked for, so no nearest size is offered.
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  QIconEngine* clone() const override { return new TintedIconEngine(*this); }
  QString key() const override { return QStringLiteral("TintedIconEngine"); }

 private:
  QString path_;
  QColor normal_, disabled_;
  // One pixmap per size and enabled state, kept as long as the engine; copies made by clone()
  // share the pixmap data.
  QHash<QString, QPixmap> drawn_;
};

QIcon drawIcon(std::string_view name, const QColor& normal, const QColor& disabled) {
  static std::map<std::string, QIcon> cache;
  // HexArgb keeps the alpha in the key, so two tints that differ only in opacity do not share an
  // icon. Icons of earlier themes stay cached, which makes switching back cheap.
  std::string key = std::string(name) + "|" + normal.name(QColor::HexArgb).toStdString() + "|" +
                    disabled.name(QColor::HexArgb).toStdString();
  std::lock_guard lock(iconMu);
  // The comma expression registers the resource on the first call only. It must run before the
  // QFile::exists check below, which would otherwise not find the icons.
  static const bool registered = (initIconResources(), true);
  (void)registered;
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  QString path = QString(":/icons/%1.svg").arg(QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size())));
  // A missing icon is not cached; the null result tells Icon() to use its substitute.
  if (!QFile::exists(path)) return {};
  // QIcon takes ownership of the engine.
  QIcon icon(new TintedIconEngine(path, normal, disabled));
  cache[key] = icon;
  return icon;
}

ZorvTheme& installedSlot() { return look().installed; }

}  // namespace

// An unknown name gives a fully transparent colour and no message, so a misspelt one shows up as
// something not drawn.
QColor builtinColor(std::string_view name, Variant variant) {
  return find(variant == Variant::Dark ? darkTable() : lightTable(), name).value_or(QColor(0, 0, 0, 0));
}

QColor greyColor(std::string_view name) {
  return find(greyTable(), name).value_or(builtinColor(name, Variant::Dark));
}

QColor blackColor(std::string_view name) {
  if (name == "background") return QColor(0, 0, 0);
  // A dark shadow could not be seen on a black ground.
  if (name == "shadow") return QColor(255, 255, 255);
  // Lines and links of the dark table are drawn for a grey ground: on black they vanish or dim.
  if (name == "separator" || name == "inputBorder") return QColor(96, 96, 100);
  if (name == "hyperlink") return QColor(138, 180, 255);
  return builtinColor(name, Variant::Dark);
}

// A colour set here wins: install() records the palette's colour only while none is stored.
void setSystemWindowColor(const QColor& c) { systemWindow() = c; }

// Any other name, the empty one included, becomes "light", so the comparisons in variant() and
// Color() meet only these five names after this call.
void ZorvTheme::setThemeColor(const std::string& name) {
  if (name == "dark" || name == "grey" || name == "black" || name == "system") {
    colorName_ = name;
  } else {
    colorName_ = "light";
  }
}

// Grey and black count as dark. For "system" the remembered window colour decides, because after
// install() the application palette holds the theme's own colours; a window of (30, 30, 30) has
// lightness 0.12 and gives dark.
Variant ZorvTheme::variant() const {
  if (colorName_ == "light") return Variant::Light;
  if (colorName_ != "system") return Variant::Dark;
  QColor window = systemWindow().value_or(QGuiApplication::palette().color(QPalette::Window));
  return window.lightnessF() < 0.5 ? Variant::Dark : Variant::Light;
}

QColor ZorvTheme::Color(std::string_view name) const {
  if (colorName_ == "grey") return greyColor(name);
  if (colorName_ == "black") return blackColor(name);
  return builtinColor(name, variant());
}

QIcon ZorvTheme::Icon(std::string_view name) const {
  QColor fg = Color("foreground");
  QColor disabled = Color("disabled");
  // The text's disabled alpha of 66 is raised to 110 for icons; the grey theme's opaque colour
  // stays as it is.
  disabled.setAlpha(std::max(disabled.alpha(), 110));
  QIcon icon = drawIcon(name, fg, disabled);
  if (icon.isNull()) {
    LOG_DEBUG("no icon {}", name);
    icon = drawIcon("broken-image", fg, disabled);
  }
  return icon;
}

// The chosen family comes first and the default chain follows, so characters it lacks are still
// found. If its file gives no families, the style falls through to the branches below: monospace
// starts with the system's fixed font, the others use the chain alone.
QFont ZorvTheme::Font(FontStyle style) const {
  bool bold = style == FontStyle::Bold || style == FontStyle::BoldItalic;
  bool italic = style == FontStyle::Italic || style == FontStyle::BoldItalic;
  QStringList chain = defaultFontFamilies(language_);
  QStringList families;
  if (fontName_ != "default") families = loadFontFile(fontName_, bold);
  QFont f;
  if (!families.isEmpty()) {
    f.setFamilies(families + chain);
  } else if (style == FontStyle::Monospace) {
    QFont fixed = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    f.setFamilies(QStringList{fixed.family()} + chain);
  } else {
    f.setFamilies(chain);
  }
  f.setPointSize(10);
  f.setBold(bold);
  f.setItalic(italic);
  return f;
}

void ZorvTheme::install(QApplication* app, bool withStyleSheet) const {
  // Must come before setPalette below, after which the palette would report this theme's own
  // background as the system's. Later installs keep the first value.
  if (!systemWindow()) systemWindow() = QGuiApplication::palette().color(QPalette::Window);
  // Checked by name so that a repeated install does not build and apply the style again.
  if (app->style()->name().compare("fusion", Qt::CaseInsensitive) != 0) {
    app->setStyle(QStyleFactory::create("Fusion"));
  }
  // Stored before the palette and font are set, since both send change events to widgets, and a
  // handler that asks for themeColor should get the new theme.
  installedSlot() = *this;
  app->setPalette(palette(*this));
  app->setFont(Font(FontStyle::Regular));
  // Without the flag the application keeps its present style sheet until installStyleSheet is
  // called.
  if (withStyleSheet) installStyleSheet(app);
}

void ZorvTheme::installStyleSheet(QApplication* app) const { app->setStyleSheet(styleSheet(*this)); }

ZorvTheme& zorvTheme() { return look().theme; }

const ZorvTheme& installedTheme() { return installedSlot(); }
// The result is a copy, so a widget that stores it must ask again after another theme is
// installed.
QColor themeColor(std::string_view name) { return installedTheme().Color(name); }
QIcon themeIcon(std::string_view name) { return installedTheme().Icon(name); }

}  // namespace zorv::app
