// The application shell: the graphical start-up, the window with its five tabs and its rebuild,
// and the ordered shutdown.
#pragma once

#include <string>
#include <vector>

class QApplication;
class QMainWindow;
class QTabWidget;

namespace zorv::app {

inline constexpr const char* kWindowTitle = "vantrel";
inline constexpr const char* kAppId = "org.zorv.Zorv";

// The graphical mode, on the main thread: returns 0 once the window has closed; 1 without a
// display. paths are the existing files and folders given as arguments.
int runGraphical(int argc, char** argv, std::vector<std::string> paths);

// Builds or rebuilds the window's content: every tab builder runs again. GUI thread.
void refreshWindow(QApplication* app, QMainWindow* window);
// refreshWindow now (true) or, while a send or a receive shows its Cancel, once both are idle
// again (false): a rebuild would leave the running transfer without its widgets. The waiting
// rebuild keeps the finished transfer's status and overall bar in view. GUI thread.
bool refreshWindowWhenIdle(QApplication* app, QMainWindow* window);
// A rebuild waits for the running transfers. GUI thread.
bool refreshWaits();
// Runs the refresh that waited for the transfers (posted), if one did and none runs then. GUI thread.
void refreshIfWaiting();
// Builds the tabs the start-up left for after the first paint, if they are not built yet, for
// whatever reads their widgets before then. GUI thread.
void buildHiddenTabs();
// Shuts down in order and closes the window. GUI thread.
void cleanup(QMainWindow* window);

// The selected tab, kept across rebuilds, and the tabs of the latest build.
int& currentTab();
QTabWidget* appTabs();

// The main window with its close intercept: a close request runs cleanup, which closes it.
QMainWindow* newMainWindow();

}  // namespace zorv::app
