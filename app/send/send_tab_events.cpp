#include "send/send_tab_events.hpp"

#include <QDropEvent>
#include <QGuiApplication>
#include <QMimeData>
#include <QTabWidget>

#include "core/app.hpp"
#include "base/log.hpp"
#include "core/do_monitor.hpp"
#include "send/send_tab.hpp"
#include "core/shell.hpp"
#include "utils/marked_files.hpp"

namespace zorv::app {
namespace {

// Lives on the page, so a rebuild's new filter replaces the old one with it.
class DropFilter : public QObject {
 public:
  DropFilter(SendTab& tab) : QObject(&tab), tab_(&tab) { setObjectName("sendDropFilter"); }

  bool eventFilter(QObject*, QEvent* e) override {
    switch (e->type()) {
      case QEvent::DragEnter:
      case QEvent::DragMove: {
        auto* d = static_cast<QDropEvent*>(e);
        if (!d->mimeData()->hasUrls()) return false;
        d->acceptProposedAction();
        return true;
      }
      case QEvent::Drop: {
        auto* d = static_cast<QDropEvent*>(e);
        if (!d->mimeData()->hasUrls() || !tab_) return false;
        const auto urls = d->mimeData()->urls();
        dropURIs(tab_->adders(), std::vector<QUrl>(urls.begin(), urls.end()));
        d->acceptProposedAction();
        return true;
      }
      default:
        return false;
    }
  }

 private:
  QPointer<SendTab> tab_;
};

// What the builds' event handlers share, kept by the App. GUI thread.
struct SendTabEvents {
  QPointer<DropFilter> dropFilter;  // the latest build's
  Qt::ApplicationState previous = Qt::ApplicationActive;
};
SendTabEvents& sendTabEvents() { return zorvApp().part<SendTabEvents>(); }

void lifecycle(SendTab& tab, Qt::ApplicationState state) {
  Qt::ApplicationState& previous = sendTabEvents().previous;
  std::string handle = wHandle(tab.hostWindow());
  bool wasHidden = previous == Qt::ApplicationHidden || previous == Qt::ApplicationSuspended;
  previous = state;
  switch (state) {
    case Qt::ApplicationActive: {
      if (wasHidden) LOG_DEBUG("Started {}", handle);
      LOG_DEBUG("EnteredForeground {}", handle);
      // The selected tab's callback runs again, as if it had just been chosen.
      if (QTabWidget* tabs = appTabs()) emit tabs->currentChanged(tabs->currentIndex());
      QPointer<QWidget> page = &tab;
      Bounce(doMonitor(), [page] {
        if (page) page->update();
      });
      break;
    }
    case Qt::ApplicationInactive:
      if (wasHidden) LOG_DEBUG("Started {}", handle);
      LOG_DEBUG("ExitedForeground {}", handle);
      break;
    case Qt::ApplicationHidden:
    case Qt::ApplicationSuspended:
      LOG_DEBUG("Stopped {}", handle);
      break;
  }
}

}  // namespace

void installSendTabEvents(SendTab& tab) {
  // The old build's page goes only at the next turn of the event loop: its filter goes now, so a
  // drop is never queued twice.
  QPointer<DropFilter>& current = sendTabEvents().dropFilter;
  delete current.data();
  if (QWidget* window = tab.hostWindow()) {
    window->setAcceptDrops(true);
    current = new DropFilter(tab);
    window->installEventFilter(current);
  }
  SendTab* self = &tab;
  QObject::connect(qGuiApp, &QGuiApplication::applicationStateChanged, &tab,
                   [self](Qt::ApplicationState s) { lifecycle(*self, s); });
}

void queueStdin(const SendAdders& adders) {
  zorvApp().tasks().Spawn([adders] {
    auto paths = getStdin();
    if (!paths) {
      LOG_ERROR("stdin: {}", paths.error());
      return;
    }
    for (const auto& p : *paths) utils::MarkFileForRemoval(p);
    queuePathsTask(adders, *paths);
  });
}

}  // namespace zorv::app
