// The raw texts of the catalogue (translations.cpp); i18n.cpp lays them out as dictionaries.
#pragma once

#include <string>
#include <vector>

#include "look/i18n.hpp"

namespace zorv::app {

struct Translation {
  std::string name;                // dictionary name as stored: "ja_JP"
  std::vector<std::string> texts;  // one per key, in message-number order
};

const std::vector<Translation>& translations();

}  // namespace zorv::app
