#include "webwormhole/peer.hpp"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include <fmt/format.h>

#include "base/error_texts.hpp"
#include "net/proxy.hpp"
#include "webwormhole/gst_calls.hpp"
#include "tunnel/plainlog.hpp"

namespace zorv::wormhole::webwormhole {
namespace {

Result<> gstInit() {
  if (auto loaded = LoadGStreamer(); !loaded) return loaded;
  static std::once_flag once;
  std::call_once(once, [] { gst_init(nullptr, nullptr); });
  return Ok();
}

std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// "stun:host:port" -> "stun://host:port"; "turn:host:port?transport=udp" with credentials ->
// "turn://user:pass@host:port".
std::string gstIceURL(const std::string& url, const IceServer& s) {
  auto colon = url.find(':');
  if (colon == std::string::npos) return {};
  std::string scheme = lower(url.substr(0, colon));
  std::string rest = url.substr(colon + 1);
  if (rest.starts_with("//")) rest = rest.substr(2);
  auto q = rest.find('?');
  if (q != std::string::npos) rest = rest.substr(0, q);
  if (scheme == "stun") return "stun://" + rest;
  if (scheme == "turn" || scheme == "turns") {
    gchar* user = g_uri_escape_string(s.username.c_str(), nullptr, FALSE);
    gchar* pass = g_uri_escape_string(s.credential.c_str(), nullptr, FALSE);
    std::string out = fmt::format("{}://{}:{}@{}", scheme, user, pass, rest);
    g_free(user);
    g_free(pass);
    return out;
  }
  return {};
}

std::string envFirst(const char* a, const char* b) {
  const char* v = std::getenv(a);
  if (!v || !*v) v = std::getenv(b);
  return v ? v : "";
}

// The host of a TURN URL ("turn:host:port?transport=tcp").
std::string iceHost(const std::string& url) {
  std::string rest = url.substr(url.find(':') + 1);
  if (rest.starts_with("//")) rest = rest.substr(2);
  rest = rest.substr(0, rest.find_first_of("?/"));
  if (rest.starts_with("[")) return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.rfind(':'));
}

// NO_PROXY: "*", or comma-separated hosts and domains ("example.com" and ".example.com" both
// cover sub.example.com), optionally with a port, which is ignored here.
bool noProxy(const std::string& host, const std::string& list) {
  size_t i = 0;
  while (i <= list.size()) {
    size_t j = list.find(',', i);
    if (j == std::string::npos) j = list.size();
    std::string e = list.substr(i, j - i);
    e.erase(0, e.find_first_not_of(" \t"));
    e.erase(e.find_last_not_of(" \t") + 1);
    if (!e.empty() && e[0] != '[' && e.find(':') != std::string::npos && e.find(':') == e.rfind(':')) e = e.substr(0, e.find(':'));
    if (e == "*") return true;
    if (!e.empty() && e[0] == '.') e = e.substr(1);
    std::string h = lower(host);
    e = lower(e);
    if (!e.empty() && (h == e || (h.size() > e.size() && h.ends_with("." + e)))) return true;
    i = j + 1;
  }
  return false;
}

// ICE reaches a TURN server over TCP through the proxy of ALL_PROXY unless NO_PROXY lists every
// TURN host. The ICE agent speaks HTTP CONNECT only; another kind of proxy is logged and skipped.
// The elements of a pipeline (in its bins too) made by the named factory, each with a reference.
std::vector<GstElement*> elementsMadeBy(GstElement* pipeline, std::string_view factory) {
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(pipeline));
  std::vector<GstElement*> found;
  GValue v = G_VALUE_INIT;
  for (bool more = true; more;) {
    switch (gst_iterator_next(it, &v)) {
      case GST_ITERATOR_OK: {
        auto* e = GST_ELEMENT(g_value_get_object(&v));
        GstElementFactory* f = gst_element_get_factory(e);
        if (f && std::string_view(GST_OBJECT_NAME(f)) == factory) found.push_back(GST_ELEMENT(gst_object_ref(e)));
        g_value_reset(&v);
        break;
      }
      case GST_ITERATOR_RESYNC:
        for (auto* e : found) gst_object_unref(e);
        found.clear();
        gst_iterator_resync(it);
        break;
      default: more = false; break;
    }
  }
  g_value_unset(&v);
  gst_iterator_free(it);
  return found;
}

