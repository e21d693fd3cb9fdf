// The relay's side of the relay handshake, against a real relay on loopback. Each input is one
// client connection that speaks the handshake honestly where the first byte says so and sends the
// input's own bytes everywhere else:
//   bit 0  hello: the bytes of piece 0 instead of a key-exchange message (e.g. "ping")
//   bit 1  password: piece 2 sent as it is instead of sealed with the agreed key
//   bit 2  room: piece 3 sent as it is instead of sealed
// The rest of the input is split into pieces at each "\xff\x00": hello, salt, password, room, then
// frames sent after the room. Each reply of the relay to an honest step must be one the protocol
// allows. The relay is one process-wide instance, so rooms left by one input may meet the next.
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "comm/comm.hpp"
#include "crypt/crypt.hpp"
#include "fuzz_common.hpp"
#include "models/models.hpp"
#include "pake/constants.hpp"
#include "pake/pake.hpp"
#include "tcp/handshake_key.hpp"
#include "tcp/server.hpp"

using namespace zorv;
using Bytes = std::vector<uint8_t>;

namespace {

constexpr std::string_view kPassword = "fuzzpass";
std::string address;

std::span<const uint8_t> bytesOf(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }

std::vector<Bytes> split(std::span<const uint8_t> in) {
  std::vector<Bytes> out(1);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == 0xff && i + 1 < in.size() && in[i + 1] == 0x00) {
      out.emplace_back();
      ++i;
    } else {
      out.back().push_back(in[i]);
    }
  }
  out.resize(std::max<size_t>(out.size(), 4));
  return out;
}

void run(uint8_t flags, const std::vector<Bytes>& piece) {
  auto c = comm::NewConnection(address, std::chrono::seconds(5));
  FUZZ_CHECK(c.has_value());
  comm::Comm& comm = **c;
  // Only a safety net: the relay ends every handshake on its own well before this.
  comm.Connection()->SetReadDeadline(net::Clock::now() + std::chrono::seconds(8));

  const bool honest = !(flags & 1);
  auto p = pake::Init(bytesOf(tcp::RelayHandshakeKey()), 0, pake::kRelayCurve);
  FUZZ_CHECK(p.has_value());
  if (!comm.Send(honest ? p->Bytes() : piece[0])) return;
  auto reply = comm.Receive();
  if (!reply) return;
  if (!honest) {
    // Whatever the relay made of it, nothing the client sends next can be sealed right.
    for (size_t i = 1; i < piece.size(); ++i) {
      if (!comm.Send(piece[i])) break;
    }
    (void)comm.Receive();
    return;
  }
  FUZZ_CHECK(p->Update(*reply).has_value());
  auto agreed = p->SessionKey();
  FUZZ_CHECK(agreed.has_value());
  auto derived = crypt::New(*agreed, std::span<const uint8_t>(piece[1]));
  FUZZ_CHECK(derived.has_value());
  const Bytes& key = derived->key;
  if (!comm.Send(piece[1])) return;

  const bool sealPassword = !(flags & 2);
  if (!comm.Send(sealPassword ? *crypt::Encrypt(piece[2], key) : piece[2])) return;
  reply = comm.Receive();
  if (!reply) return;
  auto greeting = crypt::Decrypt(*reply, key);
  FUZZ_CHECK(greeting.has_value());
  const std::string g = textOf(*greeting);
  if (g == "bad password") return;
  FUZZ_CHECK(g.starts_with("ok|||127.0.0.1:"));

  const bool sealRoom = !(flags & 4);
  if (!comm.Send(sealRoom ? *crypt::Encrypt(piece[3], key) : piece[3])) return;
  reply = comm.Receive();
  if (!reply) return;
  auto answer = crypt::Decrypt(*reply, key);
  FUZZ_CHECK(answer.has_value());
  const std::string a = textOf(*answer);
  FUZZ_CHECK(a == "ok" || a == "room full" || a == "bad password");
  for (size_t i = 4; i < piece.size(); ++i) {
    if (!comm.Send(piece[i])) break;
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz::QuietLogs();
  std::mutex mu;
  std::condition_variable cv;
  tcp::Timings t;
  t.handshake = std::chrono::seconds(3);
  t.unauthorizedWait = std::chrono::milliseconds(50);
  t.keepAlive = std::chrono::milliseconds(5);
  t.keepAliveWrite = std::chrono::milliseconds(500);
  t.selfCheck = std::chrono::seconds(2);
  std::thread([&, t] {
    auto r = tcp::RunWithOptionsAsync("127.0.0.1", "0", std::string(kPassword),
                                      {tcp::WithLogLevel("debug"), tcp::WithTimings(t),
                                       tcp::WithListening([&](const std::string& a) {
                                         std::lock_guard lock(mu);
                                         address = a;
                                         cv.notify_all();
                                       })});
    fuzz::Broken(("the relay stopped: " + (r ? std::string("no error") : r.error().text())).c_str(), __FILE__,
                 __LINE__);
  }).detach();
  std::unique_lock lock(mu);
  cv.wait(lock, [] { return !address.empty(); });
  // The relay set its own level; lines are still formatted, never shown.
  fuzz::QuietLogs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  run(data[0], split(fuzz::Bytes(data + 1, size - 1)));
  return 0;
}
