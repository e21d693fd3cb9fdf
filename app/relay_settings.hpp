// The relay sections that stand in the Settings tab's place until the whole tab exists: Relay
// (profiles and relay settings), Network (the local relay's host) and QR.
#pragma once

#include "tabs.hpp"

namespace zorv::app {

// Builds the page; sets qrPanel, settingsAccordion and the Settings tab's selection callback.
TabItem relaySettingsTabItem(QApplication* app, QWidget* window);

}  // namespace zorv::app
