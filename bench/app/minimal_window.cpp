// The reference of the start-up benchmark: the smallest Qt Widgets window with a line of text.
#include <QApplication>
#include <QLabel>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QLabel label("reference window");
  label.setWindowTitle("minimal");
  label.resize(350, 700);
  label.show();
  return app.exec();
}
