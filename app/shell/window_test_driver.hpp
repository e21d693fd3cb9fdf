// A test-only remote control of the window, off unless ZORV_TEST_DRIVER names a local socket: the
// end-to-end tests of two real windows press buttons, fill entries, read labels and bars, use
// the clipboard and photograph the window through it, one text line per request and per answer.
#pragma once

#include <memory>

class QMainWindow;
class QObject;

namespace zorv::app {

// The listening driver for window, or nothing when the variable is unset or empty.
std::unique_ptr<QObject> startWindowTestDriver(QMainWindow* window);

}  // namespace zorv::app
