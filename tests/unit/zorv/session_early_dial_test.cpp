// The data connections are dialed while the key exchange runs: when the exchange then fails, every
// one of them is closed again and its relay room goes away.
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "../tcp/relay_fixture.hpp"
#include "comm/comm.hpp"
#include "zorv/client.hpp"
#include "zorv/file_info.hpp"
#include "zorv/wire.hpp"

namespace zorv {
namespace {

using tcp::testing::LogCapture;
using tcp::testing::TestRelay;

constexpr int kDataConnections = 4;

std::string portOf(const std::string& address) { return address.substr(address.rfind(':') + 1); }

TEST(SessionEarlyDial, FailedKeyExchangeClosesTheDataConnections) {
  LogCapture log;
  const std::string password = "early-dial-pass";
  // The data connections go to a relay of their own, so the rooms named below are theirs alone.
  TestRelay data(password);
  std::string ports;
  for (int i = 0; i < kDataConnections; ++i) ports += (i ? "," : "") + portOf(data.Address());
  TestRelay control(password, ports);

  const auto dir = std::filesystem::temp_directory_path() / ("zorv-early-dial-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string file = (dir / "a.txt").string();
  std::ofstream(file) << "some content";

  Options o;
  o.IsSender = true;
  o.SharedSecret = "5678-early-dial-test";
  o.RelayAddress = control.Address();
  o.RelayPassword = password;
  o.DisableLocal = true;
  o.DisableClipboard = true;
  o.Debug = true;  // New sets the process's log level, and the relays' room lines are debug lines
  auto client = New(o);
  ASSERT_TRUE(client) << client.error().text();
  const std::string room = (*client)->RoomName();
  FileInfo f;
  f.Name = "a.txt";
  f.FolderSource = dir.string();
  f.FolderRemote = ".";
  f.Size = 12;
  auto sent = std::async(std::launch::async, [&] { return (*client)->Send({f}, {}, 0); });

  // A receiver that asks for the session and then offers a key exchange on a curve nobody has.
  ASSERT_TRUE(log.WaitFor("room " + room + " has 1"));
  auto link = DialRelay(control.Address(), password, room, std::chrono::seconds(30));
  ASSERT_TRUE(link) << link.error().text();
  const std::string handshake = "handshake";
  ASSERT_TRUE(WriteFrame(*link->comm, std::span(reinterpret_cast<const uint8_t*>(handshake.data()), handshake.size())));
  SessionMessage pake;
  pake.Type = "pake";
  pake.Bytes = {1, 2, 3};
  pake.Bytes2 = {'n', 'o', 'n', 'e'};
  auto frame = EncodeMessage({}, pake);
  ASSERT_TRUE(frame);
  ASSERT_TRUE(WriteFrame(*link->comm, *frame));

  ASSERT_EQ(sent.wait_for(tcp::testing::kPatience), std::future_status::ready);
  auto r = sent.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().contains("password mismatch")) << r.error().text();
  // Each data connection had reached its room and left it again.
  for (int i = 0; i < kDataConnections; ++i) {
    const std::string dataRoom = room + "-" + std::to_string(i);
    EXPECT_TRUE(log.WaitFor("room " + dataRoom + " has 1")) << dataRoom;
    EXPECT_TRUE(log.WaitFor("deleting room: " + dataRoom)) << dataRoom;
  }
  CloseComm(*link->comm);
  client->reset();
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zorv
