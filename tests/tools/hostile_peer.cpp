// A deliberately faulty peer for the end-to-end fault tests. It speaks the session protocol with the
// engine's own pieces (relay client, framed connection, messages, key exchange, cipher, file-list
// JSON) and breaks it in exactly one way per case: as a sender it announces names that must not be
// written, sends a chunk outside the file or points the receiver at a relay with too many data
// ports, or announces a hash that no content has; as a receiver it asks for a file or chunks that are not in the list. It then waits for the
// real peer's verdict and prints it. The case "leave" only joins the room and leaves it again.
//
// Exit status: 0 when the peer refused ("error" message, printed as "peer error: <text>"),
// 2 when the peer went along with the fault, 3 when the connection ended without a word, 1 on any
// failure of this tool itself.
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include "base/context.hpp"
#include "base/log.hpp"
#include "comm/comm.hpp"
#include "compress/compress.hpp"
#include "crypt/crypt.hpp"
#include "crypt/random.hpp"
#include "message/message.hpp"
#include "net/net.hpp"
#include "tcp/client.hpp"
#include "tcp/server.hpp"
#include "utils/hash.hpp"
#include "zorv/file_info.hpp"
#include "zorv/session_util.hpp"
#include "zorv/wire.hpp"

using namespace zorv;

namespace {

constexpr auto kWait = std::chrono::seconds(90);  // a guard against a hang, not a measurement

struct Args {
  std::string relay, code, pass = "mirt907", kase, outside;
  int widePort = 0;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stdout, "hostile peer: %s\n", what.c_str());
  std::fflush(stdout);
  std::exit(1);
}

template <typename T>
T must(Result<T> r, const char* step) {
  if (!r) die(fmt::format("{}: {}", step, r.error().text()));
  return std::move(*r);
}
void must(Result<> r, const char* step) {
  if (!r) die(fmt::format("{}: {}", step, r.error().text()));
}

