/*
 * Answers the HTTP requests of video calls, decides which WebSocket requests may open a call
 * connection, and serves the call page. InstallCallRoutes hooks this onto the server;
 * handleCallAPI then checks where a request comes from before it picks a handler by the end of the
 * path, so the handlers themselves look only at method and room. They share the rooms in
 * videoCallStorage with the socket route, and a room must exist there before it can be waited on,
 * joined or connected to. The hooks sit in one process-wide slot, filled before the routes are
 * registered.
 */
#include "web/call_api.hpp"

#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "web/call_room.hpp"
#include "web/call_wait.hpp"
#include "web/call_ws.hpp"
#include "web/path.hpp"
#include "web/server.hpp"
#include "web/chat.hpp"
#include "web/shell_hooks.hpp"

namespace zorv::web {

namespace {

using json = nlohmann::json;

constexpr auto kWaitLimit = std::chrono::seconds(25);

// Without the query the suffix tests below work: "/api/call/wait?room=a" becomes "/api/call/wait".
std::string_view pathPart(std::string_view target) {
  auto q = target.find('?');
  return q == std::string_view::npos ? target : target.substr(0, q);
}

// dump() throws on text that is not UTF-8. The strings passed here are constants, formatted times
// or rooms from a parsed body, which the JSON parser has already checked.
Response jsonAnswer(const json& j) {
  Response r;
  r.Set("Content-Type", "application/json");
  r.body = j.dump() + "\n";
  return r;
}

// RFC 3339 with the fraction's trailing zeros dropped and the local offset.
std::string rfc3339Local(std::chrono::system_clock::time_point t) {
  auto secs = std::chrono::system_clock::to_time_t(t);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char base[32];
  std::strftime(base, sizeof base, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = base;
  if (ns > 0) {
    char frac[16];
    // Nine digits keep the leading zeros: 5000000 ns gives ".005000000", then ".005". As ns is
    // above 0, the trimming stops at a digit before it could reach the dot.
    std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(ns));
    std::string f = frac;
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) return out + "Z";
  char zone[24];
  // The sign is written separately, so the minutes come from the absolute offset: 19800 s is 330
  // minutes, "+05:30", and -12600 s is 210, "-03:30".
  int mins = int(std::labs(off) / 60 % (24 * 60));
  std::snprintf(zone, sizeof zone, "%c%02d:%02d", off < 0 ? '-' : '+', mins / 60, mins % 60);
  return out + zone;
}

// The body's "room" when it is a JSON object with a text "room"; nullopt when it is not such an object.
std::optional<std::string> roomOfBody(const std::string& body) {
  // With exceptions turned off, broken JSON comes back as a discarded value instead of being
  // thrown.
  auto j = json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  auto it = j.find("room");
  // A missing "room" is an empty string and not nullopt, so callers answer "Room ID is required"
  // and keep "Invalid request" for a malformed body.
  if (it == j.end()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

Response methodNotAllowed() { return Response::Text(405, "Method not allowed"); }

Response handleCallCreate(Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  auto room = roomOfBody(req.body);
  if (!room) return Response::Text(400, "Invalid request");
  if (room->empty()) return Response::Text(400, "Room ID is required");
  auto r = videoCallStorage.createRoom(*room);
  // A failed createRoom is answered as JSON too, so a client has to read "status" to tell a new
  // room from an existing one.
  if (!r) return jsonAnswer({{"status", "already_exists"}, {"room", *room}});
  LOG_DEBUG("call room created: {}", *room);
  return jsonAnswer({{"status", "created"}, {"room", *room}, {"createdAt", rfc3339Local((*r)->CreatedAt)}});
}

Response handleCallWait(Request& req) {
  if (req.method != "GET") return methodNotAllowed();
  std::string id = CallQueryValue(req.target, "room");
  if (id.empty()) return Response::Text(400, "Room ID is required");
  auto room = videoCallStorage.getRoom(id);
  if (!room) return Response::Text(404, "Room not found");
  return CallWaitAnswer(std::move(room), kWaitLimit);
}

Response handleCallJoin(Request& req) {
  if (req.method != "POST") return methodNotAllowed();
  auto id = roomOfBody(req.body);
  if (!id) return Response::Text(400, "Invalid request");
  if (id->empty()) return Response::Text(400, "Room ID is required");
  auto room = videoCallStorage.getRoom(*id);
  if (!room) return Response::Text(404, "Room not found");
  room->notifyPeerJoined();
  return jsonAnswer({{"status", "joined"}, {"room", *id}});
}

// Reached for a /ws request that was not upgraded: a plain GET, or one the upgrade declined.
Response handleCallWSHttp(Request& req) {
  // Repeats the tests of acceptsCallSocket one at a time, so a declined request learns its reason:
  // 400 for a missing name, 404 for an unknown room.
  std::string id = CallQueryValue(req.target, "room"), peer = CallQueryValue(req.target, "peer");
  if (id.empty() || peer.empty()) return Response::Text(400, "room and peer are required");
  if (!videoCallStorage.getRoom(id)) return Response::Text(404, "Room not found");
  LOG_ERROR("WS upgrade error: {}", "not a WebSocket upgrade request");
  return Response::Text(400, "Bad Request");
}

Response handleCallEnd(Request& req) {
  if (req.method != "DELETE" && req.method != "POST") return methodNotAllowed();
  std::string id = CallQueryValue(req.target, "room");
  if (id.empty()) return Response::Text(400, "Room ID is required");
  // The room leaves the storage only after its connections are ended and its recording files
  // closed. An unknown room is answered "ended" as well, so ending a call twice does no harm.
  if (auto room = videoCallStorage.getRoom(id)) {
    room->endConnections();
    room->closeAllRecordings();
  }
  videoCallStorage.deleteRoom(id);
  return jsonAnswer({{"status", "ended"}});
}

// Empty when the link cannot be read, which makes serveVideoCallHTML use the built-in page.
std::string exeDir() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.parent_path().string();
}

Response serveVideoCallHTML() {
  Response r;
  r.Set("Content-Type", "text/html; charset=utf-8");
  r.Set("Cache-Control", "no-store");
  std::string dir = exeDir();
  struct stat exeSt{}, pageSt{};
  std::string page = dir + "/videocall.html";
  // A page file beside the program wins only if it is a regular file and strictly newer than the
  // program, by seconds and then by nanoseconds. On equal times, or after the program has been
  // replaced by a newer one, the built-in page is served.
  if (!dir.empty() && ::stat("/proc/self/exe", &exeSt) == 0 && ::stat(page.c_str(), &pageSt) == 0 &&
      S_ISREG(pageSt.st_mode) &&
      (pageSt.st_mtim.tv_sec > exeSt.st_mtim.tv_sec ||
       (pageSt.st_mtim.tv_sec == exeSt.st_mtim.tv_sec && pageSt.st_mtim.tv_nsec > exeSt.st_mtim.tv_nsec))) {
    std::ifstream in(page, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    // A file that could not be opened has failbit set, so neither test holds and the built-in page
    // follows.
    if (in.good() || in.eof()) {
      r.body = ss.str();
      return r;
    }
  }
  r.body = std::string(BuiltinVideoCallPage());
  return r;
}

// One slot for the process: a second InstallCallRoutes replaces the hooks of the first.
CallRouteHooks& hooksSlot() {
  static CallRouteHooks h;
  return h;
}

bool isLocal(const Request& req) {
  auto& h = hooksSlot();
  return h.isLocal ? h.isLocal(req) : isLocalRequest(req);
}

// nullopt means the request is not for the call API, which differs from the 404 for an unknown
// name below "/api/call/". Only the start and the end of the path are compared.
std::optional<Response> handleCallAPI(Request& req) {
  std::string_view path = pathPart(req.target);
  if (path == "/videocall.html") {
    if (!isLocal(req)) return Response::Text(403, "Forbidden");
    return serveVideoCallHTML();
  }
  if (!path.starts_with("/api/call/")) return std::nullopt;
  // A page of another site the user happens to open must neither learn rooms nor end them.
  if (!isLocal(req) || !WebSocketSameOrigin(req)) return Response::Text(403, "Forbidden");
  if (path.ends_with("/create")) return handleCallCreate(req);
  if (path.ends_with("/wait")) return handleCallWait(req);
  if (path.ends_with("/join")) return handleCallJoin(req);
  if (path.ends_with("/ws")) return handleCallWSHttp(req);
  if (path.ends_with("/room")) return handleCallEnd(req);
  return Response::Text(404, "404 page not found");
}

// Runs before the upgrade, so a socket is opened only for a request that names a peer and a room
// existing at that moment.
bool acceptsCallSocket(const Request& req) {
  std::string_view path = pathPart(req.target);
  if (!path.starts_with("/api/call/") || !path.ends_with("/ws")) return false;
  for (auto end : {"/create", "/wait", "/join"}) {
    if (path.ends_with(end)) return false;
  }
  if (!isLocal(req) || !WebSocketSameOrigin(req)) return false;
  std::string id = CallQueryValue(req.target, "room"), peer = CallQueryValue(req.target, "peer");
  return !id.empty() && !peer.empty() && videoCallStorage.getRoom(id);
}

}  // namespace

std::string CallQueryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view rest = target.substr(q + 1);
  // Pairs are split before anything is decoded, so an encoded separator stays in its value:
  // "?room=a%26b" gives "a&b".
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    auto eq = pair.find('=');
    std::string name(pair.substr(0, eq));
    std::string value(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    // "+" has to become a space before the percent decoding, or a "+" sent as "%2B" would be lost:
    // "a+b%2Bc" gives "a b+c".
    for (auto& c : name) c = c == '+' ? ' ' : c;
    for (auto& c : value) c = c == '+' ? ' ' : c;
    auto dn = PercentDecode(name);
    // A name that cannot be decoded is skipped, but a matching name with an undecodable value ends
    // the search with an empty result, just like an absent one.
    if (!dn || *dn != key) continue;
    auto dv = PercentDecode(value);
    return dv ? *dv : std::string();
  }
  return {};
}

void InstallCallRoutes(WebDAVServer& server, CallRouteHooks hooks) {
  // Without a hook of its own, a call's chat lines go into the server's chat like any other.
  if (!hooks.postChat) {
    hooks.postChat = [](const std::string& text, const std::string& sender) {
      broadcastChatMessage(chatStorage.addMessage(text, sender));
    };
  }
  // Must come before the routes are added, since the handlers and the socket route read this slot.
  hooksSlot() = std::move(hooks);
  server.AddApiRoute(handleCallAPI);
  WebSocketRoute ws;
  ws.accepts = acceptsCallSocket;
  // Captures the server by reference, so the server must outlive the route. The root is read at
  // each opening, not once at installation.
  ws.open = [&server](std::shared_ptr<WebSocketConn> conn, const Request& req) {
    videoCallStorage.SetWebDAVRoot(server.Root());
    return OpenCallConnection(std::move(conn), req, hooksSlot().postChat);
  };
  server.AddWebSocketRoute(std::move(ws));
  server.AddAfterStop([] { videoCallStorage.EndAll(); });
  // Cancelling the app closes the connections of each room at once; ending the rooms themselves is
  // left to the after-stop step above.
  if (auto ctx = GetShellHooks().appCtx) {
    ctx->OnCancel([] {
      for (auto& room : videoCallStorage.snapshot()) room->closeConnections();
    });
  }
}

}  // namespace zorv::web
