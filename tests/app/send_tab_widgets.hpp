// The Send tab's widgets found by their object names, as the window tests and the test driver
// find them: the tab keeps its own widgets private.
#pragma once

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QWidget>

#include "prefs/select_widget.hpp"
#include "widgets/progress.hpp"

namespace zorv::app::test {

// Searches the given tab once, in the constructor, for widgets by object name and type, and keeps
// plain pointers to them. The tab's widget tree still owns the widgets, so the pointers dangle
// once the tab is deleted or rebuilt, and the struct must then be made anew. A pointer is null
// when nothing matched, so a renamed object shows up at its first use and not here.
struct SendWidgets {
  explicit SendWidgets(QWidget* tab)
      : status(find<QLabel>(tab, "sendStatus")),
        paste(find<QPushButton>(tab, "pasteButton")),
        addFile(find<QPushButton>(tab, "addFileButton")),
        addFolder(find<QPushButton>(tab, "addFolderButton")),
        randomCode(find<QPushButton>(tab, "randomCodeButton")),
        copyCode(find<QPushButton>(tab, "copyCodeButton")),
        code(find<QLineEdit>(tab, "sendCode")),
        totpCheck(find<QCheckBox>(tab, "sendTotpCheck")),
        totpLabel(find<QLabel>(tab, "sendTotpLabel")),
        totpBar(find<ProgressBar>(tab, "totpBar")),
        remove(find<QPushButton>(tab, "removeButton")),
        eye(find<QPushButton>(tab, "eyeButton")),
        forward(find<QPushButton>(tab, "forwardButton")),
        davPanel(find<QWidget>(tab, "davPanel")),
        davTLS(find<QCheckBox>(tab, "davTLS")),
        davHost(find<Select>(tab, "davHost")),
        davPort(find<QLineEdit>(tab, "davPort")),
        davLink(find<QLabel>(tab, "davLink")),
        send(find<QPushButton>(tab, "sendButton")),
        cancel(find<QPushButton>(tab, "cancelButton")),
        overall(find<ProgressBar>(tab, "overallBar")),
        queueBox(find<QWidget>(tab, "sendQueue")) {}

  QLabel* status;
  QPushButton *paste, *addFile, *addFolder, *randomCode, *copyCode;
  QLineEdit* code;
  QCheckBox* totpCheck;
  QLabel* totpLabel;
  ProgressBar* totpBar;
  QPushButton *remove, *eye, *forward;
  QWidget* davPanel;
  QCheckBox* davTLS;
  Select* davHost;
  QLineEdit* davPort;
  QLabel* davLink;
  QPushButton *send, *cancel;
  ProgressBar* overall;
  QWidget* queueBox;

 private:
  // Both name and class must match: a label named "sendButton" would give null for send. The
  // search goes through all levels below the tab but leaves out the tab itself, and a null tab
  // gives null.
  template <class W>
  static W* find(QWidget* tab, const char* name) {
    return tab ? tab->findChild<W*>(name) : nullptr;
  }
};

// Searches again at each call, so the result fits the tab as it is now.
inline SendWidgets ui(QWidget* tab) { return SendWidgets(tab); }

}  // namespace zorv::app::test
