// The sender's paths: hashing the list, the local relays with their LAN beacons, and the two path
// threads that wait for the receiver on the local and the public relay.
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/error_texts.hpp"
#include "base/log.hpp"
#include "crypt/crypt.hpp"
#include "models/models.hpp"
#include "net/machine_addrs.hpp"
#include "peerdiscovery/peerdiscovery.hpp"
#include "utils/bytes.hpp"
#include "utils/filenames.hpp"
#include "zorv/client.hpp"
#include "zorv/received_paths.hpp"
#include "zorv/sender_paths.hpp"
#include "zorv/session_util.hpp"
#include "zorv/wire.hpp"

#include <nlohmann/json.hpp>

namespace zorv {
namespace {

// How often a line that counts files as they go is drawn again.
constexpr std::chrono::milliseconds kRedraw{100};

bool isSymlinkMode(uint32_t mode) { return (mode & 0x8000000u) != 0; }

bool bytesEqual(const Bytes& a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

struct SimpleMessage {
  Bytes bytes;
  std::string kind;
};

std::string encodeSimple(const Bytes& bytes, const std::string& kind) {
  nlohmann::ordered_json j;
  j["Bytes"] = bytes.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(Base64(bytes));
  j["Kind"] = kind;
  return j.dump();
}

std::optional<SimpleMessage> decodeSimple(const Bytes& payload) {
  if (payload.size() > kMaxAddressExchangeMessage) return std::nullopt;
  auto j = nlohmann::json::parse(payload.begin(), payload.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  SimpleMessage m;
  auto k = j.find("Kind");
  if (k == j.end() || !k->is_string()) return std::nullopt;
  m.kind = k->get<std::string>();
  auto b = j.find("Bytes");
  if (b != j.end() && b->is_string()) {
    auto dec = Unbase64(b->get<std::string>());
    if (!dec) return std::nullopt;
    m.bytes = std::move(*dec);
  }
  return m;
}

}  // namespace

Result<> Client::Send(std::vector<FileInfo> files, std::vector<FileInfo> emptyFolders, int totalFolders) {
  struct Finish {
    Client* c;
    ~Finish() { c->finish(); }
  } finishGuard{this};
  if (options_.DisableLocal && options_.OnlyLocal) {
    return Fail("no way to reach the receiver: local transfers are disabled and only local transfers are allowed");
  }
  // Two entries landing on one path would leave the receiver a file short, both sides reporting success.
  if (auto c = FindPathCollision(files, emptyFolders)) {
    auto source = [](const FileInfo& f) { return utils::Quote(JoinSourcePath(f.FolderSource, f.Name)); };
    std::string other = c->secondIsFolder ? "the empty folder " + utils::Quote(emptyFolders[c->second].FolderRemote)
                                          : source(files[c->second]);
    return Failf("cannot send {} and {} together: both would be received as '{}'", source(files[c->first]), other,
                 c->path);
  }
  emptyFolders_ = std::move(emptyFolders);
  totalNumberFolders_ = totalFolders;
  totalNumberOfContents_ = static_cast<int>(files.size());
  bar_.SetTotal(totalNumberOfContents_);
  TRY(sendCollectFiles(std::move(files)));
  printCode();

  auto results = paths_;  // outlives Send: the paths end only after it returns
  int paths = 0;
  if (!options_.DisableLocal) {
    TRY(setupLocalRelay());
    spawn([this] { broadcastOnLocalNetwork(false); });
    spawn([this] { broadcastOnLocalNetwork(true); });
    spawn([this, results] {
      Result<> r = Fail("local path failed");
      guarded([&] { r = transferOverLocalRelay(); });
      results->Put(SenderPaths::kLocal, std::move(r));
    });
    ++paths;
  }
  if (!options_.OnlyLocal) {
    spawn([this, results] {
      Result<> r = Fail("public path failed");
      guarded([&] { r = transferOverPublicRelay(); });
      results->Put(SenderPaths::kPublic, std::move(r));
    });
    ++paths;
  }

  return results->Outcome(paths);
}

Result<> Client::sendCollectFiles(std::vector<FileInfo> files) {
  {
    std::lock_guard lock(pubMu_);
    files_ = std::move(files);
  }
  if (options_.HashAlgorithm.empty()) {
    std::lock_guard lock(pubMu_);
    options_.HashAlgorithm = "xxhash";
  }
  const size_t n = files_.size();
  // A large file shows its own hashing progress, so it is hashed alone, in turn; small ones go
  // several at a time (each costs more in system calls and waiting than in hashing: a folder of
  // 20,000 small files took half a second on one thread; they wait mostly in the kernel, so up to
  // seven threads still gain).
  auto ownLine = [&](const FileInfo& f) { return f.Size > 10'000'000 && console().ShowsLocalProgress(); };
  std::mutex mu;  // below
  std::optional<std::pair<size_t, Error>> failure;  // the first failing entry in list order
  size_t done = 0;
  int64_t total = 0;
  std::chrono::steady_clock::time_point shown{};
  auto hashOne = [&](size_t i) -> bool {
    FileInfo f;
    {
      std::lock_guard lock(pubMu_);
      f = files_[i];
    }
    std::string path = JoinSourcePath(f.FolderSource, f.Name);
    bar_.NoteName(f.Name);
    if (isSymlinkMode(f.Mode)) {
      char buf[4096];
      ssize_t len = ::readlink(path.c_str(), buf, sizeof buf);
      if (len < 0) {
        LOG_DEBUG("error getting symlink: {}", SysError("readlink", path, errno).text());
      } else {
        f.Symlink.assign(buf, static_cast<size_t>(len));
      }
    }
    auto hash = HashForSession(ctx_, path, options_.HashAlgorithm, ownLine(f));
    if (!hash) {
      std::lock_guard lock(mu);
      if (!failure || failure->first > i) failure.emplace(i, hash.error());
      return false;
    }
    LOG_DEBUG("hashed {} to {} using {}", path, Hex(*hash), options_.HashAlgorithm);
    {
      std::lock_guard lock(pubMu_);
      files_[i].Symlink = f.Symlink;
      files_[i].Hash = std::move(*hash);
    }
    std::lock_guard lock(mu);
    total += f.Size;
    ++done;
    // The count is redrawn at most every 100 ms (and at the end): one line per small file cost
    // more than hashing it.
    if (const auto now = std::chrono::steady_clock::now(); done == n || now - shown >= kRedraw) {
      shown = now;
      console().Status(fmt::format("\r{:33}\rSending {} files ({})", "", done, utils::ByteCountDecimal(total)));
    }
    return true;
  };
  std::vector<size_t> alone;
  std::vector<size_t> together;
  for (size_t i = 0; i < n; ++i) (ownLine(files_[i]) ? alone : together).push_back(i);
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  auto worker = [&] {
    for (size_t k; !stop.load() && (k = next++) < together.size();) {
      if (!hashOne(together[k])) stop = true;
    }
  };
  const size_t helpers =
      together.size() < 64 ? 0 : std::min<size_t>(7, std::max(1u, std::thread::hardware_concurrency()) - 1);
  std::vector<std::thread> threads;
  for (size_t t = 0; t < helpers; ++t) {
    try {
      threads.emplace_back(worker);
    } catch (const std::system_error&) {
      break;  // fewer helpers: this thread does the rest
    }
  }
  worker();
  for (auto& t : threads) t.join();
  for (size_t i : alone) {
    if (stop.load() || !hashOne(i)) break;
  }
  if (failure) return std::unexpected(failure->second);
  std::string name = fmt::format("{} files", n);
  if (n == 1) {
    name = fmt::format("'{}'", files_[0].Name);
    if (name.starts_with("'zorv-stdin-")) name = options_.SendingText ? "'text'" : "'stdin'";
  }
  if (totalNumberFolders_ < 1) {
    console().Status(fmt::format("\r{:33}\rSending {} ({})\n", "", name, utils::ByteCountDecimal(total)));
  } else {
    console().Status(fmt::format("\r{:33}\rSending {} and {} folders ({})\n", "", name, totalNumberFolders_,
                       utils::ByteCountDecimal(total)));
  }
  return Ok();
}

void Client::printCode() {
  std::string flags;
  if (options_.RelayAddress != models::DefaultRelayAddress() && !options_.OnlyLocal) {
    // With only an IPv6 relay chosen the IPv4 one is empty: the receiver must be given the IPv6 one.
    if (!options_.RelayAddress.empty()) {
      flags += "--relay " + options_.RelayAddress + " ";
    } else if (!options_.RelayAddress6.empty()) {
      flags += "--relay6 " + options_.RelayAddress6 + " ";
    }
  }
  if (options_.RelayPassword != models::DefaultRelayPassword) flags += "--pass " + options_.RelayPassword + " ";
  const std::string& code = options_.SharedSecret;
  console().Status(fmt::format(
      "Code is: {0}\n\nOn the other computer run:\n(For Windows)\n    zorv {1}{0}\n(For Linux/macOS)\n    "
      "ZORV_SECRET={2} zorv {1}\n",
      code, flags, utils::Quote(code)));
  if (!options_.DisableClipboard) {
    std::string text = code;
    if (options_.ExtendedClipboard) {
      std::string trimmed = flags;
      while (!trimmed.empty() && trimmed.back() == ' ') trimmed.pop_back();
      text = fmt::format("ZORV_SECRET={} zorv {}", utils::Quote(code), trimmed);
    }
    if (CopyToClipboard(text) && !options_.Quiet) {
      console().Status(options_.ExtendedClipboard ? "Command copied to clipboard!\n" : "Code copied to clipboard!\n");
    }
  }
  if (options_.ShowQrCode) console().Output(QrCodeText(code));
  if (options_.Ask) console().Status(fmt::format("\rYour machine ID is '{}'\n", MachineID()));
}

Result<> Client::setupLocalRelay() {
  int start = 0;
  if (!options_.RelayPorts.empty()) {
    try {
      start = std::stoi(options_.RelayPorts[0]);
    } catch (...) {
      start = 0;
    }
  }
  const int want = static_cast<int>(std::max<size_t>(options_.RelayPorts.size(), 1));
  // A port that answers on loopback is taken; one bound on another address only (a relay
  // listening on the LAN address) would still stop our listener on every interface.
  std::vector<int> ports;
  for (int from = start; static_cast<int>(ports.size()) < want && from - start < 200;) {
    auto found = net::FindOpenPorts("127.0.0.1", from, want - static_cast<int>(ports.size()));
    if (found.empty()) break;
    for (int p : found) {
      if (CanListenEverywhere(p)) ports.push_back(p);
    }
    from = found.back() + 1;
  }
  if (static_cast<int>(ports.size()) < want) return Fail("not enough open ports to run local relay");
  std::vector<std::string> portText;
  for (int p : ports) portText.push_back(std::to_string(p));
  {
    std::lock_guard lock(pubMu_);
    options_.RelayPorts = portText;
  }
  // RelayPorts becomes the data ports of whichever relay the session runs on; the beacon, the
  // address exchange and the local path keep naming our own main port.
  localRelayPort_ = portText[0];
  std::string banner;
  for (size_t i = 1; i < portText.size(); ++i) banner += (i > 1 ? "," : "") + portText[i];
  const std::string level = options_.Debug ? "debug" : "warn";
  // The beacon and the address exchange offer these ports at once, and a receiver dials them
  // once: each must be listening (or have failed) before they are offered.
  struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    size_t left;
  };
  auto pending = std::make_shared<Pending>();
  pending->left = portText.size();
  for (const auto& port : portText) {
    // Every interface, both families: receivers on the LAN dial these relays directly.
    spawn([this, level, port, banner, pending] {
      auto told = std::make_shared<std::atomic<bool>>(false);
      auto tell = [pending, told] {
        if (told->exchange(true)) return;
        {
          std::lock_guard lk(pending->mu);
          --pending->left;
        }
        pending->cv.notify_all();
      };
      auto r = RunRelay(ctx_, level, "", port, options_.RelayPassword, banner, tell);
      tell();
      if (!r) LOG_DEBUG("local relay on port {} ended: {}", port, r.error());
    });
  }
  std::unique_lock lk(pending->mu);
  pending->cv.wait_for(lk, std::chrono::seconds(10), [&] { return pending->left == 0 || ctx_->Done(); });
  return Ok();
}

void Client::broadcastOnLocalNetwork(bool ipv6) {
  peerdiscovery::Settings s;
  s.Limit = -1;
  s.Payload = "zorv" + localRelayPort_;
  s.Delay = std::chrono::milliseconds(20);
  s.TimeLimit = options_.OnlyLocal ? std::chrono::nanoseconds(-std::chrono::seconds(1))
                                   : std::chrono::nanoseconds(std::chrono::seconds(30));
  s.StopChan = stopCtx_;
  s.IPVersion = ipv6 ? peerdiscovery::IPv6 : peerdiscovery::IPv4;
  if (!ipv6) s.MulticastAddress = options_.MulticastAddress;
  auto found = peerdiscovery::Discover(s);
  if (!found) {
    LOG_DEBUG("discovery error: {}", found.error());
    return;
  }
  std::string list;
  for (const auto& d : *found) list += d.String() + "; ";
  LOG_DEBUG("discoveries: [{}]", list);
}

Result<> Client::transferOverLocalRelay() {
  if (ctx_->WaitFor(std::chrono::milliseconds(500))) return ctxErr();
  LOG_DEBUG("establishing connection");
  const std::string& port = localRelayPort_;
  std::string address = "127.0.0.1:" + port;
  RelayLink partial;
  auto link = DialRelay(address, options_.RelayPassword, options_.RoomName, std::chrono::seconds(30), &partial);
  if (!link) {
    if (partial.comm) CloseComm(*partial.comm);
    return FailWrap(link.error(), "could not connect to 127.0.0.1:{}", port);
  }
  return relayPathLoop(link->comm, link->banner, link->externalIP, true);
}

Result<> Client::transferOverPublicRelay() {
  std::vector<RelayCandidate> tries;
  if (!options_.RelayAddress6.empty()) tries.push_back({options_.RelayAddress6, std::chrono::milliseconds(100)});
  if (!options_.RelayAddress.empty()) tries.push_back({options_.RelayAddress, std::chrono::seconds(5)});
  auto dialed = DialFirstRelay(tries, options_.RelayPassword, options_.RoomName, Error("could not connect"));
  if (!dialed) return FailWrap(dialed.error(), "could not connect to {}", RelayAddress());
  {
    std::lock_guard lock(pubMu_);
    options_.RelayAddress = dialed->address;
  }
  // A relay that offers more data ports than a session can use fails every transfer: say so now,
  // not only when a receiver arrives (one that came first and left leaves this side waiting in a
  // fresh room).
  if (auto ports = SplitString(dialed->link.banner, ','); ports.size() > kMaxDataConnections) {
    CloseComm(*dialed->link.comm);
    return Failf("relay offers {} data ports, more than the {} a session can use", ports.size(),
                 kMaxDataConnections);
  }
  return relayPathLoop(dialed->link.comm, dialed->link.banner, dialed->link.externalIP, false);
}

Result<> Client::relayPathLoop(ConnPtr c, const std::string& banner, const std::string& externalIP, bool local) {
  LOG_DEBUG("banner: {}", banner);
  // The path's connection must wake with the transfer's end like every other.
  uint64_t cb = ctx_->OnCancel([c] { CloseComm(*c); });
  struct Unregister {
    Ctx ctx;
    uint64_t id;
    ~Unregister() { ctx->RemoveCallback(id); }
  } unregister{ctx_, cb};
  auto pake = TRY(LanPake::Make(PakePassword(options_.SharedSecret), 1, options_.Curve.empty() ? "p256" : options_.Curve));
  Bytes exchangeKey;
  for (;;) {
    TRY(ctxErr());
    auto frame = ReadFrame(*c);
    Bytes payload;
    std::optional<Error> readErr;
    if (!frame) {
      LOG_TRACE("[{}] had error: {}", local ? "local" : "public", frame.error());
      readErr = frame.error();
      // A dead connection stays dead: give up instead of spinning on it.
      if (ctx_->Done()) return ctxErr();
      if (local) return std::unexpected(*readErr);
      // Without the cause's own text: a receiver that moved to our own relay ends this path with
      // an EOF, which must not pass for the session's end.
      LOG_DEBUG("public relay connection lost: {}", *readErr);
      return Fail("the relay connection was lost while waiting for the receiver; check that the relay is running "
                  "and try again");
    }
    payload = std::move(*frame);
    auto simple = decodeSimple(payload);
    if (!exchangeKey.empty()) {
      auto plain = crypt::Decrypt(payload, exchangeKey);
      if (plain) {
        payload = std::move(*plain);
      } else if (plain.error().contains(kAuthFailed)) {
        return std::unexpected(plain.error());
      }
    }
    if (bytesEqual(payload, kIPRequest)) {
      LOG_TRACE("got ipRequest");
      nlohmann::json list = nullptr;
      if (!options_.DisableLocal) {
        list = nlohmann::json::array({localRelayPort_});
        auto ips = net::GetLocalIPs();
        if (!ips) {
          LOG_TRACE("error getting local ips: {}", ips.error());
        } else {
          for (const auto& ip : *ips) list.push_back(ip);
        }
      }
      std::string text = list.dump();
      auto enc = crypt::Encrypt(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()), exchangeKey);
      if (!enc) {
        LOG_TRACE("error encrypting ips: {}", enc.error());
        continue;
      }
      if (auto r = WriteFrame(*c, *enc); !r) LOG_ERROR("error sending: {}", r.error());
      continue;
    }
    if (simple && simple->kind == "pake1") {
      LOG_TRACE("got pake1");
      auto up = pake->Update(simple->bytes);
      if (!up) continue;
      auto key = pake->SessionKey();
      if (!key) continue;
      exchangeKey = *key;
      std::string reply = encodeSimple(pake->Message(), "pake2");
      if (auto r = WriteFrame(*c, std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size())); !r) {
        LOG_ERROR("dataMessage error sending: {}", r.error());
      }
      continue;
    }
    if (bytesEqual(payload, kHandshakeRequest)) {
      LOG_TRACE("got handshake");
      // One session per Client: a second receiver with the same code (one on the public relay,
      // one on ours) must not start another over the first one's key exchange and key.
      if (!paths_->Claim(local ? SenderPaths::kLocal : SenderPaths::kPublic)) {
        LOG_DEBUG("[{}] refusing a second receiver: the session runs on the other path", local ? "local" : "public");
        CloseComm(*c);
        return Fail("refused a second receiver: the transfer already runs with another one");
      }
      auto ports = SplitString(banner, ',');
      if (ports.size() > kMaxDataConnections) {
        return Failf("relay offers {} data ports, more than the {} a session can use", ports.size(),
                     kMaxDataConnections);
      }
      if (options_.NoMultiplexing) {
        LOG_DEBUG("no multiplexing");
        ports.resize(1);
      }
      {
        std::lock_guard lock(pubMu_);
        options_.RelayPorts = ports;
        if (local) options_.RelayAddress = "127.0.0.1";
      }
      setConn(0, c);
      externalIP_ = externalIP;
      LOG_DEBUG("exchanged header message");
      return transfer();
    }
    if (payload.size() == 1 && payload[0] == 0x01) {
      LOG_TRACE("got ping");
      continue;
    }
    LOG_TRACE("[{}] got weird bytes: {}", local ? "local" : "public", payload.size());
    if (local) return Fail("gracefully refusing using the local relay");
    return Fail("gracefully refusing using the public relay");
  }
}

}  // namespace zorv
