#include "prefs/prefs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <QCheckBox>
#include <QCoreApplication>
#include <QLineEdit>
#include <QPointer>
#include <QThread>

#include "core/app_state.hpp"
#include "core/app.hpp"
#include "base/log.hpp"
#include "base/system.hpp"
#include "look/i18n.hpp"
#include "widgets/toast.hpp"
#include "utils/marked_files.hpp"
#include "widgets/widget_state.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::app {
namespace {

using json = nlohmann::ordered_json;

// What a failed write shows: the value stays in memory, so it still holds until the program ends.
constexpr std::string_view kNotStored = "Not stored (kept until the program ends): ";

// mkdir -p with mode 0700 for every folder it makes: the store holds the user's settings.
Result<> makePrivateDirs(const std::filesystem::path& dir) {
  std::filesystem::path partial;
  for (const auto& part : dir) {
    partial /= part;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) {
      return Failf("mkdir {}: {}", partial.string(), std::strerror(errno));
    }
  }
  return Ok();
}

bool onGuiThread() {
  auto* app = QCoreApplication::instance();
  return app && QThread::currentThread() == app->thread();
}

// Runs fn for the widget on the GUI thread, at once when already there.
template <class W>
void onWidget(W* w, std::function<void(W*)> fn) {
  if (onGuiThread()) {
    fn(w);
    return;
  }
  QPointer<W> guard(w);
  runOnMain([guard, fn = std::move(fn)] {
    if (guard) fn(guard.data());
  });
}

// The process's store, kept by the App; the lock guards the swap of tests and tools.
struct PrefsSlot {
  std::mutex mu;
  std::shared_ptr<Preferences> store;
};

}  // namespace

bool isSecretKey(const std::string& key) { return key == pref::relayPassword.name; }
std::string preferenceSecretKey(const std::string& key) { return "preference/" + key; }
std::string relayProfileSecretKey(const std::string& name) { return "relay-profile/" + name; }

Preferences::Preferences(std::string path) : path_(std::move(path)) {
  // A window killed mid-write leaves its temporary beside the store, with the settings in it.
  std::filesystem::path self(path_);
  utils::RemoveOrphanedTemporaries(self.has_parent_path() ? self.parent_path().string() : ".",
                                   self.filename().string() + ".tmp.");
  std::ifstream in(path_, std::ios::binary);
  if (!in) return;
  std::stringstream buf;
  buf << in.rdbuf();
  json j = json::parse(buf.str(), nullptr, false);
  if (!j.is_discarded() && j.is_object()) {
    values_ = std::move(j);
    return;
  }
  std::string aside = path_ + ".damaged";
  std::error_code ec;
  std::filesystem::rename(path_, aside, ec);
  LOG_ERROR("preferences {} are damaged; kept as {} ({}), starting empty", path_, aside,
            ec ? ec.message() : "moved");
}

bool Preferences::Has(const std::string& key) const {
  std::lock_guard lock(mu_);
  return values_.contains(key);
}

std::string Preferences::StringWithFallback(const std::string& key, const std::string& fallback) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it != values_.end() && it->is_string() ? it->get<std::string>() : fallback;
}

bool Preferences::BoolWithFallback(const std::string& key, bool fallback) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it != values_.end() && it->is_boolean() ? it->get<bool>() : fallback;
}

int Preferences::IntWithFallback(const std::string& key, int fallback) const {
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_number_integer()) return fallback;
  auto v = it->get<int64_t>();
  return v < INT32_MIN || v > INT32_MAX ? fallback : static_cast<int>(v);
}

std::vector<int> Preferences::IntList(const std::string& key) const {
  std::lock_guard lock(mu_);
  std::vector<int> out;
  auto it = values_.find(key);
  if (it == values_.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (v.is_number_integer()) out.push_back(v.get<int>());
  }
  return out;
}

Result<> Preferences::SetString(const std::string& key, const std::string& value) { return set(key, value); }
Result<> Preferences::SetBool(const std::string& key, bool value) { return set(key, value); }
Result<> Preferences::SetInt(const std::string& key, int value) { return set(key, value); }
Result<> Preferences::SetIntList(const std::string& key, const std::vector<int>& value) {
  return set(key, json(value));
}

Result<> Preferences::Remove(const std::string& key) {
  Result<> r;
  {
    std::lock_guard order(writeMu_);
    json snapshot;
    {
      std::lock_guard lock(mu_);
      if (!values_.contains(key)) return Ok();
      values_.erase(key);
      snapshot = values_;
    }
    r = save(snapshot);
  }
  notify(key);
  return r;
}

Result<> Preferences::set(const std::string& key, json value) {
  Result<> r;
  {
    std::lock_guard order(writeMu_);
    json snapshot;
    {
      std::lock_guard lock(mu_);
      auto it = values_.find(key);
      if (it != values_.end() && *it == value) return Ok();
      values_[key] = std::move(value);
      snapshot = values_;
    }
    r = save(snapshot);
  }
  notify(key);
  return r;
}

