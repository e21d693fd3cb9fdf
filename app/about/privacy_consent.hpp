// The privacy consent: the About tab's check "I agree to the Privacy Policy" opens a dialog with
// the policy in the five languages. Confirming stores privacy-accepted; the dialog's cancel
// button revokes the consent (shutdown, the preferences and their secrets deleted, exit 0);
// dismissing the dialog otherwise decides nothing.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include <QUrl>

class QDialog;
class QWidget;

namespace zorv::app {

#ifndef ZORV_PRIVACY_POLICY
#define ZORV_PRIVACY_POLICY "https://zorv.example.org/privacy"
#endif

// The policy page with the query key lang set to tag; none when the fixed address is no URL.
std::optional<QUrl> policyURL(const std::string& tag, const std::string& page = ZORV_PRIVACY_POLICY);

enum class ConsentAnswer { Confirmed, Declined, Dismissed };
// Shows the dialog over window; callback runs once, with Dismissed for Escape or a close by the
// window manager. Returns the dialog (deleted when closed).
QDialog* showPrivacyConsent(QWidget* window, std::function<void(ConsentAnswer)> callback);

// What revocation does around the file removal; tests put recorders in place.
struct ConsentHooks {
  std::function<void(QWidget* window)> cleanup;  // the shell's shutdown steps
  std::function<void(int status)> exit;          // ends the process
};
ConsentHooks& consentHooks();
// Shutdown steps, then the secrets the preferences refer to (the relay password and every relay
// profile's password) and "preferences.json" are deleted, then exit with status 0.
void revokeConsent(QWidget* window);

// The check handler's answer: Confirmed stores true and ticks the check, Declined revokes,
// Dismissed puts the check back as the preference says.
void privacyAnswered(QWidget* window, ConsentAnswer answer);

}  // namespace zorv::app
