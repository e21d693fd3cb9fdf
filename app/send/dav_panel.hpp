// The WebDAV panel of the Send tab: starts and stops the built-in server on the staging folder,
// shows its link, and puts a tree of the server's folder in place of the send queue: the own
// server's while it runs here, the peer's while this instance is the receiving end of a tunnel or
// of forwarding. Two listeners on the server's chat WebSocket reload the peer's tree and open the
// chat page at the first chat message. The Send tab builds the widgets; this is what they do.
#pragma once

#include <memory>
#include <string>

#include <QObject>
#include <QPointer>

class QLabel;
class QTreeView;

namespace zorv::app {

class SendTab;
class WebDAVFileTree;

struct DefWeb {
  std::string hostPort;  // the link's text: host, or host:port ("[v6]:port")
  std::string url;       // scheme (with "s" for TLS) :// hostPort path
  std::string listen;    // the server's listening address: always with a port
};
// Empty port: "8080", or "8443" with TLS; port "80" leaves the port out of the link.
DefWeb defWeb(const std::string& scheme, bool tls, const std::string& host, const std::string& port,
              const std::string& path);
// Adds or replaces the query parameter peer=local (query re-encoded in key order) unless this
// instance is the receiving end of a tunnel; a text that is no URL comes back unchanged.
std::string markLocalPeer(const std::string& url);

// The page opened on the first chat message (empty: none). Any thread.
std::string chatPageURL();
void setChatPageURL(std::string url);

class DavPanel : public QObject {
  Q_OBJECT
 public:
  struct Shared;

  // Wires the panel's widgets of one build and makes it the process's send view refresh and
  // proxy-state handler. Owned by the tab.
  static DavPanel* install(SendTab& tab);
  ~DavPanel() override;

  // Handlers of the panel's widgets. GUI thread.
  void toggle();
  void hide();
  void apply();
  void linkTapped();
  // The send view refresh: reload also re-reads the staging folder into the queue (after the
  // server changed files). Any thread.
  void refreshSendView(bool reload);
  static void refreshSendViewOf(const std::shared_ptr<Shared>& shared, bool reload);
  // Any thread: the work goes to the GUI thread.
  void proxyStateChanged(bool remote);
  // Shows the tree of the server behind the panel link. Any thread.
  void switchToWebDAVTree();
  void stopListeners();

  bool shown() const;
  std::string linkURL() const;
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
  explicit DavPanel(SendTab& tab);
  void setLink(const std::string& text, const std::string& url);
  std::string currentHost() const;
  // The own server's address and link by the panel's widgets.
  DefWeb ownWeb() const;
  // The link: the own address in the scheme that answers there.
  void relink(const DefWeb& own);

  QPointer<SendTab> tab_;
  QLabel* openWarning_ = nullptr;
  std::shared_ptr<Shared> shared_;
};

// The panel of a Send tab build, or none.
DavPanel* davPanelOf(SendTab* tab);

}  // namespace zorv::app