Result<> Preferences::save(const json& snapshot) {
  std::filesystem::path target(path_);
  if (target.has_parent_path()) {
    if (auto r = makePrivateDirs(target.parent_path()); !r) {
      LOG_ERROR("preferences: {}", r.error());
      return r;
    }
  }
  // A temporary file beside the store and a rename: a crash mid-write leaves the old file whole.
  static std::atomic<unsigned> serial{0};
  std::string tmp = path_ + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(serial++);
  auto fd = sys::Open(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (!fd) {
    LOG_ERROR("preferences: {}", fd.error());
    return std::unexpected(fd.error());
  }
  ::fchmod(fd->get(), 0600);
  std::string text = snapshot.dump(2) + "\n";
  auto w = sys::PwriteAll(*fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), 0, tmp);
  if (w && ::fsync(fd->get()) != 0) w = std::unexpected(SysError("fsync", tmp, errno));
  // A close that fails may have lost what was written: the rename must not put it in place.
  if (auto c = sys::Close(*fd, tmp); w && !c) w = c;
  if (w && ::rename(tmp.c_str(), path_.c_str()) != 0) w = std::unexpected(SysError("rename", tmp, errno));
  if (!w) {
    ::unlink(tmp.c_str());
    auto err = Wrap(w.error(), "write {}", path_);
    LOG_ERROR("preferences: {}", err);
    return std::unexpected(err);
  }
  return Ok();
}

std::string Preferences::Secret(const std::string& key) const {
  {
    std::lock_guard lock(mu_);
    if (auto it = unstored_.find(key); it != unstored_.end()) return it->second;
  }
  std::string stored = String(key);
  if (!stored.empty()) return stored;
  return ProtectedValue(preferenceSecretKey(key));
}

Result<> Preferences::SetSecret(const std::string& key, const std::string& value) {
  // The protected copy first: should it fail, the clear value must not land in the file instead.
  if (auto r = SetProtectedValue(preferenceSecretKey(key), value); !r) {
    {
      std::lock_guard lock(mu_);
      unstored_[key] = value;
    }
    notify(key);
    return r;
  }
  {
    std::lock_guard lock(mu_);
    unstored_.erase(key);
  }
  bool changed = String(key) != "" || !Has(key);
  TRY(SetString(key, ""));
  if (!changed) notify(key);  // the file did not change, the secret did
  return Ok();
}

std::string Preferences::ProtectedValue(const std::string& secretKey) {
  auto v = Secrets()->Get(secretKey);
  if (!v) {
    LOG_ERROR("secret store: {}", v.error());
    return "";
  }
  return *v;
}

Result<> Preferences::SetProtectedValue(const std::string& secretKey, const std::string& value) {
  auto r = value.empty() ? Secrets()->Delete(secretKey) : Secrets()->Put(secretKey, value);
  if (!r) LOG_ERROR("secret store: {}", r.error());
  return r;
}

int Preferences::Listen(const std::string& key, Listener fn) {
  std::lock_guard lock(mu_);
  int id = nextListener_++;
  listeners_[id] = {key, std::move(fn)};
  return id;
}

void Preferences::Unlisten(int id) {
  std::lock_guard lock(mu_);
  listeners_.erase(id);
}

void Preferences::notify(const std::string& key) {
  std::vector<Listener> fns;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : listeners_) {
      if (entry.first == key) fns.push_back(entry.second);
    }
  }
  for (auto& fn : fns) fn(key);
}

Preferences& prefs() {
  PrefsSlot& slot = zorvApp().part<PrefsSlot>();
  std::lock_guard lock(slot.mu);
  if (!slot.store) slot.store = std::make_shared<Preferences>(storageRoot() + "/" + kPreferencesFile);
  return *slot.store;
}

std::shared_ptr<Preferences> setPrefs(std::shared_ptr<Preferences> p) {
  PrefsSlot& slot = zorvApp().part<PrefsSlot>();
  std::lock_guard lock(slot.mu);
  return std::exchange(slot.store, std::move(p));
}

