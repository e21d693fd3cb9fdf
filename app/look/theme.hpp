// The application theme: a colour part and an icon part chosen by the `theme` preference ("system",
// "light", "dark", or the program's own "grey" and "black"), and a font family chosen by `font`.
// A change of a part shows only after install() puts the theme into Qt again.
#pragma once

#include <string>
#include <string_view>

#include <QColor>
#include <QFont>
#include <QIcon>

#include "look/fonts.hpp"

class QApplication;

namespace zorv::app {

enum class Variant { Light, Dark };

// The built-in theme's named colours ("background", "button", "foreground", "disabled",
// "disabledButton", "error", "hover", "inputBackground", "inputBorder", "menuBackground",
// "overlayBackground", "placeholder", "pressed", "primary", "scrollBar", "selection",
// "separator", "shadow", "success", "warning", "hyperlink", "focus", "headerBackground").
// An unknown name gives transparent.
QColor builtinColor(std::string_view name, Variant variant);
// The fixed tables of the grey and black themes, the built-in dark variant for the other names.
QColor greyColor(std::string_view name);
QColor blackColor(std::string_view name);

class ZorvTheme {
 public:
  // "dark", "grey", "black", "system"; anything else ("light" and "" included) is light.
  void setThemeColor(const std::string& name);
  const std::string& colorName() const { return colorName_; }
  void setFontName(const std::string& name) { fontName_ = name; }
  const std::string& fontName() const { return fontName_; }
  // The language picks the CJK face of the default font chain.
  void setLanguage(const std::string& tag) { language_ = tag; }

  Variant variant() const;
  QColor Color(std::string_view name) const;
  // An embedded SVG drawn in the theme's foreground colour; "broken-image" for an unknown name.
  QIcon Icon(std::string_view name) const;
  QFont Font(FontStyle style) const;

  // Gives Qt a copy: style, palette, style sheet and application font. Without the style sheet,
  // installStyleSheet must follow: widgets made while an application style sheet is set are
  // styled again each time they move into a parent, so start-up builds its window first.
  void install(QApplication* app, bool withStyleSheet = true) const;
  void installStyleSheet(QApplication* app) const;

 private:
  std::string colorName_ = "system";
  std::string fontName_ = "default";
  std::string language_ = "en-US";
};

// The theme that start-up and the Settings tab change, and the copy installed last (which
// widgets made later, such as toasts, draw with).
ZorvTheme& zorvTheme();
const ZorvTheme& installedTheme();
// Shortcuts on the installed theme.
QColor themeColor(std::string_view name);
QIcon themeIcon(std::string_view name);

// The platform's window colour that "system" follows (dark when its lightness is below one
// half). Taken from Qt's palette before the first install; tests may set it.
void setSystemWindowColor(const QColor& c);

}  // namespace zorv::app
