/*
 * Builds the settings page as an accordion inside a frameless scroll area, adds the QR section to
 * it, and registers the callback kept for the settings tab.
 */
#include "relay_settings.hpp"

#include <QScrollArea>
#include <QVBoxLayout>

#include "accordion.hpp"
#include "qr_panel.hpp"
#include "theme.hpp"

namespace zorv::app {

TabItem relaySettingsTabItem(QApplication* app, QWidget* window) {
  auto* page = new QWidget;
  page->setObjectName("settingsTab");
  auto* acc = new Accordion;
  acc->setObjectName("settingsAccordion");
  QR* qr = NewQR(app, window);
  acc->Append(QR::kTitle, qr->mainContainer);
  setSettingsAccordion(acc);
  auto* scroll = new QScrollArea(page);
  scroll->setWidgetResizable(true);
  scroll->setFrameShape(QFrame::NoFrame);
  scroll->setWidget(acc);
  auto* box = new QVBoxLayout(page);
  box->setContentsMargins(0, 0, 0, 0);
  box->addWidget(scroll);
  // The callback is stored beyond this function, so it holds a QPointer, which reads as null once
  // the QR object is deleted.
  QPointer<QR> panel(qr);
  tabCallbacks()[kSettingsTab] = [panel] {
    if (panel) panel->UpdateFromClipboard();
  };
  return {QString(), themeIcon("settings"), page};
}

}  // namespace zorv::app
