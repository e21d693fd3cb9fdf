/*
 * Serves a relay on a background thread and keeps one process-wide record of what is served, with
 * "..." as the host when nothing is. Picks in the host select, changed settings and a relay's own
 * end lead to start or stop on the GUI thread, while the mutex lets other threads read the record.
 * Every start and stop raises a generation number, and a relay thread that ends acts only if its
 * number is still current, so a late end cannot disturb a newer relay. The serving itself blocks
 * in relayRunCtx until the main port and all data ports have ended.
 */
#include "relay/local_relay.hpp"

#include <condition_variable>
#include <atomic>
#include <list>
#include <mutex>
#include <thread>

#include <QPointer>

#include "core/app_state.hpp"
#include "core/app.hpp"
#include "base/log.hpp"
#include "prefs/host_options.hpp"
#include "models/models.hpp"
#include "prefs/prefs.hpp"
#include "relay/relay_profiles.hpp"
#include "prefs/select_widget.hpp"
#include "core/shell_env.hpp"
#include "tcp/server.hpp"
#include "widgets/toast.hpp"
#include "base/text.hpp"

namespace zorv::app {
namespace {

// The result is never empty: "" gives one empty string, and "1,,2" gives "1", "" and "2", since
// pieces are neither trimmed nor dropped.
std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    size_t end = s.find(',', start);
    out.push_back(s.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) return out;
    start = end + 1;
  }
}

// Joins from index from onward: {"1", "2", "3"} with from 1 gives "2,3", and a from past the end
// gives "".
std::string joinComma(const std::vector<std::string>& v, size_t from = 0) {
  std::string out;
  for (size_t i = from; i < v.size(); ++i) out += (i > from ? "," : "") + v[i];
  return out;
}

std::string errText(const Result<>& r) { return r ? "<nil>" : r.error().text(); }

// A host containing a colon is an IPv6 address and gets brackets, so that the port can be told
// apart: "::1" and "9009" become "[::1]:9009".
std::string hostPort(const std::string& host, const std::string& port) {
  return host.find(':') != std::string::npos ? "[" + host + "]:" + port : host + ":" + port;
}

// Toasts need a window; without one (no Settings built) the log has the text already.
void toastOn(QWidget* window, const std::string& text) {
  if (window) showToast(window, QString::fromStdString(text));
}

void toastOnMain(QWidget* window, std::string text) {
  QPointer<QWidget> w(window);
  runOnMain([w, text] {
    toastOn(w, text);
  });
}

// One relay thread; done is set when its body has returned, so a later start can join it.
struct RelayThread {
  // Shared with the thread's lambda, which keeps its own copy and so need not reach into the list
  // that the GUI thread edits.
  std::shared_ptr<std::atomic<bool>> done = std::make_shared<std::atomic<bool>>(false);
  std::jthread thread;
};

// The local relay's state, kept by the App (whose end joins the relay threads). Mutated on the
// GUI thread; the mutex lets other threads read it.
struct LocalRelayState {
  std::mutex mu;
  // Number of the latest start or stop; a relay thread compares it with the number it was started
  // under.
  int gen = 0;
  Ctx ctx;
  std::string servedHost = "...";
  std::string servedPorts;
  std::string servedPass;
  std::vector<std::string> servedList;
  QPointer<Select> hostSelect;
  QPointer<QWidget> window;
  std::list<RelayThread> threads;

  ~LocalRelayState() {
    // Cancelling comes first, since the join below would otherwise wait for a relay that goes on
    // serving. Only the latest context is held; stop or recheck cancelled the earlier ones.
    if (ctx) ctx->Cancel();
    threads.clear();  // joins
  }
};

LocalRelayState& state() { return zorvApp().part<LocalRelayState>(); }

// Blank text counts as unset, but other text is returned as stored, untrimmed.
std::string storedPorts() {
  std::string ports = prefs().get(pref::relayPorts);
  return TrimSpace(ports).empty() ? std::string(kDefaultPorts) : ports;
}

std::string storedPassword() {
  std::string pass(TrimSpace(prefs().Secret(pref::relayPassword)));
  return pass.empty() ? models::DefaultRelayPassword : pass;
}

// Goes through the select when one exists, so that it shows the value; without a Settings page the
// handler is called directly.
void selectHost(const std::string& value) {
  if (auto& sel = state().hostSelect)
    sel->updateSelected(value);
  else
    chooseRelayHost(value);
}

