/*
 * Shows a live code while the check is on and turns the entry's secret into a phrase when it goes
 * off. setupTOTP ties the widgets to a TotpState, which refreshes the row on a one-second timer
 * and on edits. Switching off saves the secret and puts the derived phrase in the entry; switching
 * on brings the saved secret back. validateCode finds the state again through the entry.
 */
#include "codes/totp_row.hpp"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QTimer>

#include "base/log.hpp"
#include "widgets/file_row.hpp"
#include "look/i18n.hpp"
#include "prefs/prefs.hpp"
#include "widgets/widget_state.hpp"

namespace zorv::app {
namespace {

constexpr const char* kStateName = "totpState";

// Everything one row shares; a child of its entry, so it goes with the tab's widgets.
class TotpState : public QObject {
 public:
  TotpState(QLineEdit* e, QCheckBox* c, QLabel* l, ProgressBar* b, std::shared_ptr<std::string> s, WallClock n)
      : QObject(e), entry(e), check(c), label(l), bar(b), saved(std::move(s)), now(std::move(n)), lastText(e->text()) {
    setObjectName(kStateName);
    ticker.setInterval(1000);
    connect(&ticker, &QTimer::timeout, this, [this] { refresh(); });
  }

  std::chrono::system_clock::time_point time() const { return now ? now() : std::chrono::system_clock::now(); }

  std::optional<Error> validate() const {
    // Counts UTF-8 bytes, as totpSecret does, so three two-byte letters pass.
    if (entry->text().toUtf8().size() >= static_cast<qsizetype>(kMinSecretBytes)) return std::nullopt;
    return Error(lp(kShortSecret));
  }

  void refresh() {
    // Edits arrive with the check off too, and the idle label must stay then. A disabled check
    // freezes the code while the timer runs on.
    if (!check || !check->isChecked() || !check->isEnabled()) return;
    label->setText(QString::fromStdString(totp(entry->text().toStdString(), time())));
    bar->setValue(totpRemaining(time()));
    bar->refresh();
  }

  void startTicking() {
    bar->show();
    refresh();
    ticker.start();
  }

  void toggled(bool on) {
    showValidation();
    ticker.stop();
    if (on) {
      if (!saved->empty()) setCodePhrase(entry, QString::fromStdString(*saved));
      startTicking();
      return;
    }
    label->setText(kTotpIdleLabel);
    bar->hide();
    // Saved before the phrase replaces it in the entry; a secret too short for totpSecret is saved
    // too, and the entry keeps it.
    std::string text = entry->text().toStdString();
    *saved = text;
    auto phrase = totpSecret(text, time());
    if (phrase) {
      setCodePhrase(entry, QString::fromStdString(*phrase));
    } else {
      LOG_DEBUG("totpSecret: {}", phrase.error());
    }
  }

  // The text the entry had when it was last accepted, put back while the entry is locked.
  void changed(const QString& text) {
    if (isLocked(entry)) {
      // The comparison also ends the nested call that setText can cause.
      if (text != lastText) entry->setText(lastText);
      return;
    }
    lastText = text;
    refresh();
  }

  void showValidation() {
    auto err = validate();
    entry->setProperty("invalid", err.has_value());
    entry->setToolTip(err ? QString::fromStdString(err->text()) : QString());
  }

  // The state belongs to the entry alone, so the other widgets may be deleted first; a QPointer
  // then reads as null.
  QPointer<QLineEdit> entry;
  QPointer<QCheckBox> check;
  QPointer<QLabel> label;
  QPointer<ProgressBar> bar;
  std::shared_ptr<std::string> saved;
  WallClock now;
  QString lastText;
  QTimer ticker;
};

TotpState* stateOf(QLineEdit* entry) {
  // TotpState has no Q_OBJECT, so its type alone does not tell it from other QObject children; the
  // name does.
  return entry ? entry->findChild<TotpState*>(kStateName, Qt::FindDirectChildrenOnly) : nullptr;
}

}  // namespace

ProgressBar* setupTOTP(QLineEdit* entry, QCheckBox* check, QLabel* label, std::shared_ptr<std::string> savedCodePhrase,
                       const std::string& prefKey, WallClock now) {
  // Bound before toggled is connected, so that loading the stored value cannot run toggled and
  // overwrite the entry.
  bindBool(check, prefKey);
  auto* bar = new ProgressBar;
  bar->setObjectName("totpBar");
  bar->setMax(1.0);
  bar->setTextVisible(false);
  bar->hide();
  auto* state = new TotpState(entry, check, label, bar, std::move(savedCodePhrase), std::move(now));
  QObject::connect(check, &QCheckBox::toggled, state, [state](bool on) { state->toggled(on); });
  setChangeHandler(entry, [state](const QString& text) { state->changed(text); });
  // A check stored as on keeps ticking across starts and rebuilds.
  if (check->isChecked()) state->startTicking();
  return bar;
}

std::optional<Error> validateCode(QLineEdit* entry) {
  TotpState* s = stateOf(entry);
  if (!s) return std::nullopt;
  s->showValidation();
  return s->validate();
}

void setCodePhrase(QLineEdit* entry, const QString& text) {
  if (!entry || isLocked(entry)) return;
  entry->setText(text);
  reportUnstored(entry, prefs().set(pref::secret, text.toStdString()));
}

}  // namespace zorv::app