std::span<const uint8_t> bytesOf(const std::string& s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

// Why the last read of nextFrame found no frame (an end, a reset, the guard's timeout).
std::string lastEnd;

// The next frame that is not a relay keep-alive, or nothing when the connection ended.
std::optional<Bytes> nextFrame(comm::Comm& c) {
  for (;;) {
    auto f = ReadFrameWithin(c, kWait);
    if (!f) {
      lastEnd = f.error().text();
      return std::nullopt;
    }
    if (f->size() == 1 && (*f)[0] == 0x01) continue;
    return std::move(*f);
  }
}

struct Session {
  comm::CommPtr control;
  std::vector<comm::CommPtr> data;
  std::string banner, externalIP, room, relayHost;
  Bytes key;

  void send(const message::Message& m) { must(message::Send(*control, key.empty() ? message::Key() : key, m), "send"); }

  // The next control message; nothing when the connection ended.
  std::optional<message::Message> next() {
    auto f = nextFrame(*control);
    if (!f) return std::nullopt;
    return must(message::Decode(key.empty() ? message::Key() : key, *f), "decode");
  }

  message::Message expect(const std::string& type) {
    auto m = next();
    if (!m) die("connection ended while waiting for " + type);
    if (m->Type == "error") verdict(*m);
    if (m->Type != type) die(fmt::format("expected {}, got {}", type, m->Type));
    return *m;
  }

  void dialData(const std::string& password) {
    for (size_t i = 0; i < SplitString(banner, ',').size(); ++i) {
      auto port = SplitString(banner, ',')[i];
      auto c = tcp::ConnectToTCPServer(net::JoinHostPort(relayHost, port), password, fmt::format("{}-{}", room, i));
      must(c.error, "data connection");
      data.push_back(c.comm);
    }
  }

  [[noreturn]] static void verdict(const message::Message& m) {
    std::fprintf(stdout, "peer error: %s\n", m.Message.c_str());
    std::fflush(stdout);
    std::exit(0);
  }

  // Reads until the peer says "error" (exit 0), goes along (exit 2) or disappears (exit 3).
  [[noreturn]] void awaitVerdict() {
    for (;;) {
      auto m = next();
      if (!m) {
        std::fprintf(stdout, "connection ended without a word (%s)\n", lastEnd.c_str());
        std::exit(3);
      }
      if (m->Type == "error") verdict(*m);
      if (m->Type == "recipientready" || m->Type == "finished" || m->Type == "close-sender") {
        std::fprintf(stdout, "peer went along: %s\n", m->Type.c_str());
        std::exit(2);
      }
    }
  }
};

// The "wrong-hash" file: its announced hash fits no content, so no copy of it ever checks out.
constexpr int64_t kWrongHashSize = 100'000;
constexpr int64_t kChunk = 32768;

// Serves every request for the "wrong-hash" file with bytes 'A', printing "request N: K chunks"
// for each; a sound receiver gives up after it has fetched the file whole once.
[[noreturn]] void serveRequests(Session& s) {
  for (int n = 1;; ++n) {
    auto m = s.next();
    while (m && m->Type != "recipientready") {
      if (m->Type == "error") Session::verdict(*m);
      if (m->Type == "finished") {
        std::fprintf(stdout, "peer went along: finished\n");
        std::exit(2);
      }
      m = s.next();
    }
    if (!m) {
      std::fprintf(stdout, "connection ended without a word\n");
      std::exit(3);
    }
    auto req = nlohmann::json::parse(m->Bytes.begin(), m->Bytes.end());
    std::vector<int64_t> ranges;
    if (req["CurrentFileChunkRanges"].is_array()) ranges = req["CurrentFileChunkRanges"].get<std::vector<int64_t>>();
    std::vector<int64_t> offsets;
    if (ranges.empty()) {
      for (int64_t o = 0; o < kWrongHashSize; o += kChunk) offsets.push_back(o);
    }
    for (size_t i = 1; i + 1 < ranges.size(); i += 2) {
      for (int64_t k = 0; k < ranges[i + 1]; ++k) offsets.push_back(ranges[i] + k * ranges[0]);
    }
    std::fprintf(stdout, "request %d: %zu chunks\n", n, offsets.size());
    std::fflush(stdout);
    for (size_t k = 0; k < offsets.size(); ++k) {
      Bytes payload(8 + static_cast<size_t>(std::min(kChunk, kWrongHashSize - offsets[k])), 'A');
      for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(static_cast<uint64_t>(offsets[k]) >> (8 * i));
      auto sealed = must(crypt::Encrypt(compress::Compress(payload), s.key), "seal chunk");
      must(s.data.at(k % s.data.size())->Send(sealed), "send chunk");
    }
    s.expect("close-sender");
    message::Message closed;
    closed.Type = "close-recipient";
    s.send(closed);
  }
}

// "gives-up": files of this many 'B' bytes; the first one is sent, then the sender gives up while
// the receiver asks for the second.
constexpr int64_t kGiveUpSize = 1000;

Bytes giveUpHash() {
  auto digest = utils::NewFileDigest("xxhash");
  const Bytes content(kGiveUpSize, 'B');
  digest->Update(content.data(), content.size());
  return digest->Final();
}

[[noreturn]] void giveUpAfterFirst(Session& s) {
  auto first = s.expect("recipientready");
  auto req = nlohmann::json::parse(first.Bytes.begin(), first.Bytes.end());
  if (req.value("FilesToTransferCurrentNum", -1) != 0) die("the first request is not for the first file");
  Bytes payload(8 + kGiveUpSize, 'B');
  for (int i = 0; i < 8; ++i) payload[i] = 0;
  must(s.data.at(0)->Send(must(crypt::Encrypt(compress::Compress(payload), s.key), "seal chunk")), "send chunk");
  s.expect("close-sender");
  auto second = s.expect("recipientready");
  req = nlohmann::json::parse(second.Bytes.begin(), second.Bytes.end());
  std::fprintf(stdout, "second request for file %d\n", req.value("FilesToTransferCurrentNum", -1));
  message::Message refuse;
  refuse.Type = "error";
  refuse.Message = "refusing files";
  s.send(refuse);
  std::fflush(stdout);
  // The receiver ends on that word; then so do we.
  while (s.next()) {
  }
  std::exit(0);
}

FileInfo file(std::string name, std::string folder, int64_t size) {
  FileInfo f;
  f.Name = std::move(name);
  f.FolderRemote = std::move(folder);
  f.FolderSource = "/nonexistent";
  f.Size = size;
  f.Mode = 0644;
  f.Hash = Bytes(8, 0x5a);
  return f;
}

// The file lists of the sending cases; "chunk" is a sound list whose data then goes wrong.
std::vector<FileInfo> listFor(const Args& a) {
  if (a.kase == "dotdot-name") return {file("../escaped.txt", "./", 10)};
  if (a.kase == "dotdot-folder") return {file("escaped.txt", "../", 10)};
  if (a.kase == "absolute") return {file("escaped.txt", a.outside + "/", 10)};
  if (a.kase == "ssh") return {file("authorized_keys", ".ssh/", 10)};
  if (a.kase == "marked") return {file("zorv-marked-files.txt", "./", 10)};
  if (a.kase == "windows") return {file("AUX.txt", "./", 10)};
  if (a.kase == "link-escape") {
    FileInfo link = file("out", "./", 0);
    link.Symlink = a.outside;
    link.Mode = mode::kSymlink | 0777;
    return {link, file("escaped.txt", "out/", 10)};
  }
  // Names that differ only by a control character, which the receiver drops.
  if (a.kase == "collide") return {file("x.txt", "./", 10), file("x\x01.txt", "./", 10)};
  if (a.kase == "chunk" || a.kase == "ports") return {file("small.bin", "./", 1000)};
  if (a.kase == "gives-up") {
    std::vector<FileInfo> list;
    for (const char* name : {"one.bin", "two.bin", "three.bin"}) {
      FileInfo f = file(name, "./", kGiveUpSize);
      f.Hash = giveUpHash();
      list.push_back(f);
    }
    return list;
  }
  if (a.kase == "wrong-hash") return {file("w.bin", "./", kWrongHashSize)};
  die("unknown case " + a.kase);
}

// The sender's side of the relay room up to "handshake": the LAN-address exchange when the
// receiver asks for it, answered with no addresses, or for "ports" with a relay of our own.
// False when the receiver left the room instead.
bool senderWaitForHandshake(Session& s, const Args& a) {
  std::unique_ptr<LanPake> lan;
  Bytes lanKey;
  for (;;) {
    auto f = nextFrame(*s.control);
    if (!f) return false;
    std::string text(f->begin(), f->end());
    if (text == "handshake") return true;
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_object() && j.value("Kind", "") == "pake1") {
      lan = must(LanPake::Make(PakePassword(a.code), 1, "p256"), "lan pake");
      auto peer = Unbase64(j.value("Bytes", ""));
      if (!peer) die("bad pake1");
      must(lan->Update(*peer), "lan pake update");
      lanKey = must(lan->SessionKey(), "lan key");
      nlohmann::ordered_json reply;
      reply["Bytes"] = Base64(lan->Message());
      reply["Kind"] = "pake2";
      must(s.control->Send(reply.dump()), "pake2");
      continue;
    }
    if (!lanKey.empty()) {
      auto plain = crypt::Decrypt(*f, lanKey);
      if (plain && std::string(plain->begin(), plain->end()) == "ips?") {
        nlohmann::json list = nullptr;
        if (a.kase == "ports") list = {std::to_string(a.widePort), "127.0.0.1"};
        must(s.control->Send(must(crypt::Encrypt(bytesOf(list.dump()), lanKey), "encrypt ips")), "ips");
        continue;
      }
    }
    die("unexpected frame before the handshake");
  }
}