Result<> writeStartDefaults(Preferences& p, const std::string& locale, const std::string& relayAddress,
                            const std::string& relay6) {
  Writes writes;
  auto keepString = [&](const char* key, const std::string& def) {
    writes += p.SetString(key, p.StringWithFallback(key, def));
  };
  auto keepBool = [&](const char* key, bool def) { writes += p.SetBool(key, p.BoolWithFallback(key, def)); };

  keepString(pref::lang, locale);
  keepString(pref::relayAddress, relayAddress);
  keepBool(pref::testing, true);
  keepString(pref::theme, "system");
  keepString(pref::font, "default");
  keepString(pref::debugLevel, "debug");
  keepString(pref::pakeCurve, "p256");
  keepString(pref::zorvHash, "xxhash");
  keepString(pref::multicastAddress, "239.255.255.250");

  // The first profile is made before relay6 is written: on a fresh store it has no IPv6 relay.
  // (A build of the profile row no longer applies it, so relay6 keeps its default.)
  if (p.get(pref::relayProfiles).empty()) {
    // The first profile is made from the relay settings as they stand; its password goes to the
    // secret store like every profile password.
    std::string password = p.Secret(pref::relayPassword);
    if (!password.empty()) writes += Preferences::SetProtectedValue(relayProfileSecretKey("default"), password);
    json profile = json::object();
    profile["name"] = "default";
    profile["address"] = p.get(pref::relayAddress);
    profile["address6"] = p.get(pref::relay6);
    profile["ports"] = p.get(pref::relayPorts);
    profile["password"] = "";
    profile["socks4"] = "";
    profile["connect"] = "";
    writes += p.set(pref::relayProfiles, json::array({profile}).dump());
    writes += p.set(pref::currentRelay, "default");
  }

  keepBool(pref::remember, true);
  keepBool(pref::send, false);
  keepBool(pref::restore, false);
  keepString(pref::relay6, relay6);
  keepBool(pref::overwrite, true);
  return writes.result();
}

Result<> writeHideLogoDefault(Preferences& p) { return p.set(pref::hideLogo, p.get(pref::hideLogo, true)); }

std::string startLanguage(Preferences& p, Writes* writes) {
  std::string lang = p.get(pref::lang);
  if (isLanguageTag(lang)) return lang;
  auto written = p.set(pref::lang, "en-US");
  if (writes) *writes += written;
  return "en-US";
}

int startTab(Preferences& p, Writes* writes) {
  int tab = p.get(pref::tab);
  if (tab >= 0 && tab <= 4) return tab;
  auto written = p.set(pref::tab, 0);
  if (writes) *writes += written;
  return 0;
}

namespace {

// One failure of the store fails every write of an action (a pasted link writes five keys), each
// with its own temporary file in the text: one notice while one is in view (the log has them all).
void showUnstored(QWidget* window, const QString& text) {
  const QString prefix = QString::fromUtf8(kNotStored.data(), static_cast<qsizetype>(kNotStored.size()));
  for (Toast* t : window->findChildren<Toast*>(Qt::FindDirectChildrenOnly))
    if (t->message.startsWith(prefix) && !t->isHiding()) return;
  showToast(window, text);
}

// A value the store refused: the field is marked, and the user told once, until one is stored.
void markUnstored(QLineEdit* entry, const std::optional<Error>& err) {
  bool was = entry->property("unstored").toBool();
  if (!err) {
    if (!was) return;
    entry->setProperty("unstored", false);
    entry->setStyleSheet(QString());
    entry->setToolTip(QString());
    return;
  }
  QString text = QString::fromStdString(std::string(kNotStored) + err->text());
  entry->setProperty("unstored", true);
  entry->setStyleSheet(QStringLiteral("QLineEdit { border: 2px solid #d32f2f; }"));
  entry->setToolTip(text);
  if (!was && entry->window()) showUnstored(entry->window(), text);
}

}  // namespace

void reportUnstored(QWidget* near, const Result<>& written) {
  if (written || !near || !near->window()) return;
  showUnstored(near->window(), QString::fromStdString(std::string(kNotStored) + written.error().text()));
}

void bindString(QLineEdit* entry, const std::string& key, Preferences& p) {
  bool secret = isSecretKey(key);
  auto read = [&p, key, secret] { return QString::fromStdString(secret ? p.Secret(key) : p.String(key)); };
  entry->setText(read());
  // Every change of the text, typed or set by the program (a pasted link, a generated code), so
  // that whatever reads the key sees what the entry shows.
  QObject::connect(entry, &QLineEdit::textChanged, entry, [entry, &p, key, secret](const QString& text) {
    if (isLocked(entry)) return;  // a locked entry undoes the edit; the key keeps its value
    auto v = text.toStdString();
    auto r = secret ? p.SetSecret(key, v) : p.SetString(key, v);
    markUnstored(entry, r ? std::nullopt : std::optional<Error>(r.error()));
  });
  int id = p.Listen(key, [entry, read](const std::string&) {
    onWidget<QLineEdit>(entry, [read](QLineEdit* e) {
      QString v = read();
      if (e->text() != v) e->setText(v);
    });
  });
  QObject::connect(entry, &QObject::destroyed, [&p, id] { p.Unlisten(id); });
}

void bindBool(QCheckBox* check, const std::string& key, Preferences& p) {
  check->setChecked(p.Bool(key));
  QObject::connect(check, &QCheckBox::toggled, check, [check, &p, key](bool on) { reportUnstored(check, p.SetBool(key, on)); });
  int id = p.Listen(key, [check, &p, key](const std::string&) {
    onWidget<QCheckBox>(check, [&p, key](QCheckBox* c) {
      bool v = p.Bool(key);
      if (c->isChecked() != v) c->setChecked(v);
    });
  });
  QObject::connect(check, &QObject::destroyed, [&p, id] { p.Unlisten(id); });
}

}  // namespace zorv::app