// Expects that no relay is being served: chooseRelayHost and recheck see to that before calling.
void start(const std::string& password, const std::string& host, const std::string& ports) {
  auto& s = state();
  // Erasing an entry joins its thread. Only those with done set are taken, so the join is brief
  // and the GUI thread does not wait for a relay still shutting down.
  std::erase_if(s.threads, [](const RelayThread& t) { return t.done->load(); });
  Ctx ctx = Context::WithCancel(appCtx());
  int gen;
  {
    std::lock_guard lock(s.mu);
    gen = ++s.gen;
    s.ctx = ctx;
    s.servedHost = host;
    s.servedPorts = ports;
    s.servedPass = password;
    s.servedList = relayPortList(ports);
  }
  QPointer<QWidget> window = s.window;
  toastOn(window, "☑ " + hostPort(host, s.servedList.front()));
  RelayThread& t = s.threads.emplace_back();
  t.thread = std::jthread([ctx, window, password, host, ports, gen, done = t.done] {
    Result<> r = relayRunCtx(ctx, window, password, host, ports);
    LOG_DEBUG("relayRun: {}", errText(r));
    runOnMain([gen, window, r] {
      // A relay started as generation 3 and then stopped finds 4 here and leaves everything alone.
      // Only an end that nobody asked for resets the host and shows the error.
      if (state().gen != gen) return;
      selectHost("...");
      if (!r) toastOn(window, r.error().text());
    });
    // Has to stay the last statement, because start joins the thread on the GUI thread once this
    // is set.
    done->store(true);
  });
}

void stop() {
  auto& s = state();
  std::string host, port;
  {
    std::lock_guard lock(s.mu);
    // The number goes up before the cancel, so the ending thread's report is already stale. The
    // thread is not joined here; a later start or the end of the state does that.
    ++s.gen;
    if (s.ctx) s.ctx->Cancel();
    // Host and main port are taken out before the record is cleared, as the toast below still
    // names them.
    host = std::exchange(s.servedHost, "...");
    port = s.servedList.empty() ? "" : s.servedList.front();
    s.servedList.clear();
  }
  if (host != "..." && !host.empty() && !port.empty())
    toastOn(s.window, "☐ " + hostPort(host, port));
  else
    toastOn(s.window, "☐");
}

void recheck() {
  auto& s = state();
  std::string host = prefs().get(pref::host);
  if (host.empty() || host == "...") return;
  std::string relay = prefs().get(pref::relayAddress);
  // The host is served only while the relay address points at it: "alpha:9009" cleans to "alpha",
  // so with "beta" as host the relay is given up. An empty relay address does not count against
  // the host.
  if (!relay.empty() && cleanAddress(relay) != host) {
    selectHost("...");
    return;
  }
  std::string ports = storedPorts();
  std::string pass = storedPassword();
  {
    std::lock_guard lock(s.mu);
    // Unchanged settings leave the running relay, and the transfers on it, undisturbed.
    if (ports == s.servedPorts && pass == s.servedPass && s.servedHost == host) return;
    ++s.gen;
    if (s.ctx) s.ctx->Cancel();
    s.servedHost = "...";
  }
  start(pass, host, ports);
}

}  // namespace

std::vector<std::string> relayPortList(const std::string& ports) {
  auto list = splitComma(ports);
  // The first port is the main one and the rest carry data, so a single port would leave
  // relayRunCtx with no data port to start and an empty banner.
  if (ports.empty() || list.size() < 2) list = splitComma(kDefaultPorts);
  return list;
}

