// The latest build of the Send tab as the rest of the window reaches it: the shell's rebuild, the
// test driver and the mobile intent loop ask and tell through these, never through its widgets.
// Each does nothing (or answers false or empty) while no build exists. GUI thread.
#pragma once

#include <string>
#include <vector>

#include <QString>
#include <QUrl>

class QWidget;

namespace zorv::app::sendtab {

// A transfer runs: Cancel is in view.
bool transferShown();
// Every queued row is staged, and there is one at least: what the Send press asks for.
bool queueReady();
// A send prepares or runs and holds the code entry.
bool inputsLocked();
// The code phrase into the entry; false while a send holds it.
bool offerCodePhrase(const QString& code);
void setStatus(const QString& text);
void toast(const QString& text);
// The tab to the front.
void select();
// The tab's page, to repaint it; none without a build.
QWidget* page();
// The link of the WebDAV panel (dav:// or davs://), empty while none.
std::string panelLink();
// Queues file URIs or a text, as a drop and a share do.
void queueURIs(const std::vector<QUrl>& uris);
void queueText(const std::string& text);

}  // namespace zorv::app::sendtab
