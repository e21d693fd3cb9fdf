// The Settings tab: one accordion of seven sections bound to the preferences. Language, theme,
// font and banner rebuild the window; the rest only store their value.
#pragma once

#include <string>
#include <vector>

#include "look/i18n.hpp"  // currentLang, settingsLanguages

namespace zorv::app {

// The options of the other Settings selects.
const std::vector<std::string>& settingsThemes();
const std::vector<std::string>& settingsCurves();
const std::vector<std::string>& settingsHashes();
// "default" and the families of the embedded font folder.
std::vector<std::string> settingsFonts();

// Reopens the sections stored in `accordion` in the latest Settings build (saveAccordionState,
// in tabs.hpp, stores them).
void restoreAccordionState();

}  // namespace zorv::app
