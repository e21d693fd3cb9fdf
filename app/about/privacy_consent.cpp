/*
 * Asks for the privacy consent and carries out the answer. The dialog reports exactly one answer
 * through its callback, and privacyAnswered turns it into a stored preference, a revocation or no
 * change. A revocation runs the cleanup hook, deletes the secrets, then the preferences file, and
 * finally calls the exit hook. Both hooks are kept by the App and can be replaced, so the steps
 * can run without ending the process.
 */
#include "about/privacy_consent.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>

#include <QCheckBox>
#include <QDialog>
#include <QHBoxLayout>
#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QUrlQuery>
#include <QVBoxLayout>

#include "about/about_tab.hpp"
#include "core/app.hpp"
#include "base/log.hpp"
#include "look/i18n.hpp"
#include "prefs/prefs.hpp"
#include "relay/relay_profiles.hpp"
#include "core/shell.hpp"
#include "files/storage.hpp"
#include "look/theme.hpp"

namespace zorv::app {
namespace {

QLabel* policyLink(QWidget* parent, const QString& text, const std::string& tag) {
  auto* l = new QLabel(parent);
  l->setObjectName(QString::fromStdString("policyLink-" + tag));
  l->setAlignment(Qt::AlignCenter);
  l->setContentsMargins(0, 4, 0, 4);
  if (auto url = policyURL(tag)) {
    // Both values go into one arg call, which fills the places in a single pass; with chained
    // calls a percent sequence in the address could be taken for a place marker.
    l->setText(QString("<a href=\"%1\">%2</a>").arg(url->toString(QUrl::FullyEncoded).toHtmlEscaped(), text.toHtmlEscaped()));
    QObject::connect(l, &QLabel::linkActivated, l, [](const QString& u) { (void)OpenURL(u.toStdString()); });
  } else {
    l->setText(text.toHtmlEscaped());
  }
  return l;
}

QPushButton* iconButton(QWidget* parent, const char* icon, const char* name) {
  auto* b = new QPushButton(themeIcon(icon), "", parent);
  b->setObjectName(name);
  // In a QDialog, Enter presses an auto-default button. With this off, Enter neither gives the
  // consent nor revokes it.
  b->setAutoDefault(false);
  return b;
}

}  // namespace

std::optional<QUrl> policyURL(const std::string& tag, const std::string& page) {
  QUrl url(QString::fromStdString(page), QUrl::StrictMode);
  // A relative address such as "privacy" is a valid QUrl, so the scheme and host are tested as
  // well.
  if (!url.isValid() || url.scheme().isEmpty() || url.host().isEmpty()) return std::nullopt;
  QList<QPair<QString, QString>> items = QUrlQuery(url).queryItems(QUrl::FullyDecoded);
  items.removeIf([](const QPair<QString, QString>& kv) { return kv.first == "lang"; });
  items.append({"lang", QString::fromStdString(tag)});
  // The sort orders by key, and being stable it keeps repeated keys in their order. For tag ja-JP,
  // "b=2&lang=xx&a=1" becomes "a=1&b=2&lang=ja-JP".
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  QString encoded;
  for (const auto& [k, v] : items) {
    if (!encoded.isEmpty()) encoded += '&';
    // Each key and value is encoded by itself, so an '&' or '=' inside a value can't split the
    // query.
    encoded += QString::fromUtf8(QUrl::toPercentEncoding(k)) + '=' + QString::fromUtf8(QUrl::toPercentEncoding(v));
  }
  url.setQuery(encoded, QUrl::StrictMode);
  return url;
}

QDialog* showPrivacyConsent(QWidget* window, std::function<void(ConsentAnswer)> callback) {
  // The first answer counts; the close that follows a button is ignored.
  auto once = std::make_shared<std::function<void(ConsentAnswer)>>(std::move(callback));
  auto answer = [once](ConsentAnswer a) {
    // The handlers share one slot through the pointer. It is emptied before the call, so an answer
    // that arrives while the callback runs finds nothing to call.
    if (auto fn = std::exchange(*once, nullptr)) fn(a);
  };
  auto* dialog = new QDialog(window);
  dialog->setObjectName("privacyDialog");
  dialog->setWindowTitle(lpq("Accept"));
  dialog->setAttribute(Qt::WA_DeleteOnClose);
  dialog->setModal(true);
  auto* content = new QWidget(dialog);
  auto* tight = new TightVBox(0.7f, content);
  tight->addWidget(policyLink(content, "Privacy Policy", "en-US"));
  tight->addWidget(policyLink(content, "Gizlilik Politikası", "tr-TR"));
  tight->addWidget(policyLink(content, "プライバシーポリシー", "ja-JP"));
  tight->addWidget(policyLink(content, "隐私政策", "zh-CN"));
  tight->addWidget(policyLink(content, "Политика конфиденциальности", "ru-RU"));
  auto* gap = new QLabel(content);
  // The gap covers the overhang of the last link: it counts for 0.7 * 16, about 11 pixels, while a
  // link 24 high overhangs by about 7.
  gap->setMinimumHeight(16);
  tight->addWidget(gap);
  // The buttons sit below the tight column, at their full height (inside it they were cut).
  auto* buttons = new QWidget(dialog);
  auto* row = new QHBoxLayout(buttons);
  row->setContentsMargins(4, 4, 4, 4);
  QPushButton* confirm = iconButton(buttons, "confirm", "privacyConfirm");
  QPushButton* cancel = iconButton(buttons, "cancel", "privacyCancel");
  row->addStretch(1);
  row->addWidget(confirm);
  row->addWidget(new QLabel(buttons));
  row->addWidget(cancel);
  row->addStretch(1);
  auto* outer = new QVBoxLayout(dialog);
  outer->addWidget(content);
  outer->addWidget(buttons);

  QObject::connect(confirm, &QPushButton::clicked, dialog, [dialog, answer] {
    reportUnstored(dialog->parentWidget(), prefs().set(pref::privacyAccepted, true));
    // The answer must come before accept(), because closing emits finished, which would otherwise
    // use up the callback with Dismissed.
    answer(ConsentAnswer::Confirmed);
    dialog->accept();
  });
  QObject::connect(cancel, &QPushButton::clicked, dialog, [dialog, answer] {
    // The same order matters more here: after reject() the revocation would be lost as a
    // dismissal. With the default exit hook the process ends inside this call.
    answer(ConsentAnswer::Declined);
    dialog->reject();
  });
  QObject::connect(dialog, &QDialog::finished, dialog, [answer](int) { answer(ConsentAnswer::Dismissed); });
  dialog->show();
  return dialog;
}

namespace {

// The process's hooks, kept by the App: the shell's shutdown and the end of the process.
struct ConsentState {
  ConsentHooks hooks{[](QWidget* window) {
                       // Any window that is not a QMainWindow, null included, skips the shutdown
                       // steps.
                       if (auto* main = qobject_cast<QMainWindow*>(window)) cleanup(main);
                     },
                     [](int status) {
                       // The lines of the revocation itself belong in the debug file too.
                       log::Flush();
                       // _exit runs no exit handlers and flushes no stdio buffers, so pending
                       // output has to be written by hand first.
                       std::fflush(stdout);
                       std::fflush(stderr);
                       ::_exit(status);
                     }};
};

}  // namespace

ConsentHooks& consentHooks() { return zorvApp().part<ConsentState>().hooks; }

void revokeConsent(QWidget* window) {
  LOG_INFO("privacy consent revoked: removing the preferences");
  if (auto& c = consentHooks().cleanup) c(window);
  // The file names these secrets; without it nothing would ever reach or remove them.
  // The process ends next: a secret that stays is for the log (written before the exit).
  for (const Relay& r : getRelays())
    reportUnstored(nullptr, Preferences::SetProtectedValue(relayProfileSecretKey(r.Name), ""));
  reportUnstored(nullptr, Preferences::SetProtectedValue(preferenceSecretKey(pref::relayPassword), ""));
  std::error_code ec;
  // With the error_code overload nothing is thrown, and a file that doesn't exist is no error. A
  // failure is logged and the exit still follows.
  std::filesystem::remove(prefs().path(), ec);
  if (ec) LOG_ERROR("remove {}: {}", prefs().path(), ec.message());
  if (auto& e = consentHooks().exit) e(0);
}

void privacyAnswered(QWidget* window, ConsentAnswer answer) {
  switch (answer) {
    case ConsentAnswer::Confirmed:
      // The dialog has stored this already; storing it here too makes the answer hold for a caller
      // that didn't go through the dialog.
      reportUnstored(window, prefs().set(pref::privacyAccepted, true));
      break;
    case ConsentAnswer::Declined:
      revokeConsent(window);
      // Returns without the sync below: the shutdown steps have run and the process is meant to be
      // over.
      return;
    case ConsentAnswer::Dismissed:
      break;
  }
  // Runs after the store so that it reads the new value. On a dismissal it undoes the click: with
  // false stored, a box just ticked is cleared again.
  if (auto& sync = syncPrivacyCheck()) sync();
}

}  // namespace zorv::app