// A data channel's send into a full association waits in the SCTP encoder with its pad's stream
// lock held, until the peer acknowledges; taking the pipeline down stops the packets that would
// bring those acknowledgements and then waits for that lock, for ever (a cancel on a slow link).
// Flushing the encoder's inputs first ends such a wait.
void releaseBlockedSends(GstElement* pipeline) {
  for (auto* e : elementsMadeBy(pipeline, "sctpenc")) {
    GstIterator* pads = gst_element_iterate_sink_pads(e);
    GValue pv = G_VALUE_INIT;
    while (gst_iterator_next(pads, &pv) == GST_ITERATOR_OK) {
      gst_pad_send_event(GST_PAD(g_value_get_object(&pv)), gst_event_new_flush_start());
      g_value_reset(&pv);
    }
    g_value_unset(&pv);
    gst_iterator_free(pads);
    gst_object_unref(e);
  }
}

int64_t steadyNanos() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

void applyProxy(GstElement* webrtc, const std::vector<IceServer>& servers) {
  const std::string proxy = envFirst("ALL_PROXY", "all_proxy");
  if (proxy.empty()) return;
  const std::string skip = envFirst("NO_PROXY", "no_proxy");
  bool needed = false;
  for (const auto& s : servers) {
    for (const auto& u : s.urls) {
      if (lower(u).starts_with("turn") && !noProxy(iceHost(u), skip)) needed = true;
    }
  }
  if (!needed) return;
  if (!lower(proxy).starts_with("http://")) {
    tunnel::PlainLogf("webwormhole: ICE connects directly: the ICE agent cannot use the proxy {}", net::RedactURL(proxy));
    return;
  }
  g_object_set(webrtc, "http-proxy", proxy.c_str(), nullptr);
}

}  // namespace

// What the stack's handlers touch. Each handler holds it by a shared pointer of its own, released
// with the handler: a handler still running on a thread of webrtcbin (its "pc" thread can run the
// channel's on-close after the pipeline has gone to NULL) never sees it destroyed under it.
struct Signals {
  std::mutex mu;
  std::condition_variable cv;
  // Held while the handler runs, so that replacing it waits for a call under way: the old one's
  // captures may go as soon as OnCandidate returns.
  std::mutex candidateMu;
  Peer::CandidateHandler onCandidate;
  bool opened = false, closed = false;
  std::optional<Error> err;
  std::deque<std::vector<uint8_t>> inbox;
  bool lowSignal = false;
  bool closedDown = false;
  // Once Close watches the traffic: when the last packet came from the peer (its acknowledgements
  // among them), and when the last one of our data left (one bigger than an acknowledgement).
  std::atomic<int64_t> lastHeard{0}, lastSent{0};

  void fail(std::string text) {
    {
      std::lock_guard lk(mu);
      if (!err) err = Error(std::move(text));
    }
    cv.notify_all();
  }

  using Held = std::shared_ptr<Signals>;
  static Signals* of(gpointer self) { return static_cast<Held*>(self)->get(); }
  static gulong connect(gpointer obj, const char* signal, GCallback cb, const Held& st) {
    return g_signal_connect_data(
        obj, signal, cb, new Held(st), +[](gpointer d, GClosure*) { delete static_cast<Held*>(d); },
        GConnectFlags(0));
  }

  static void onIce(GstElement*, guint mline, gchar* candidate, gpointer self) {
    auto* p = of(self);
    if (!candidate || !*candidate) return;  // the end of gathering
    std::string cand = candidate;
    if (!cand.starts_with("candidate:")) cand = "candidate:" + cand;
    std::string ufrag;
    auto at = cand.find(" ufrag ");
    if (at != std::string::npos) ufrag = cand.substr(at + 7, cand.find(' ', at + 7) - at - 7);
    nlohmann::json j = {{"candidate", cand}, {"sdpMid", std::to_string(mline)}, {"sdpMLineIndex", mline},
                        {"usernameFragment", ufrag}};
    std::lock_guard lk(p->candidateMu);
    if (p->onCandidate) p->onCandidate(j.dump());
  }

