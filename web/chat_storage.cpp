// The chat history and the JSON form of its messages.
#include <ctime>

#include <nlohmann/json.hpp>

#include "web/chat.hpp"

namespace zorv::web {

ChatStorage chatStorage;

// The fraction loses its trailing zeros and is left out when zero: 1500000000 ns ends its seconds
// in ".5".
std::string ChatTimestamp(int64_t unixNs) {
  time_t secs = time_t(unixNs / 1000000000);
  int64_t frac = unixNs % 1000000000;
  // Division truncates toward zero, so a time before 1970 leaves a negative remainder: -1 ns
  // becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  struct tm tm {};
  localtime_r(&secs, &tm);
  char base[32];
  strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (frac) {
    std::string f = fmt::format("{:09d}", frac);
    while (f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  // The sign is taken off first so that neither part comes out negative: -12600 s gives "-03:30".
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return out + fmt::format("{}{:02d}:{:02d}", sign, off / 3600, off / 60 % 60);
}

std::string Message::ToJSON() const {
  nlohmann::ordered_json j;
  j["id"] = ID;
  j["text"] = Text;
  j["sender"] = Sender;
  j["timestamp"] = ChatTimestamp(TimestampNs);
  // Texts come from browsers and may hold broken UTF-8: replace it rather than fail.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Message ChatStorage::addMessage(const std::string& text, const std::string& sender, SharedText* jsonOut) {
  Message m;
  {
    // The clock is read and the message stored under one lock, so messages are stored in the order
    // their times were read.
    std::unique_lock g(mu_);
    auto now = std::chrono::system_clock::now();
    m.TimestampNs = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    m.ID = std::to_string(m.TimestampNs);
    m.Text = text;
    m.Sender = sender;
    auto json = std::make_shared<const std::string>(m.ToJSON());
    messages_.push_back({m.ID, json});
    if (jsonOut) *jsonOut = json;
    bytes_ += json->size();
    // The newest message stays even when it alone exceeds kMaxBytes; dropped_ keeps the positions
    // used by JSONSince and count() stable.
    while (messages_.size() > 1 && (messages_.size() > kMaxMessages || bytes_ > kMaxBytes)) {
      bytes_ -= messages_.front().json->size();
      messages_.pop_front();
      ++dropped_;
    }
  }
  // Taking the whole list makes each waiter fire once. They run after both storage locks are
  // released, so they may call back into the storage, and they find the new message there.
  std::vector<std::pair<uint64_t, std::function<void()>>> wake;
  {
    std::lock_guard g(waitMu_);
    wake.swap(waiters_);
  }
  for (auto& [key, fn] : wake) fn();
  return m;
}

std::vector<Message> ChatStorage::getMessages() const {
  std::shared_lock g(mu_);
  std::vector<Message> out;
  out.reserve(messages_.size());
  for (auto& k : messages_) {
    // Only the JSON form is kept, so the fields are read back from it; the exact nanoseconds come
    // from the ID.
    auto j = nlohmann::json::parse(*k.json, nullptr, false);
    Message m;
    m.ID = k.id;
    if (j.is_object()) {
      m.Text = j.value("text", "");
      m.Sender = j.value("sender", "");
      m.TimestampNs = std::stoll(k.id);
    }
    out.push_back(std::move(m));
  }
  return out;
}

std::vector<SharedText> ChatStorage::JSONSince(size_t since) const {
  std::shared_lock g(mu_);
  std::vector<SharedText> out;
  // `since` counts messages from the very first, dropped ones included: with 10 dropped, 12 starts
  // at index 2, and 5 starts at the oldest one kept.
  size_t from = since > dropped_ ? since - dropped_ : 0;
  for (size_t i = from; i < messages_.size(); ++i) out.push_back(messages_[i].json);
  return out;
}

size_t ChatStorage::count() const {
  std::shared_lock g(mu_);
  return dropped_ + messages_.size();
}

// A message stored earlier does not fire fn, so a caller should register first and then look for
// messages it has not seen.
uint64_t ChatStorage::OnNext(std::function<void()> fn) {
  std::lock_guard g(waitMu_);
  uint64_t key = nextKey_++;
  waiters_.emplace_back(key, std::move(fn));
  return key;
}

// Removes only a waiter still in the list; one that addMessage has already taken out still runs.
void ChatStorage::Forget(uint64_t key) {
  std::lock_guard g(waitMu_);
  std::erase_if(waiters_, [key](const auto& w) { return w.first == key; });
}

}  // namespace zorv::web
