// The one-time-code row of a transfer tab: a check bound to a preference, a label with the current
// code of the code-phrase entry, and a bar with what is left of the 30-second window.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <QString>

#include "base/error.hpp"
#include "codes/totp.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace zorv::app {

class ProgressBar;

inline constexpr const char* kTotpIdleLabel = "TOTP-ZORV_SECRET";

// Wires check, label and entry; savedCodePhrase is the tab's text from before the last switch
// off. now replaces the clock (tests). Gives the countdown bar (hidden). GUI thread.
ProgressBar* setupTOTP(QLineEdit* entry, QCheckBox* check, QLabel* label, std::shared_ptr<std::string> savedCodePhrase,
                       const std::string& prefKey, WallClock now = {});

// The code validator setupTOTP installed: the error to show, or none. It also marks the entry.
std::optional<Error> validateCode(QLineEdit* entry);

// Puts a code phrase into an entry bound to the preference secret and stores it there too: a
// programmatic change does not pass through the binding's edit signal.
void setCodePhrase(QLineEdit* entry, const QString& text);

}  // namespace zorv::app
