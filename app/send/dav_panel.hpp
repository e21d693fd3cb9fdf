// The WebDAV panel of the Send tab: starts and stops the built-in server on the staging folder,
// shows its link, and puts a tree of the server's folder in place of the send queue: the own
// server's while it runs here, the peer's while this instance is the receiving end of a tunnel or
// of forwarding. Two listeners on the server's chat WebSocket reload the peer's tree and open the
// chat page at the first chat message. A row of the Send tab that owns its controls.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <QPointer>
#include <QWidget>

#include "send/dav_panel_urls.hpp"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTreeView;

namespace zorv::app {

class Select;
class SendTab;
class WebDAVFileTree;

class DavPanel : public QWidget {
  Q_OBJECT
 public:
  struct Shared;

  // The panel's row of tab (parentless until the tab lays it out), hidden until the eye opens
  // it. GUI thread.
  explicit DavPanel(SendTab& tab);
  ~DavPanel() override;
  // Makes the panel the queue's and the process's send view refresh and the web server's
  // proxy-state handler; once the tab's queue exists. GUI thread.
  void install();

  // Handlers of the panel's widgets and the tab's eye. GUI thread.
  void toggle();
  void hidePanel();
  void apply();
  void linkTapped();
  // The panel opened, unless it is open.
  void open();
  // The send view refresh: reload also re-reads the staging folder into the queue (after the
  // server changed files). Any thread.
  void refreshSendView(bool reload);
  static void refreshSendViewOf(const std::shared_ptr<Shared>& shared, bool reload);
  // Any thread: the work goes to the GUI thread.
  void proxyStateChanged(bool remote);
  // Shows the tree of the server behind the panel link. Any thread.
  void switchToWebDAVTree();
  void stopListeners();

  // The eye has opened the panel. GUI thread.
  bool shown() const { return shown_; }
  std::string linkURL() const;
  // The panel's own inputs: TLS, host and port. GUI thread.
  std::vector<QWidget*> inputs() const;
  // The tree in the Send tab's scroll, or none while the queue is there.
  WebDAVFileTree* tree() const;
  QTreeView* treeView() const;
  QLabel* openWarning() const { return openWarning_; }

  // The GUI halves of the panel's worker threads. GUI thread.
  void showTree(const std::string& httpText);
  void forceRefreshTree();
  void putQueueBack();
  void checkStarted(bool active, const std::string& host);
  void openSelected(const std::string& path);

 private:
  void setLink(const std::string& text, const std::string& url);
  std::string currentHost() const;
  // The own server's address and link by the panel's widgets.
  DefWeb ownWeb() const;
  // The link: the own address in the scheme that answers there.
  void relink(const DefWeb& own);

  QPointer<SendTab> tab_;
  QCheckBox* tls_ = nullptr;
  Select* host_ = nullptr;
  QLineEdit* port_ = nullptr;
  QLabel* openWarning_ = nullptr;
  QLabel* link_ = nullptr;
  bool shown_ = false;
  std::shared_ptr<Shared> shared_;
};

}  // namespace zorv::app