  static void onOpen(GstWebRTCDataChannel*, gpointer self) {
    auto* p = of(self);
    {
      std::lock_guard lk(p->mu);
      p->opened = true;
    }
    p->cv.notify_all();
  }
  static void onClose(GstWebRTCDataChannel*, gpointer self) {
    auto* p = of(self);
    {
      std::lock_guard lk(p->mu);
      p->closed = true;
    }
    p->cv.notify_all();
  }
  static void onError(GstWebRTCDataChannel*, GError* e, gpointer self) {
    std::string text = e && e->message ? e->message : "data channel error";
    tunnel::PlainLogf("debug: {}", text);
    of(self)->fail(text);
  }
  static void onData(GstWebRTCDataChannel*, GBytes* data, gpointer self) {
    auto* p = of(self);
    gsize n = 0;
    const auto* d = static_cast<const uint8_t*>(data ? g_bytes_get_data(data, &n) : nullptr);
    {
      std::lock_guard lk(p->mu);
      p->inbox.emplace_back(d, d + n);
    }
    p->cv.notify_all();
  }
  static void onString(GstWebRTCDataChannel*, gchar* str, gpointer self) {
    auto* p = of(self);
    std::string text = str ? str : "";
    {
      std::lock_guard lk(p->mu);
      p->inbox.emplace_back(text.begin(), text.end());
    }
    p->cv.notify_all();
  }
  static void onLow(GstWebRTCDataChannel*, gpointer self) {
    auto* p = of(self);
    {
      std::lock_guard lk(p->mu);
      p->lowSignal = true;
    }
    p->cv.notify_all();
  }
};

namespace {

// Bounds of the wait for a closed channel (see Peer::Close).
constexpr auto kCloseQuiet = std::chrono::seconds(2);
constexpr auto kCloseLimit = std::chrono::seconds(15);
// A datagram this big carries data: an acknowledgement or a control record in its DTLS record
// is a few dozen bytes, a data chunk of a tunnel record about 1,200.
constexpr gsize kDataDatagram = 400;

// Stamps each datagram that passes the pad into at (with a minimum size, only those as big).
void stampDatagrams(GstElement* element, const char* pad, gsize atLeast, std::atomic<int64_t> Signals::*at,
                    const Signals::Held& st) {
  struct Watch {
    Signals::Held st;
    gsize atLeast;
    std::atomic<int64_t> Signals::*at;
  };
  GstPad* p = gst_element_get_static_pad(element, pad);
  if (!p) return;
  gst_pad_add_probe(
      p, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
      +[](GstPad*, GstPadProbeInfo* info, gpointer d) {
        auto* w = static_cast<Watch*>(d);
        gsize biggest = 0;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER) {
          biggest = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
        } else if (GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info)) {
          for (guint i = 0; i < gst_buffer_list_length(list); ++i) {
            biggest = std::max(biggest, gst_buffer_get_size(gst_buffer_list_get(list, i)));
          }
        }
        if (biggest >= w->atLeast) ((*w->st).*(w->at)).store(steadyNanos());
        return GST_PAD_PROBE_OK;
      },
      new Watch{st, atLeast, at}, +[](gpointer d) { delete static_cast<Watch*>(d); });
  gst_object_unref(p);
}

// Watches, for as long as the pipeline lives, the datagrams of the peer and our own data's.
void watchTraffic(GstElement* pipeline, const Signals::Held& st) {
  if (!pipeline) return;
  for (auto* e : elementsMadeBy(pipeline, "nicesrc")) {
    stampDatagrams(e, "src", 0, &Signals::lastHeard, st);
    gst_object_unref(e);
  }
  for (auto* e : elementsMadeBy(pipeline, "nicesink")) {
    stampDatagrams(e, "sink", kDataDatagram, &Signals::lastSent, st);
    gst_object_unref(e);
  }
}

}  // namespace

