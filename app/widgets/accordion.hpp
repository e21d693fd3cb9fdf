// A column of sections, each a header button over a body that opens and closes; several may be
// open at once, or one at a time.
#pragma once

#include <vector>

#include <QPointer>
#include <QString>
#include <QWidget>

class QPushButton;
class QVBoxLayout;

namespace zorv::app {

class Accordion : public QWidget {
  Q_OBJECT
 public:
  explicit Accordion(QWidget* parent = nullptr);

  bool MultiOpen = true;
  // Appends a section; returns its index.
  int Append(const QString& title, QWidget* body);
  int count() const { return static_cast<int>(items_.size()); }
  void Open(int i);
  void Close(int i);
  void CloseAll();
  bool isOpen(int i) const;
  std::vector<int> openIndices() const;
  QPushButton* header(int i) const;

 private:
  struct Item {
    QPushButton* header;
    QWidget* body;
  };
  std::vector<Item> items_;
  QVBoxLayout* box_;
};

// The Settings tab's accordion of the latest build; null until one is built (or once it is gone).
Accordion* settingsAccordion();
void setSettingsAccordion(Accordion* a);

}  // namespace zorv::app
