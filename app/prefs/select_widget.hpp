// The program's own drop-down: a combo box whose selection may be any text (also one that is no
// option), whose handler runs on every choice (the same option again included), and whose
// BeforePopup hook runs before each opening so that a changing list is fresh when it is seen.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <QComboBox>

namespace zorv::app {

class Preferences;

class Select : public QComboBox {
  Q_OBJECT
 public:
  explicit Select(QWidget* parent = nullptr);
  ~Select() override;

  // The fields, as the owners set them; after a direct change call Refresh().
  Qt::Alignment Alignment = Qt::AlignLeft;
  std::string Selected;
  std::vector<std::string> Options;
  std::string PlaceHolder;  // "(Select one)" whenever found empty
  std::function<void(const std::string&)> OnChanged;
  std::function<void()> BeforePopup;

  // Selected = text, then OnChanged(text), also when it was selected already.
  void updateSelected(const std::string& text);
  // updateSelected once for every option equal to text; nothing for a text that is no option.
  void SetSelected(const std::string& text);
  void SetSelectedIndex(int i);
  void ClearSelected();
  int SelectedIndex() const;
  // Replaces the options; the selection stays, even when it is no option any more.
  void SetOptions(std::vector<std::string> options);
  void Refresh();

  // Two-way binding to a text preference: a stored value that is an option becomes the selection
  // (at once, and on every later change), a choice is written into the preference. Replaces
  // OnChanged; Unbind clears it.
  void Bind(Preferences& p, const std::string& key);
  void Unbind();

  // The hook first, then the menu of the options as they are now.
  void showPopup() override;
  QSize minimumSizeHint() const override;
  QSize sizeHint() const override;

 protected:
  void keyPressEvent(QKeyEvent* e) override;
  void wheelEvent(QWheelEvent* e) override;
  void paintEvent(QPaintEvent* e) override;

 private:
  void syncItems();
  void updateFromData();
  void writeData();
  const std::string& shownText();

  Preferences* boundPrefs_ = nullptr;
  std::string boundKey_;
  int listenId_ = 0;
};

}  // namespace zorv::app