struct Peer::Impl {
  GstElement* pipeline = nullptr;
  GstElement* webrtc = nullptr;
  GstWebRTCDataChannel* channel = nullptr;
  GMainContext* mainCtx = nullptr;
  GMainLoop* loop = nullptr;
  std::thread loopThread;
  std::string remoteSdp;
  std::vector<gulong> channelHandlers;
  gulong iceHandler = 0;

  std::shared_ptr<Signals> st = std::make_shared<Signals>();
  std::mutex stateMu;  // state changes of the pipeline from Close and the watcher
  bool stopped = false;  // the pipeline was set to NULL by Close; under stateMu

  ~Impl() { shutdown(); }

  void shutdown() {
    if (pipeline) {
      releaseBlockedSends(pipeline);
      gst_element_set_state(pipeline, GST_STATE_NULL);
    }
    if (channel) {
      for (gulong h : channelHandlers) {
        if (g_signal_handler_is_connected(channel, h)) g_signal_handler_disconnect(channel, h);
      }
      g_object_unref(channel);
      channel = nullptr;
    }
    if (webrtc && iceHandler && g_signal_handler_is_connected(webrtc, iceHandler)) {
      g_signal_handler_disconnect(webrtc, iceHandler);
    }
    if (pipeline) {
      gst_object_unref(pipeline);
      pipeline = nullptr;
      webrtc = nullptr;
    }
    if (loop) {
      // Quit from inside the loop: a g_main_loop_quit that comes before the thread has entered
      // g_main_loop_run is forgotten by it, and the join would wait for ever.
      GSource* quit = g_idle_source_new();
      g_source_set_callback(
          quit,
          +[](gpointer l) -> gboolean {
            g_main_loop_quit(static_cast<GMainLoop*>(l));
            return G_SOURCE_REMOVE;
          },
          loop, nullptr);
      g_source_attach(quit, mainCtx);
      g_source_unref(quit);
      if (loopThread.joinable()) loopThread.join();
      g_main_loop_unref(loop);
      loop = nullptr;
    }
    if (mainCtx) {
      g_main_context_unref(mainCtx);
      mainCtx = nullptr;
    }
  }

  static gboolean onBus(GstBus*, GstMessage* m, gpointer self) {
    auto* p = static_cast<Impl*>(self);
    if (GST_MESSAGE_TYPE(m) == GST_MESSAGE_ERROR) {
      GError* e = nullptr;
      gst_message_parse_error(m, &e, nullptr);
      p->st->fail(e && e->message ? e->message : "webrtc pipeline error");
      if (e) g_error_free(e);
    }
    return TRUE;
  }

  // Runs one promise-returning action of webrtcbin and gives its reply.
  Result<GstStructure*> promise(const char* action, GstWebRTCSessionDescription* desc) {
    GstPromise* pr = gst_promise_new();
    if (desc) {
      g_signal_emit_by_name(webrtc, action, desc, pr);
    } else {
      g_signal_emit_by_name(webrtc, action, nullptr, pr);
    }
    GstPromiseResult r = gst_promise_wait(pr);
    if (r != GST_PROMISE_RESULT_REPLIED) {
      gst_promise_unref(pr);
      return Failf("webrtc: {} did not complete", action);
    }
    const GstStructure* reply = gst_promise_get_reply(pr);
    GstStructure* copy = reply ? gst_structure_copy(reply) : nullptr;
    gst_promise_unref(pr);
    if (copy && gst_structure_has_field(copy, "error")) {
      GError* e = nullptr;
      gst_structure_get(copy, "error", G_TYPE_ERROR, &e, nullptr);
      std::string text = fmt::format("webrtc: {}: {}", action, e ? e->message : "failed");
      if (e) g_error_free(e);
      gst_structure_free(copy);
      return Fail(text);
    }
    return copy;
  }

  Result<std::string> create(const char* action, const char* field) {
    GstStructure* reply = TRY(promise(action, nullptr));
    GstWebRTCSessionDescription* desc = nullptr;
    if (reply) gst_structure_get(reply, field, GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &desc, nullptr);
    if (reply) gst_structure_free(reply);
    if (!desc) return Failf("webrtc: {} gave no description", action);
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    std::string sdp = text;
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return sdp;
  }

