// What a hostile or broken peer sends is refused before anything is written.
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "zorv/client.hpp"

namespace zorv {

// Hands JSON text straight to the client's message handlers, so these tests need no relay, key
// exchange or second peer. Each wrapper sets the message type and copies the text into Bytes
// unparsed, which lets a test pass text that is not JSON at all. The struct stays outside the
// unnamed namespace, so a friend declaration can refer to it by name.
struct ClientTestPeer {
  static Result<bool> fileInfo(Client& c, const std::string& json) {
    SessionMessage m;
    m.Type = "fileinfo";
    m.Bytes.assign(json.begin(), json.end());
    return c.processMessageFileInfo(m);
  }
  static Result<bool> recipientReady(Client& c, const std::string& json) {
    SessionMessage m;
    m.Type = "recipientready";
    m.Bytes.assign(json.begin(), json.end());
    return c.processRecipientReady(m);
  }
  // Replaces the client's whole file list without a Send call, which gives recipientReady
  // something to check request numbers against.
  static void setFiles(Client& c, std::vector<FileInfo> files) { c.files_ = std::move(files); }
};

namespace {

// IsSender keeps its default here; a test that needs the sending side sets it afterwards.
Options receiverOptions() {
  Options o;
  o.SharedSecret = "1234-alpha-bravo-charlie";
  o.NoPrompt = true;
  o.Curve = "p256";
  return o;
}

// Builds a list with one file of 10 bytes. The strings go in unchecked and dump does the JSON
// quoting, so a case can name any folder and file it likes.
std::string listWith(const std::string& folder, const std::string& name) {
  // A braced list whose elements are pairs starting with a string becomes a JSON object, while {f}
  // below becomes an array of one element.
  nlohmann::json f = {{"n", name}, {"fr", folder}, {"s", 10}, {"m", "2024-01-02T03:04:05Z"}};
  nlohmann::json info = {{"FilesToTransfer", {f}}, {"EmptyFoldersToTransfer", nullptr}, {"TotalNumberFolders", 0},
                         {"MachineID", ""},       {"Ask", false},                      {"SendingText", false},
                         {"NoCompress", false},   {"HashAlgorithm", "xxhash"}};
  return info.dump();
}

// Runs each test inside an empty directory of its own, because received files are named relative
// to the working directory.
class SessionPeerInput : public ::testing::Test {
 protected:
  // The process id keeps test programs running side by side apart. The old working directory is
  // read before the switch, since TearDown needs it.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("zorv-peer-input-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    old_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
  }
  // The order matters: the working directory belongs to the whole process, and removing it while
  // still inside would leave later tests in a directory that no longer exists.
  void TearDown() override {
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_, old_;
};

// An empty error text in the table means that only the refusal counts, not its wording. The cases
// cover a parent folder, an absolute folder, .ssh, the program's own marker file, a reserved
// device name, a colon and a bare "..".
TEST_F(SessionPeerInput, ReceiverRefusesBadNames) {
  struct Case {
    std::string folder, name, error;
  } cases[] = {
      {"../", "x", "filename must be a local path"},
      {"/etc/", "passwd", ""},
      {"a/.ssh/", "authorized_keys", "invalid path detected: 'a/.ssh/'"},
      {"./", "zorv-marked-files.txt", ""},
      {"./", "con", "filename must be a local path"},
      {"./", "a:b", "filename must be a local path"},
      {"./", "..", "filename must be a local path"},
  };
  for (const auto& c : cases) {
    // A new client for each case keeps one refusal from influencing the next.
    auto client = New(receiverOptions());
    ASSERT_TRUE(client) << client.error().text();
    auto r = ClientTestPeer::fileInfo(**client, listWith(c.folder, c.name));
    ASSERT_FALSE(r) << c.folder << c.name;
    if (!c.error.empty()) {
      EXPECT_TRUE(r.error().contains(c.error)) << r.error().text();
    }
    // With dir_ as the working directory, a file or folder made in it before the refusal would
    // show up here.
    EXPECT_TRUE(std::filesystem::is_empty(dir_)) << c.folder << c.name;
  }
}

// Starts from a well-formed list and spoils one field at a time, so the refusal can be traced to
// that field.
TEST_F(SessionPeerInput, ReceiverRefusesMistypedListFields) {
  const std::pair<const char*, const char*> fields[] = {
      {"TotalNumberFolders", "1e300"}, {"TotalNumberFolders", "1.5"}, {"SendingText", "\"yes\""},
      {"HashAlgorithm", "7"}, {"Ask", "1"},
  };
  for (const auto& [key, value] : fields) {
    auto info = nlohmann::json::parse(listWith("./", "a.txt"));
    // The value is parsed rather than assigned as text, so 1e300 arrives as a number and "yes" as
    // a string. Assigning the C string directly would make every case a JSON string.
    info[key] = nlohmann::json::parse(value);
    auto client = New(receiverOptions());
    ASSERT_TRUE(client) << client.error().text();
    auto r = ClientTestPeer::fileInfo(**client, info.dump());
    ASSERT_FALSE(r) << key << "=" << value;
    // The message has to name the field, which shows that this field, not some other part of the
    // list, caused the refusal.
    EXPECT_TRUE(r.error().contains(key)) << r.error().text();
  }
}

// The list holds one file, so 0 is the only valid number, and 1 and -1 lie just either side of it.
// In the range case 98304 is still inside the 100000 bytes, but one more step of 32768 reaches
// 131072, past the end.
TEST_F(SessionPeerInput, SenderRefusesRequestsOutsideItsList) {
  Options o = receiverOptions();
  o.IsSender = true;
  auto client = New(o);
  ASSERT_TRUE(client);
  FileInfo f;
  f.Name = "a.bin";
  f.FolderSource = dir_.string();
  f.Size = 100000;
  ClientTestPeer::setFiles(**client, {f});
  struct Case {
    std::string request, error;
  } cases[] = {
      {R"({"CurrentFileChunkRanges":null,"FilesToTransferCurrentNum":1,"MachineID":""})", "outside the list"},
      {R"({"CurrentFileChunkRanges":null,"FilesToTransferCurrentNum":-1,"MachineID":""})", "outside the list"},
      {R"({"CurrentFileChunkRanges":[32768,98304,2],"FilesToTransferCurrentNum":0,"MachineID":""})", "bad chunk range list"},
      {R"({"FilesToTransferCurrentNum":"x"})", "bad file request"},
      {R"({"FilesToTransferCurrentNum":1e300})", "bad file request"},
      {R"({"CurrentFileChunkRanges":[32768,2376e80,1],"FilesToTransferCurrentNum":0})", "bad file request"},
      {R"({"CurrentFileChunkRanges":[32768,65536.5,1],"FilesToTransferCurrentNum":0})", "bad file request"},
      {"not json", "invalid character"},
  };
  // One client takes all the requests in turn, so each refusal must leave it able to judge the
  // next.
  for (const auto& c : cases) {
    auto r = ClientTestPeer::recipientReady(**client, c.request);
    ASSERT_FALSE(r) << c.request;
    EXPECT_TRUE(r.error().contains(c.error)) << r.error().text();
  }
}

// An empty error text means New must succeed. The codes test the length limit from both sides,
// with five characters refused and six accepted, and "0k" is tried on both sides because only a
// sender is held to the limit.
TEST(SessionNew, ChecksCodeAndUploadLimit) {
  struct Case {
    std::string code, limit;
    bool sender;
    std::string error;
  } cases[] = {
      {"12345", "", false, "code is too short (must be at least 6 characters)"},
      {"123456", "", false, ""},
      {"1234-a-b", "1.5m", true, "Could not parse given Upload Limit"},
      {"1234-a-b", "0k", true, "upload limit must be more than 0 bytes per second"},
      {"1234-a-b", "0k", false, ""},  // a receiver ignores the limit
      {"1234-a-b", "500k", true, ""},
  };
  for (const auto& c : cases) {
    Options o;
    o.SharedSecret = c.code;
    o.ThrottleUpload = c.limit;
    o.IsSender = c.sender;
    o.Curve = "p256";
    auto client = New(o);
    if (c.error.empty()) {
      EXPECT_TRUE(client) << c.code << " " << c.limit << ": " << client.error().text();
    } else {
      ASSERT_FALSE(client) << c.code << " " << c.limit;
      EXPECT_EQ(client.error().text(), c.error);
    }
  }
  // A curve or hash name that would fail only once a peer arrives is refused at once, on either
  // side (the sender's own curve serves its local-address exchange).
  Options o;
  o.SharedSecret = "1234-a-b";
  o.Curve = "nope";
  for (bool sender : {false, true}) {
    o.IsSender = sender;
    auto client = New(o);
    ASSERT_FALSE(client) << sender;
    EXPECT_EQ(client.error().text(), "no such curve");
  }
  // Switches to a curve New accepts, so the hash name alone decides the outcome below. IsSender is
  // still true from the last pass of the loop above.
  o.Curve = "siec";
  for (const char* hash : {"", "xxhash", "imohash", "md5", "highway"}) {
    o.HashAlgorithm = hash;
    EXPECT_TRUE(New(o)) << hash;
  }
  // "XXHASH" shows that the names are compared with regard to case.
  for (const char* hash : {"sha1", "XXHASH"}) {
    o.HashAlgorithm = hash;
    auto client = New(o);
    ASSERT_FALSE(client) << hash;
    EXPECT_EQ(client.error().text(), "unspecified algorithm");
  }
}

// 1234 against 1235 differs only in the fourth character, so that one must still count, while the
// words after the dash must not. Both sides of a transfer can therefore work out the same room
// from the start of the code.
TEST(SessionNew, RoomDependsOnTheFirstFourCharacters) {
  Options a, b, c;
  a.SharedSecret = "1234-alpha";
  b.SharedSecret = "1234-other";
  c.SharedSecret = "1235-alpha";
  a.IsSender = b.IsSender = c.IsSender = true;
  auto ca = New(a), cb = New(b), cc = New(c);
  ASSERT_TRUE(ca && cb && cc);
  EXPECT_EQ((*ca)->RoomName(), (*cb)->RoomName());
  EXPECT_NE((*ca)->RoomName(), (*cc)->RoomName());
  EXPECT_EQ((*ca)->RoomName().size(), 64u);
}

}  // namespace
}  // namespace zorv
