#include "relay_settings.hpp"

#include <QCheckBox>
#include <QFormLayout>
#include <QLineEdit>
#include <QScrollArea>
#include <QVBoxLayout>

#include "accordion.hpp"
#include "i18n.hpp"
#include "local_relay.hpp"
#include "prefs.hpp"
#include "qr_panel.hpp"
#include "relay_profiles.hpp"
#include "select_widget.hpp"
#include "theme.hpp"

namespace zorv::app {
namespace {

QLineEdit* boundEntry(QWidget* parent, const char* key, const char* placeholder, bool password = false) {
  auto* e = new QLineEdit(parent);
  e->setObjectName(QString("relayEntry-") + key);
  e->setPlaceholderText(placeholder);
  if (password) e->setEchoMode(QLineEdit::Password);
  bindString(e, key);
  return e;
}

QWidget* relaySection(QApplication* app, QWidget* window) {
  auto* body = new QWidget;
  body->setObjectName("relaySection");
  auto* form = new QFormLayout(body);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  RelaySelector profiles = createRelaySelector(app, window);
  profiles.row->setParent(body);
  form->addRow(lpq("Name"), profiles.row);
  form->addRow(lpq("Relay"), boundEntry(body, "relay-address", "host:9009"));
  form->addRow("IPv6", boundEntry(body, "relay6", "[::1]:9009"));
  form->addRow(lpq("Ports"), boundEntry(body, "relay-ports", "9009,9010,9011,9012,9013"));
  form->addRow(lpq("Password"), boundEntry(body, "relay-password", "", true));
  form->addRow("SOCKS5", boundEntry(body, "socks5", "socks5://127.0.0.1:1080"));
  form->addRow("CONNECT", boundEntry(body, "connect", "http://127.0.0.1:3128"));
  return body;
}

QWidget* networkSection(QApplication* app, QWidget* window) {
  auto* body = new QWidget;
  body->setObjectName("networkSection");
  auto* form = new QFormLayout(body);
  form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
  Select* host = createHostSelect(app, window);
  host->setParent(body);
  form->addRow(lpq("Host"), host);
  auto* forceLocal = new QCheckBox(lpq("Local address in links"), body);
  forceLocal->setObjectName("forceLocal");
  bindBool(forceLocal, "force-local");
  form->addRow("", forceLocal);
  form->addRow(lpq("Public IP"), boundEntry(body, "public-ip", "https://..."));
  return body;
}

}  // namespace

TabItem relaySettingsTabItem(QApplication* app, QWidget* window) {
  auto* page = new QWidget;
  page->setObjectName("settingsTab");
  auto* acc = new Accordion;
  acc->setObjectName("settingsAccordion");
  acc->Append(lpq("Relay"), relaySection(app, window));
  acc->Append(lpq("Network"), networkSection(app, window));
  QR* qr = NewQR(app, window);
  acc->Append(QR::kTitle, qr->mainContainer);
  for (int i : prefs().IntList("accordion")) acc->Open(i);
  setSettingsAccordion(acc);
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  scroll->setWidget(acc);
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(scroll);
  QPointer<QR> panel(qr);
  tabCallbacks()[kSettingsTab] = [panel] {
    if (panel) panel->UpdateFromClipboard();
  };
  return {QString(), themeIcon("settings"), page};
}

}  // namespace zorv::app
