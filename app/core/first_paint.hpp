// Work that must not delay the window's first appearance runs once its first paint is done.
#pragma once

#include <functional>

class QWidget;

namespace zorv::app {

// Runs fn on the GUI thread once, right after the first paint of a widget of window.
void afterFirstPaint(QWidget* window, std::function<void()> fn);

// Lays out and redraws every widget again, for fonts registered after they were drawn.
void relayoutForNewFonts();

}  // namespace zorv::app
