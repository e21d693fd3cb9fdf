/*
 * Builds a column of header and body pairs and keeps each body's visibility in step with its
 * header's checked state, which is the only record of what is open. A click goes through Open or
 * Close with the index the section got when appended, the same calls other code can make. Sections
 * are added but not removed here, so an index stays valid for the life of the widget.
 */
#include "widgets/accordion.hpp"

#include <QPushButton>
#include <QVBoxLayout>

#include "core/app.hpp"

namespace zorv::app {
namespace {

// The Settings tab's accordion of the latest build, kept by the App. GUI thread.
struct SettingsAccordionSlot {
  // A QPointer turns null by itself when the tab and its accordion are destroyed.
  QPointer<Accordion> accordion;
};
QPointer<Accordion>& settingsSlot() { return zorvApp().part<SettingsAccordionSlot>().accordion; }

}  // namespace

Accordion::Accordion(QWidget* parent) : QWidget(parent), box_(new QVBoxLayout(this)) {
  box_->setContentsMargins(0, 0, 0, 0);
  box_->setSpacing(2);
  // The stretch stays the last item and takes the spare height, so sections gather at the top;
  // Append inserts just before it.
  box_->addStretch(1);
}

int Accordion::Append(const QString& title, QWidget* body) {
  auto* header = new QPushButton(title, this);
  header->setObjectName("accordionHeader");
  header->setCheckable(true);
  header->setStyleSheet("text-align: left; padding: 6px;");
  body->setParent(this);
  body->setVisible(false);
  int index = count();
  box_->insertWidget(box_->count() - 1, header);
  box_->insertWidget(box_->count() - 1, body);
  items_.push_back({header, body});
  // Qt has already toggled the header when clicked arrives, so on is the new state. setChecked
  // does not emit clicked, so Open and Close cannot loop back here.
  connect(header, &QPushButton::clicked, this, [this, index](bool on) { on ? Open(index) : Close(index); });
  return index;
}

void Accordion::Open(int i) {
  if (i < 0 || i >= count()) return;
  // This also closes section i, which the next lines open again.
  if (!MultiOpen) CloseAll();
  items_[static_cast<size_t>(i)].header->setChecked(true);
  items_[static_cast<size_t>(i)].body->setVisible(true);
}

void Accordion::Close(int i) {
  if (i < 0 || i >= count()) return;
  items_[static_cast<size_t>(i)].header->setChecked(false);
  items_[static_cast<size_t>(i)].body->setVisible(false);
}

void Accordion::CloseAll() {
  for (int i = 0; i < count(); ++i) Close(i);
}

bool Accordion::isOpen(int i) const {
  return i >= 0 && i < count() && items_[static_cast<size_t>(i)].header->isChecked();
}

std::vector<int> Accordion::openIndices() const {
  std::vector<int> out;
  for (int i = 0; i < count(); ++i)
    if (isOpen(i)) out.push_back(i);
  return out;
}

QPushButton* Accordion::header(int i) const {
  return i >= 0 && i < count() ? items_[static_cast<size_t>(i)].header : nullptr;
}

Accordion* settingsAccordion() { return settingsSlot().data(); }
void setSettingsAccordion(Accordion* a) { settingsSlot() = a; }

}  // namespace zorv::app