  Result<> describe(const char* action, const std::string& type, const std::string& sdp) {
    GstSDPMessage* msg = nullptr;
    if (gst_sdp_message_new_from_text(sdp.c_str(), &msg) != GST_SDP_OK) return Fail("webrtc: malformed session description");
    auto t = type == "offer" ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(t, msg);
    auto r = promise(action, desc);
    gst_webrtc_session_description_free(desc);
    if (!r) return std::unexpected(r.error());
    if (*r) gst_structure_free(*r);
    return Ok();
  }
};

Peer::Peer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Peer::~Peer() = default;

Result<std::unique_ptr<Peer>> Peer::Make(const std::vector<IceServer>& servers) {
  if (auto ready = gstInit(); !ready) return std::unexpected(ready.error());
  auto impl = std::make_unique<Impl>();
  Impl* p = impl.get();
  p->pipeline = gst_pipeline_new(nullptr);
  p->webrtc = gst_element_factory_make("webrtcbin", nullptr);
  if (!p->pipeline || !p->webrtc) {
    if (p->webrtc) gst_object_unref(p->webrtc);
    p->webrtc = nullptr;
    return Fail("webrtc: the webrtcbin element is not installed");
  }
  gst_bin_add(GST_BIN(p->pipeline), p->webrtc);
  g_object_set(p->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  for (const auto& s : servers) {
    for (const auto& u : s.urls) {
      std::string g = gstIceURL(u, s);
      if (g.starts_with("stun://")) {
        g_object_set(p->webrtc, "stun-server", g.c_str(), nullptr);
      } else if (!g.empty()) {
        gboolean ok = FALSE;
        g_signal_emit_by_name(p->webrtc, "add-turn-server", g.c_str(), &ok);
      }
    }
  }
  applyProxy(p->webrtc, servers);
  p->iceHandler = Signals::connect(p->webrtc, "on-ice-candidate", G_CALLBACK(Signals::onIce), p->st);

  p->mainCtx = g_main_context_new();
  p->loop = g_main_loop_new(p->mainCtx, FALSE);
  GstBus* bus = gst_element_get_bus(p->pipeline);
  GSource* src = gst_bus_create_watch(bus);
  // A bus source calls its callback as a GstBusFunc.
  g_source_set_callback(src, reinterpret_cast<GSourceFunc>(reinterpret_cast<void (*)()>(&Impl::onBus)), p, nullptr);
  g_source_attach(src, p->mainCtx);
  g_source_unref(src);
  gst_object_unref(bus);
  p->loopThread = std::thread([p] {
    g_main_context_push_thread_default(p->mainCtx);
    g_main_loop_run(p->loop);
    g_main_context_pop_thread_default(p->mainCtx);
  });

  if (gst_element_set_state(p->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return Fail("webrtc: the pipeline did not start");
  }
  GstStructure* opts = gst_structure_new("application/data-channel", "ordered", G_TYPE_BOOLEAN, TRUE, "negotiated",
                                         G_TYPE_BOOLEAN, TRUE, "id", G_TYPE_INT, 0, nullptr);
  g_signal_emit_by_name(p->webrtc, "create-data-channel", "data", opts, &p->channel);
  gst_structure_free(opts);
  if (!p->channel) return Fail("webrtc: could not create the data channel");
  g_object_set(p->channel, "buffered-amount-low-threshold", static_cast<guint64>(kLowThreshold), nullptr);
  const std::pair<const char*, GCallback> handlers[] = {
      {"on-open", G_CALLBACK(Signals::onOpen)},         {"on-close", G_CALLBACK(Signals::onClose)},
      {"on-error", G_CALLBACK(Signals::onError)},       {"on-message-data", G_CALLBACK(Signals::onData)},
      {"on-message-string", G_CALLBACK(Signals::onString)}, {"on-buffered-amount-low", G_CALLBACK(Signals::onLow)},
  };
  for (const auto& [signal, cb] : handlers) p->channelHandlers.push_back(Signals::connect(p->channel, signal, cb, p->st));
  return std::unique_ptr<Peer>(new Peer(std::move(impl)));
}

void Peer::OnCandidate(CandidateHandler h) {
  std::lock_guard lk(impl_->st->candidateMu);
  impl_->st->onCandidate = std::move(h);
}

Result<std::string> Peer::CreateOffer() { return impl_->create("create-offer", "offer"); }
Result<std::string> Peer::CreateAnswer() { return impl_->create("create-answer", "answer"); }

Result<> Peer::SetLocalDescription(const std::string& type, const std::string& sdp) {
  return impl_->describe("set-local-description", type, sdp);
}

Result<> Peer::SetRemoteDescription(const std::string& type, const std::string& sdp) {
  impl_->remoteSdp = sdp;
  return impl_->describe("set-remote-description", type, sdp);
}

Result<> Peer::AddCandidate(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object() || !j.contains("candidate") || !j["candidate"].is_string()) {
    return Fail("webrtc: malformed candidate");
  }
  guint mline = 0;
  if (j.contains("sdpMLineIndex") && j["sdpMLineIndex"].is_number_unsigned()) mline = j["sdpMLineIndex"].get<guint>();
  std::string cand = j["candidate"].get<std::string>();
  if (cand.empty()) return Ok();  // end of candidates
  g_signal_emit_by_name(impl_->webrtc, "add-ice-candidate", mline, cand.c_str());
  return Ok();
}

std::optional<Peer::Event> Peer::WaitChannel(const Ctx& ctx, std::chrono::milliseconds timeout, Error* err) {
  Impl* p = impl_.get();
  uint64_t cb = ctx ? ctx->OnCancel([p] {
    { std::lock_guard lk(p->st->mu); }
    p->st->cv.notify_all();
  }) : 0;
  std::unique_lock lk(p->st->mu);
  p->st->cv.wait_for(lk, timeout, [&] { return p->st->opened || p->st->err || (ctx && ctx->Done()); });
  std::optional<Event> ev;
  if (p->st->opened) {
    ev = Event::Open;
  } else if (p->st->err) {
    if (err) *err = *p->st->err;
    ev = Event::Error;
  }
  lk.unlock();
  if (ctx && cb) ctx->RemoveCallback(cb);
  return ev;
}

uint64_t Peer::BufferedAmount() const {
  guint64 n = 0;
  if (impl_->channel) g_object_get(impl_->channel, "buffered-amount", &n, nullptr);
  return n;
}

bool Peer::WaitDrained(std::chrono::milliseconds stall, std::chrono::milliseconds limit) {
  Impl* p = impl_.get();
  auto now = std::chrono::steady_clock::now();
  const auto until = now + limit;
  auto stalledAt = now + stall;
  uint64_t least = UINT64_MAX;
  std::unique_lock lk(p->st->mu);
  for (;;) {
    if (p->st->closedDown || p->st->closed) return false;
    lk.unlock();
    const uint64_t buffered = BufferedAmount();
    lk.lock();
    if (buffered == 0) return true;
    now = std::chrono::steady_clock::now();
    if (buffered < least) {
      least = buffered;
      stalledAt = now + stall;
    }
    if (now >= until || now >= stalledAt) return false;
    // The channel raises no event at an empty buffer, only below the low mark: look again soon.
    p->st->cv.wait_for(lk, std::chrono::milliseconds(10), [&] { return p->st->closedDown || p->st->closed; });
  }
}

Result<> Peer::Send(std::span<const uint8_t> data) {
  Impl* p = impl_.get();
  {
    // The low event may fall between the look at the amount and the wait, so the flag it
    // raises is cleared before looking and waited on under the same lock.
    std::unique_lock lk(p->st->mu);
    for (;;) {
      if (p->st->closedDown || p->st->closed) return Fail("webrtc: data channel closed");
      p->st->lowSignal = false;
      lk.unlock();
      const uint64_t buffered = BufferedAmount();
      lk.lock();
      if (buffered <= kLowThreshold) break;
      p->st->cv.wait(lk, [&] { return p->st->lowSignal || p->st->closedDown || p->st->closed; });
    }
  }
  return SendNow(data);
}

Result<> Peer::SendNow(std::span<const uint8_t> data) {
  Impl* p = impl_.get();
  {
    std::lock_guard lk(p->st->mu);
    if (p->st->closedDown || p->st->closed) return Fail("webrtc: data channel closed");
  }
  GBytes* b = g_bytes_new(data.data(), data.size());
  GError* e = nullptr;
  gboolean ok = gst_webrtc_data_channel_send_data_full(p->channel, b, &e);
  g_bytes_unref(b);
  if (!ok) {
    std::string text = fmt::format("webrtc: send: {}", e ? e->message : "failed");
    if (e) g_error_free(e);
    return Fail(text);
  }
  return Ok();
}

Result<std::vector<uint8_t>> Peer::Receive(size_t maxSize) {
  Impl* p = impl_.get();
  std::unique_lock lk(p->st->mu);
  p->st->cv.wait(lk, [&] { return !p->st->inbox.empty() || p->st->closed || p->st->closedDown || p->st->err; });
  if (p->st->inbox.empty()) {
    if (p->st->err && !p->st->closed && !p->st->closedDown) return std::unexpected(*p->st->err);
    return Fail(std::string(kEOF));
  }
  auto m = std::move(p->st->inbox.front());
  p->st->inbox.pop_front();
  if (m.size() > maxSize) return Fail("webrtc: message too long");
  return m;
}

bool Peer::IsRelay() {
  GstStructure* stats = nullptr;
  {
    auto r = impl_->promise("get-stats", nullptr);
    if (!r || !*r) return false;
    stats = *r;
  }
  // Field values of the reply are structures: candidate pairs and candidates by id.
  std::vector<std::pair<std::string, std::string>> pairs;
  std::map<std::string, std::string> types;
  std::pair<decltype(pairs)*, decltype(types)*> walk(&pairs, &types);
  gst_structure_foreach(
      stats,
      +[](GQuark, const GValue* v, gpointer d) -> gboolean {
        auto* ctx = static_cast<std::pair<decltype(pairs)*, decltype(types)*>*>(d);
        if (!GST_VALUE_HOLDS_STRUCTURE(v)) return TRUE;
        const GstStructure* s = gst_value_get_structure(v);
        GstWebRTCStatsType type;
        if (!gst_structure_get(s, "type", GST_TYPE_WEBRTC_STATS_TYPE, &type, nullptr)) return TRUE;
        const gchar* id = gst_structure_get_string(s, "id");
        if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR) {
          gboolean nominated = TRUE;
          if (gst_structure_has_field(s, "nominated")) gst_structure_get_boolean(s, "nominated", &nominated);
          const gchar* l = gst_structure_get_string(s, "local-candidate-id");
          const gchar* r = gst_structure_get_string(s, "remote-candidate-id");
          if (nominated && l && r) ctx->first->emplace_back(l, r);
        } else if ((type == GST_WEBRTC_STATS_LOCAL_CANDIDATE || type == GST_WEBRTC_STATS_REMOTE_CANDIDATE) && id) {
          const gchar* ct = gst_structure_get_string(s, "candidate-type");
          (*ctx->second)[id] = ct ? ct : "";
        }
        return TRUE;
      },
      &walk);
  gst_structure_free(stats);
  for (const auto& [l, r] : pairs) {
    if (!types.contains(l) || !types.contains(r)) continue;
    if (types[l] == "relay" || types[r] == "relay") return true;
  }
  return false;
}

