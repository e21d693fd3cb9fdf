// The Settings tab: one accordion of seven sections bound to the preferences. Language, theme,
// font and banner rebuild the window; the rest only store their value.
#pragma once

#include <string>
#include <vector>

namespace zorv::app {

// The active interface language; set at start from the `lang` preference and by the language
// select. GUI thread.
std::string& currentLang();
// "en-us" -> "en-US", "zh-hans-cn" -> "zh-Hans-CN": the canonical case of a language tag.
std::string canonicalLanguageTag(const std::string& tag);

// The options of the Settings selects.
const std::vector<std::string>& settingsLanguages();
const std::vector<std::string>& settingsThemes();
const std::vector<std::string>& settingsCurves();
const std::vector<std::string>& settingsHashes();
// "default" and the families of the embedded font folder.
std::vector<std::string> settingsFonts();

// Reopens the sections stored in `accordion` in the latest Settings build (saveAccordionState,
// in tabs.hpp, stores them).
void restoreAccordionState();

}  // namespace zorv::app