// "huge-frame": answers the receiver's key-exchange message with a frame that announces 64 MiB,
// before any key exists. The receiver must close on it instead of taking the bytes.
[[noreturn]] void sendHugeFrame(Session& s) {
  (void)s.expect("pake");
  constexpr uint32_t kLen = comm::kMaxPayload;
  uint8_t header[8] = {'z', 'o', 'r', 'v'};
  for (int i = 0; i < 4; ++i) header[4 + i] = static_cast<uint8_t>(kLen >> (8 * i));
  const auto& raw = s.control->Connection();
  bool sent = static_cast<bool>(raw->WriteAll(std::span<const uint8_t>(header, sizeof header)));
  Bytes piece(1 << 20, 0x5a);
  for (uint32_t done = 0; sent && done < kLen; done += static_cast<uint32_t>(piece.size())) {
    sent = static_cast<bool>(raw->WriteAll(piece));
  }
  std::fprintf(stdout, sent ? "peer went along: it took the whole frame\n" : "peer refused the frame\n");
  std::fflush(stdout);
  std::_Exit(sent ? 2 : 0);
}

[[noreturn]] void runSender(Session& s, const Args& a) {
  // For "ports": our own relay, whose greeting lists more data ports than a session can hold.
  Ctx relayCtx = Context::WithCancel(Context::Background());
  std::jthread wideRelay;
  if (a.kase == "ports") {
    std::string banner;
    for (int i = 1; i <= 16; ++i) banner += (i > 1 ? "," : "") + std::to_string(a.widePort + i);
    wideRelay = std::jthread([&, banner] {
      auto r = tcp::RunCtx(relayCtx, "error", "127.0.0.1", std::to_string(a.widePort), a.pass, banner);
      if (!r && !relayCtx->Done()) die("own relay: " + r.error().text());
    });
  }
  bool handshake = senderWaitForHandshake(s, a);
  if (a.kase == "ports") {
    // The receiver should have moved to our relay (leaving this room) and given up there.
    relayCtx->Cancel();
    // Its threads must be done before the exit: a thread cut off mid-handshake leaves memory
    // behind that the leak check reports.
    wideRelay.join();
    std::fprintf(stdout, handshake ? "receiver stayed on the public relay\n" : "receiver left the room\n");
    std::fflush(stdout);
    std::exit(handshake ? 2 : 0);
  }
  if (!handshake) die("connection ended before the receiver's handshake");
  if (a.kase == "huge-frame") sendHugeFrame(s);

  auto pake = s.expect("pake");
  std::string curve(pake.Bytes2.begin(), pake.Bytes2.end());
  auto party = must(LanPake::Make(PakePassword(a.code), 1, curve), "pake");
  must(party->Update(pake.Bytes), "pake update");
  Bytes salt(8);
  crypt::FillRandom(salt, "random salt");
  message::Message reply;
  reply.Type = "pake";
  reply.Bytes = party->Message();
  reply.Bytes2 = salt;
  s.send(reply);
  s.key = must(crypt::New(must(party->SessionKey(), "pake key"), std::span<const uint8_t>(salt)), "key").key;
  s.dialData(a.pass);
  s.expect("externalip");
  message::Message ext;
  ext.Type = "externalip";
  ext.Message = s.externalIP;
  s.send(ext);

  nlohmann::ordered_json info;
  info["FilesToTransfer"] = nlohmann::ordered_json::array();
  for (const auto& f : listFor(a)) info["FilesToTransfer"].push_back(ToJson(f));
  info["EmptyFoldersToTransfer"] = nullptr;
  info["TotalNumberFolders"] = 0;
  info["MachineID"] = "";
  info["Ask"] = false;
  info["SendingText"] = false;
  info["NoCompress"] = false;
  info["HashAlgorithm"] = "xxhash";
  std::string text = info.dump();
  message::Message fi;
  fi.Type = "fileinfo";
  fi.Bytes.assign(text.begin(), text.end());
  s.send(fi);

  if (a.kase == "chunk") {
    s.expect("recipientready");
    // The file has 1000 bytes; this chunk starts past its end.
    Bytes payload(8 + 100, 0x41);
    uint64_t offset = 32768;
    for (int i = 0; i < 8; ++i) payload[i] = static_cast<uint8_t>(offset >> (8 * i));
    auto sealed = must(crypt::Encrypt(compress::Compress(payload), s.key), "seal chunk");
    must(s.data.at(0)->Send(sealed), "send chunk");
  }
  if (a.kase == "wrong-hash") serveRequests(s);
  if (a.kase == "gives-up") giveUpAfterFirst(s);
  s.awaitVerdict();
}