Result<> Peer::CheckFingerprint() {
  auto want = SdpFingerprint(impl_->remoteSdp);
  if (!want) return Fail("dtls: the remote description carries no fingerprint");
  GObject* sctp = nullptr;
  g_object_get(impl_->webrtc, "sctp-transport", &sctp, nullptr);
  if (!sctp) return Fail("dtls: no transport for the data channel");
  GObject* dtls = nullptr;
  g_object_get(sctp, "transport", &dtls, nullptr);
  g_object_unref(sctp);
  if (!dtls) return Fail("dtls: no transport for the data channel");
  gchar* pem = nullptr;
  g_object_get(dtls, "remote-certificate", &pem, nullptr);
  g_object_unref(dtls);
  if (!pem) return Fail("dtls: the peer showed no certificate");
  std::string certPem = pem;
  g_free(pem);
  auto got = TRY(CertFingerprint(certPem, want->first));
  if (lower(got) != lower(want->second)) {
    return Failf("dtls: the peer's certificate does not match the fingerprint it sent ({} {})", want->first, got);
  }
  return Ok();
}

void Peer::CloseChannel() {
  Impl* p = impl_.get();
  {
    std::lock_guard lk(p->st->mu);
    if (p->st->closedDown) return;
    p->st->closedDown = true;
  }
  p->st->cv.notify_all();
  if (p->channel) gst_webrtc_data_channel_close(p->channel);
}

