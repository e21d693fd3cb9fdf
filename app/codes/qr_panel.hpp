// The QR section of Settings: the clipboard text as a QR code with the text as a link under it,
// a button that starts a QR scanner, and the text viewer other tabs use for long texts.
#pragma once

#include <string>

#include <QImage>
#include <QObject>
#include <QPointer>

class QApplication;
class QFrame;
class QLabel;
class QWidget;

namespace zorv::app {

class Select;

class QR : public QObject {
  Q_OBJECT
 public:
  QR(QApplication* app, QWidget* window);

  QApplication* app;
  QWidget* window;
  QLabel* qrImage;  // 336 x 336 at least, the code scaled to fit
  QLabel* link;     // the current text, wrapping at any character
  QWidget* scannerSetup = nullptr;  // mobile paths only
  QWidget* instructions;
  QFrame* separator;
  QWidget* mainContainer;  // owns the panel; the Settings accordion holds it as section "QR"
  bool isIO = false;       // currentText is a share link
  std::string currentText;

  static constexpr const char* kTitle = "QR";

  // Selects the Settings tab and opens only the QR section; does not read the clipboard.
  void Show();
  // Re-reads the clipboard and redraws code, link and scanner setup.
  void UpdateFromClipboard();
  // Desktop: the web scanner page in the browser; mobile paths: the chosen scanner app.
  void scanner();
  // The text in a window-sized dialog with wrap toggle, copy and cancel; returns at once.
  void showTextDialog(const std::string& text);

  // What the image shows now: the code, or null while it shows "broken-image".
  const QImage& code() const { return code_; }
  // What a tap on the link does (the link's activation calls it).
  void tapLink();

 private:
  void generateQR();
  void updateLink();
  void updateVisibility();
  void handleIOTapped();
  QWidget* makeScannerSettings();
  QWidget* makeQRInstructions();

  QImage code_;
  std::string linkAddress_;
};

// Builds the panel, fills it from the clipboard and makes it the process's qrPanel.
QR* NewQR(QApplication* app, QWidget* window);
// The panel of the latest Settings build; null until there is one (or once it is gone).
QR* qrPanel();

// The QR code of text at error-correction level Q with the standard quiet zone, size x size
// pixels; a null image when the text is too long for any code.
QImage encodeQR(const std::string& text, int size);
// The link text: text, or its first 80 bytes (never cutting a UTF-8 sequence) and "…".
std::string qrLinkText(const std::string& text);

// The scanner state the Send tab reads when the app comes back (mobile paths), kept by the App:
// whether the scanner was the browser, and the clipboard text from before it started. GUI thread.
struct ScannerState {
  bool isBrowser = false;
  std::string clipboard;
};
bool& scannerIsBrowser();
std::string& scannerClipboard();

}  // namespace zorv::app
