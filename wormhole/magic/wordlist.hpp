// Code words for a Magic Wormhole code phrase, from the PGP word list the tunnel library holds.
#pragma once

#include <string>

namespace zorv::wormhole::magic {

// count random words joined by "-": the odd word at even positions, the even word at odd ones.
std::string ChooseWords(int count);

}  // namespace zorv::wormhole::magic