void Peer::Close() {
  CloseChannel();
  Impl* p = impl_.get();
  {
    // Both the context watcher and the record pipe close the peer: the second has nothing to
    // wait for.
    std::lock_guard lk(p->stateMu);
    if (p->stopped) return;
  }
  {
    // The channel's close is a stream reset that the peer must see to end its side, and it goes
    // out behind what the association still holds (on a slow link, seconds of data, the bye
    // among it); it has gone out once the channel reports closed. So the wait lasts while our
    // data still leaves and the peer still answers, up to a bound; a peer that is already gone
    // does not answer, and a peer's own data coming in is no reason to stay.
    p->st->lastHeard.store(steadyNanos());
    p->st->lastSent.store(steadyNanos());
    watchTraffic(p->pipeline, p->st);
    const auto until = std::chrono::steady_clock::now() + kCloseLimit;
    auto moving = [&] {
      const int64_t now = steadyNanos();
      return std::chrono::nanoseconds(now - p->st->lastHeard.load()) < kCloseQuiet &&
             std::chrono::nanoseconds(now - p->st->lastSent.load()) < kCloseQuiet;
    };
    std::unique_lock lk(p->st->mu);
    while (!p->st->closed && p->st->opened && std::chrono::steady_clock::now() < until && moving()) {
      p->st->cv.wait_for(lk, std::chrono::milliseconds(50), [&] { return p->st->closed || !p->st->opened; });
    }
  }
  std::lock_guard lk(p->stateMu);
  if (p->pipeline && !p->stopped) {
    releaseBlockedSends(p->pipeline);
    gst_element_set_state(p->pipeline, GST_STATE_NULL);
  }
  p->stopped = true;
}

