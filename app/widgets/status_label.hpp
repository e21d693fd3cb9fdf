// The status line of a tab: it wraps inside the width it is given, also within a word (a long
// file name has no space to break at), and asks for no more width than a few characters, so a
// long status never widens the window. With a number of lines it keeps that height whatever the
// text (what lies below never moves) and ends a longer text with an ellipsis in the middle of
// its last line, whole in its tooltip. Its text is the label's own.
#pragma once

#include <QLabel>

namespace zorv::app {

class StatusLabel : public QLabel {
 public:
  explicit StatusLabel(const QString& text = {}, int lines = 0, QWidget* parent = nullptr);
  bool hasHeightForWidth() const override { return true; }
  int heightForWidth(int width) const override;
  QSize sizeHint() const override;
  QSize minimumSizeHint() const override;

 protected:
  void paintEvent(QPaintEvent* e) override;
  void changeEvent(QEvent* e) override;

 private:
  // Lays the text out in lines of width pixels and gives their height; draws it with painter.
  int layOut(int width, QPainter* painter);
  void fitLines();
  int lines_;
};

}  // namespace zorv::app
