// The five tabs of the main window: what each builder gives the shell, and the callbacks that run
// when a tab is selected. Builders run on every rebuild of the window, on the GUI thread.
#pragma once

#include <functional>
#include <map>

#include <QIcon>
#include <QString>

class QApplication;
class QWidget;

namespace zorv::app {

struct TabItem {
  QString title;  // empty for the icon-only tabs
  QIcon icon;
  QWidget* content = nullptr;
};

enum TabIndex { kSendTab = 0, kRecvTab = 1, kLogTab = 2, kSettingsTab = 3, kAboutTab = 4, kTabCount = 5 };

// Index -> the function run when that tab is selected; a rebuild replaces the entries.
// GUI thread only.
std::map<int, std::function<void()>>& tabCallbacks();

TabItem sendTabItem(QApplication* app, QWidget* window);
TabItem recvTabItem(QApplication* app, QWidget* window);
TabItem logTabItem(QApplication* app, QWidget* window);
TabItem settingsTabItem(QApplication* app, QWidget* window);
TabItem aboutTabItem(QApplication* app, QWidget* window);

// Keeps the open Settings sections across rebuilds and shutdown.
void saveAccordionState();

// Existing paths given on a graphical start, made absolute, for the Send tab to queue.
void setStartPaths(std::vector<std::string> paths);
std::vector<std::string> takeStartPaths();

}  // namespace zorv::app