std::optional<std::pair<std::string, std::string>> SdpFingerprint(const std::string& sdp) {
  std::optional<std::pair<std::string, std::string>> found;
  size_t pos = 0;
  while ((pos = sdp.find("a=fingerprint:", pos)) != std::string::npos) {
    size_t end = sdp.find_first_of("\r\n", pos);
    std::string line = sdp.substr(pos + 14, end == std::string::npos ? std::string::npos : end - pos - 14);
    auto sp = line.find(' ');
    if (sp != std::string::npos) found = std::make_pair(lower(line.substr(0, sp)), line.substr(sp + 1));
    pos += 14;
  }
  return found;
}

Result<std::string> CertFingerprint(const std::string& pem, const std::string& hash) {
  const EVP_MD* md = hash == "sha-1" ? EVP_sha1()
                     : hash == "sha-256" ? EVP_sha256()
                     : hash == "sha-384" ? EVP_sha384()
                     : hash == "sha-512" ? EVP_sha512()
                                         : nullptr;
  if (!md) return Failf("dtls: unknown fingerprint hash {}", hash);
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr;
  if (bio) BIO_free(bio);
  if (!cert) return Fail("dtls: the peer's certificate does not parse");
  unsigned char d[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  const int ok = X509_digest(cert, md, d, &n);
  X509_free(cert);
  if (ok != 1) return Fail("dtls: could not hash the peer's certificate");
  std::string out;
  for (unsigned i = 0; i < n; ++i) out += fmt::format("{}{:02X}", i ? ":" : "", d[i]);
  return out;
}

}  // namespace zorv::wormhole::webwormhole