Result<> relayRunCtx(Ctx ctx, QWidget* window, const std::string& password, const std::string& host,
                     const std::string& ports) {
  auto list = relayPortList(ports);
  LOG_DEBUG("starting zorv relay {}@{}:{}", log::Mask(password), host, joinComma(list));
  std::string levelBefore = log::GetLevel();
  // A child context: cancelling it ends all ports of this relay without cancelling the caller's
  // context.
  Ctx run = Context::WithCancel(ctx);

  // The mutex, condition and error are declared before workers because the threads use them by
  // reference; on any exit workers is destroyed, and so joined, first.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Error> dataErr;
  std::vector<std::jthread> workers;
  Result<> result = Ok();
  // Index 0 is the main port and waits its turn: "9009,9010,9011" starts 9010, then 9011.
  for (size_t i = 1; i < list.size() && !dataErr; ++i) {
    auto ready = std::make_shared<bool>(false);
    std::string port = list[i];
    workers.emplace_back([&, port, ready] {
      auto r = tcp::RunWithOptionsAsync(host, port, password,
                                        {tcp::WithCtx(run), tcp::WithLogLevel("debug"),
                                         tcp::WithListening([&, ready](const std::string&) {
                                           std::lock_guard lock(mu);
                                           *ready = true;
                                           cv.notify_all();
                                         })});
      LOG_DEBUG("done {}: {}", port, errText(r));
      // ready is also set when the port ends, since one that could not listen never calls the
      // listening callback and the wait below would not return. The first error is kept, and
      // errors after run was cancelled are ignored as part of the shutdown.
      std::lock_guard lock(mu);
      // A data port that stops serving takes the relay down with it: a relay without one of
      // its ports would fail every transfer that is handed that port.
      if (!r && !dataErr && !run->Done()) dataErr = r.error();
      *ready = true;
      cv.notify_all();
      if (!r) run->Cancel();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return *ready; });
  }
  // The main port is not started at all here, so no client is sent to a data port that is missing.
  if (dataErr) {
    toastOnMain(window, dataErr->text());
    result = std::unexpected(*dataErr);
  } else {
    // Blocks until the main port ends, either through ctx or because a failing data port cancelled
    // run.
    auto r = tcp::RunWithOptionsAsync(host, list[0], password,
                                      {tcp::WithCtx(run), tcp::WithLogLevel("debug"),
                                       tcp::WithBanner(joinComma(list, 1))});
    // The cancel has to precede the clear, which joins data workers that serve until run ends.
    // After the join nothing writes dataErr any more.
    run->Cancel();
    workers.clear();
    // An error of the main port is the one reported, even if a data port failed too; dataErr
    // counts when the main port ended without one.
    if (!r) {
      std::string text = fmt::format("done {}: {}", list[0], r.error().text());
      LOG_DEBUG("{}", text);
      toastOnMain(window, text);
      result = r;
    } else if (std::lock_guard lock(mu); dataErr) {
      LOG_DEBUG("done {}: <nil>", list[0]);
      toastOnMain(window, dataErr->text());
      result = std::unexpected(*dataErr);
    } else {
      LOG_DEBUG("done {}: <nil>", list[0]);
    }
  }
  // Ends and joins the data ports already started when a later one failed; after the other branch
  // no workers are left.
  run->Cancel();
  workers.clear();
  // Give the level back unless the user chose another one while the relay ran.
  if (log::GetLevel() == "debug" && levelBefore != "debug") log::SetLevel(levelBefore);
  return result;
}

std::optional<ServedRelay> servedRelay() {
  auto& s = state();
  // The result is copied under the lock, so the caller can keep it while the relay changes.
  std::lock_guard lock(s.mu);
  if (s.servedHost == "..." || s.servedHost.empty()) return std::nullopt;
  return ServedRelay{s.servedHost, s.servedList};
}

void chooseRelayHost(const std::string& value) {
  auto& s = state();
  std::string served;
  {
    // The lock covers only this read, because start and stop take the same non-recursive mutex
    // themselves.
    std::lock_guard lock(s.mu);
    served = s.servedHost;
  }
  if (value == served) return;
  // A pick of the host select; a write that fails shows beside it.
  QPointer<QWidget> near(s.hostSelect.data());
  reportUnstored(near, prefs().set(pref::host, value));
  if (value == "...") {
    stop();
    return;
  }
  if (served != "...") {
    // Serving elsewhere: stop first; the user picks the new host again.
    selectHost("...");
    return;
  }
  Relay profile = getRelayByAddress(nullptr, value);
  Writes writes;
  // The profile has to be applied before start, whose arguments read the stored password and
  // ports: they are then the ones belonging to this address.
  if (!profile.Name.empty()) writes += applyRelayProfile(profile);
  start(storedPassword(), value, storedPorts());
  if (!profile.Name.empty()) {
    writes += setRelayName(nullptr, profile.Name);
    if (auto& refresh = relaySelectorRefresh()) refresh();
  }
  reportUnstored(near, writes.result());
}

void stopLocalRelay() {
  bool serving;
  {
    // The lock is released before stop, which takes it again.
    std::lock_guard lock(state().mu);
    serving = state().servedHost != "...";
  }
  if (serving) stop();
}

Select* createHostSelect(QApplication*, QWidget* window) {
  auto& s = state();
  auto* select = new Select;
  select->setObjectName("relayHostSelect");
  select->PlaceHolder = "(Select one)";
  select->Options = hostSelectOptions("...");
  select->BeforePopup = [select] {
    select->Options = hostSelectOptions("...");
    std::string joined;
    for (const auto& o : select->Options) joined += (joined.empty() ? "" : " ") + o;
    LOG_DEBUG("Options [{}]", joined);
  };
  select->OnChanged = [](const std::string& v) { chooseRelayHost(v); };
  s.hostSelect = select;
  s.window = window;
  hostRecheck() = recheck;
  std::string served;
  {
    std::lock_guard lock(s.mu);
    served = s.servedHost;
  }
  if (served != "...") {
    // A relay of an earlier build still serves: show it instead of starting a second one.
    select->Selected = served;
    // Selected was assigned directly, which does not run OnChanged, so the display has to be
    // refreshed by hand.
    select->Refresh();
    return select;
  }
  std::string stored = prefs().get(pref::host);
  if (stored.empty()) stored = "...";
  // Runs OnChanged, which starts the relay for a stored address. For "..." chooseRelayHost finds
  // nothing to change and returns.
  select->SetSelected(stored);
  return select;
}

}  // namespace zorv::app