[[noreturn]] void runReceiver(Session& s, const Args& a) {
  must(s.control->Send(std::string_view("handshake")), "handshake");
  auto party = must(LanPake::Make(PakePassword(a.code), 0, "p256"), "pake");
  message::Message hello;
  hello.Type = "pake";
  hello.Bytes = party->Message();
  hello.Bytes2 = Bytes{'p', '2', '5', '6'};
  s.send(hello);
  auto answer = s.expect("pake");
  must(party->Update(answer.Bytes), "pake update");
  s.key = must(crypt::New(must(party->SessionKey(), "pake key"), std::span<const uint8_t>(answer.Bytes2)), "key").key;
  s.dialData(a.pass);
  message::Message ext;
  ext.Type = "externalip";
  ext.Message = s.externalIP;
  ext.Bytes = answer.Bytes;
  s.send(ext);
  s.expect("externalip");
  s.expect("fileinfo");

  nlohmann::ordered_json req;
  if (a.kase == "index") {
    req["CurrentFileChunkRanges"] = nullptr;
    req["FilesToTransferCurrentNum"] = 7;
  } else if (a.kase == "ranges") {
    req["CurrentFileChunkRanges"] = {32768, int64_t{1} << 40, 1};
    req["FilesToTransferCurrentNum"] = 0;
  } else {
    die("unknown case " + a.kase);
  }
  req["MachineID"] = "";
  std::string text = req.dump();
  message::Message rr;
  rr.Type = "recipientready";
  rr.Bytes.assign(text.begin(), text.end());
  s.send(rr);
  // A sender that goes along starts sending chunks; one arriving on a data connection says so.
  // Detached: the verdict ends the process with std::exit, which joins nothing.
  std::thread([&] {
    if (!s.data.empty() && nextFrame(*s.data[0])) {
      std::fprintf(stdout, "peer went along: it sent a chunk\n");
      std::fflush(stdout);
      std::_Exit(2);
    }
  }).detach();
  s.awaitVerdict();
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"hostile peer for fault tests"};
  Args a;
  app.add_option("--relay", a.relay)->required();
  app.add_option("--code", a.code)->required();
  app.add_option("--pass", a.pass);
  app.add_option("--case", a.kase)->required();
  app.add_option("--outside", a.outside, "a folder outside the receiver's, for the escaping cases");
  app.add_option("--wide-port", a.widePort, "port of our own relay for the \"ports\" case");
  CLI11_PARSE(app, argc, argv);
  log::SetLevel("error");

  Session s;
  s.room = RoomNameFor(a.code);
  auto hostPort = net::SplitHostPort(a.relay);
  if (!hostPort) die("bad relay address");
  s.relayHost = hostPort->first;
  auto c = tcp::ConnectToTCPServer(a.relay, a.pass, s.room);
  must(c.error, "relay");
  s.control = c.comm;
  s.banner = c.banner;
  s.externalIP = c.clientAddress;
  std::fprintf(stdout, "joined the room\n");
  std::fflush(stdout);
  if (a.kase == "leave") {
    // Leaves as a client does that is going away, its end of stream sent, but goes on taking
    // what the relay writes: its keep-alives never fail, so only the end of stream tells.
    must(s.control->Connection()->CloseWrite(), "close");
    std::fprintf(stdout, "left the room\n");
    std::fflush(stdout);
    nextFrame(*s.control);
    std::exit(0);
  }
  if (a.kase == "index" || a.kase == "ranges") runReceiver(s, a);
  runSender(s, a);
}
