// The fonts built into the program (xz-compressed): the font folder with its families and licence
// texts, and their loading into Qt's font database.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <QByteArray>
#include <QStringList>

namespace zorv::app {

// Entry names of the font folder in name order ("FiraCode-Bold.ttf.xz", "FiraCode-OFL.txt.xz", ...).
std::vector<std::string> fontFolderEntries();
// Families of the folder, in name order: the part before the first "-", each once.
std::vector<std::string> fontFamilies();
// One entry unpacked, or nothing when it is not there or does not unpack.
std::optional<QByteArray> unpackFontEntry(const std::string& name);
// The unpacked licence text of a family ("FiraCode" -> FiraCode-OFL.txt).
std::optional<std::string> fontLicence(const std::string& family);

enum class FontStyle { Regular, Bold, Italic, BoldItalic, Monospace, Symbol };

// Registers "<family>-<Regular|Bold>.ttf" with Qt once and gives its Qt family names; empty
// when that file is not built in (Sevillana, or Inconsolata's bold).
QStringList loadFontFile(const std::string& family, bool bold);
// Qt family names of the default chain: Noto Sans, then Noto Sans CJK (the face for the given
// language first), then the symbol fallback. Loads them on first use, except the CJK collection
// for a language that does not need it (see loadDefaultFontsLater), which the chain names all
// the same.
QStringList defaultFontFamilies(const std::string& language = "en-US");
// Japanese, Chinese and Korean text is drawn in Noto Sans CJK.
bool languageNeedsCJK(const std::string& language);
// Starts reading the default chain's files that a window in that language draws its first paint
// with (the CJK collection only for a language that needs it) from the font cache, or unpacking
// them, on a worker thread; the GUI thread, asking for one later, waits for that work or finds
// it done.
void prepareDefaultFonts(const std::string& language);
// Unpacks (or finds in the font cache) the default chain's files on a worker thread, then registers
// those not loaded yet on the GUI thread and then runs `loaded` there (when there were any).
// Start-up calls it after the first paint: the CJK collection takes longer to unpack than
// everything else start-up does.
void loadDefaultFontsLater(std::function<void()> loaded);
// GUI thread: whether that has happened (the window has been laid out again with them).
bool defaultFontsLoaded();
// Whether the entry ("NotoSansCJK-Regular.ttf.xz") has been given to Qt.
bool fontEntryLoaded(const std::string& name);

}  // namespace zorv::app
