// Writes the seed inputs of every fuzz target with the project's own encoders, so each seed is
// what a real peer, relay or server would send:  make_fuzz_corpus <tests/fuzz/corpus>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "comm/comm.hpp"
#include "compress/compress.hpp"
#include "crypt/crypt.hpp"
#include "message/message.hpp"
#include "models/dns_message.hpp"
#include "models/models.hpp"
#include "pake/constants.hpp"
#include "pake/pake.hpp"
#include "utils/zip.hpp"
#include "zorv/chunks.hpp"
#include "zorv/file_info.hpp"

using namespace zorv;
namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

namespace {

// Set once by main before any seed function runs; put resolves every seed path against it.
fs::path out;

// Writes one seed to out/target/name. The folder is created when absent and left alone when
// present, and opening the stream truncates, so a later run replaces a seed of the same name.
void put(const std::string& target, const std::string& name, const Bytes& data) {
  fs::create_directories(out / target);
  std::ofstream f(out / target / name, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The left operand is taken by value, so it can be extended in place while a named buffer at the
// caller stays as it was. That lets calls nest and a selector be prepended as cat({1}, body).
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes frame(const Bytes& payload) {
  Bytes f = text(comm::kMagic);
  // The length goes out lowest byte first, as the fuzz_frame target reads it back: a 300-byte
  // payload gives 2C 01 00 00.
  for (int i = 0; i < 4; ++i) f.push_back(static_cast<uint8_t>(payload.size() >> (8 * i)));
  return cat(f, payload);
}

message::Message msg(std::string type, std::string m = "", Bytes b = {}, int64_t n = 0) {
  message::Message x;
  x.Type = std::move(type);
  x.Message = std::move(m);
  x.Bytes = std::move(b);
  x.Num = n;
  return x;
}

// The harness's key for selector 1.
Bytes harnessKey() {
  // Selector 1 has bits 2-3 clear, which picks the first key size, 32. Size and byte formula must
  // match fuzz_message, or the sealed seeds no longer decrypt there and stop at the cipher.
  Bytes k(32);
  for (size_t i = 0; i < k.size(); ++i) k[i] = static_cast<uint8_t>(i * 7 + 1);
  return k;
}

void frames() {
  auto hello = *message::Encode(std::nullopt, msg("pake", "", text("{}"), 1));
  put("fuzz_frame", "one", frame(hello));
  // The first frame is a header with length zero and no payload, so the reader has to find the
  // next magic directly behind it.
  put("fuzz_frame", "empty-then-text", cat(frame({}), frame(text("ips?"))));
  put("fuzz_frame", "three", cat(cat(frame(text("pake")), frame(text("siec"))), frame(hello)));
}

void messages() {
  const std::vector<message::Message> ms = {
      msg("pake", "", text("{\"Role\":0}"), 1), msg("externalip", "127.0.0.1:40123"),
      msg("fileinfo", "", text("{\"FilesToTransfer\":null}")), msg("error", "refusing files"),
      msg("recipientready", "", text("{\"FilesToTransferCurrentNum\":0}"))};
  const Bytes key = harnessKey();
  int i = 0;
  for (const auto& m : ms) {
    const std::string n = std::to_string(i++);
    // The leading byte is the harness's path selector, and each path needs the message at a
    // different stage. Path 0 has no key, so the message is encoded without one.
    put("fuzz_message", "plain-" + n, cat({0}, *message::Encode(std::nullopt, m)));
    put("fuzz_message", "sealed-" + n, cat({1}, *message::Encode(key, m)));
    const std::string json = message::ToJSON(m);
    // The harness seals path 2 input itself, so the seed stops at compressed JSON; sealing it here
    // would wrap it twice.
    put("fuzz_message", "inner-" + n, cat({2}, compress::Compress(text(json))));
    // Path 3 compresses the input before decoding, so the seed is bare JSON.
    put("fuzz_message", "json-" + n, cat({3}, text(json)));
  }
}

void pakes() {
  static constexpr uint8_t kPassword[] = {'p', 'a', 's', 's', '1', '2', '3'};
  for (size_t c = 0; c < pake::kCurveNames.size(); ++c) {
    const std::string curve(pake::kCurveNames[c]);
    auto a = *pake::Init(kPassword, 0, curve);
    auto b = *pake::Init(kPassword, 1, curve);
    const Bytes x = a.Bytes();
    // The role 1 state has to take the role 0 message first, because the bytes read from it below
    // are its answer.
    if (!b.Update(x)) std::abort();
    // Bit 3 is the role and the low three bits are the curve index, so index 2 for role 1 gives
    // 10. An index of 8 or more would run into the role bit.
    put("fuzz_pake", "to-role1-" + curve, cat({static_cast<uint8_t>(c | 8)}, x));
    put("fuzz_pake", "to-role0-" + curve, cat({static_cast<uint8_t>(c)}, b.Bytes()));
  }
}

// A response to BuildDNSQuery: flags, counts, the question, then the answer records.
Bytes dnsResponse(uint16_t id, std::string_view name, models::DNSType type, uint16_t flags,
                  const std::vector<Bytes>& answers) {
  // Starting from the query keeps its id, header and question, so the answers can simply be
  // appended. The flags are bytes 2-3, high byte first. Only the low byte of the answer count is
  // set, which limits a response to 255 records.
  Bytes r = *models::BuildDNSQuery(id, name, type);
  r[2] = static_cast<uint8_t>(flags >> 8);
  r[3] = static_cast<uint8_t>(flags);
  r[7] = static_cast<uint8_t>(answers.size());
  for (const auto& a : answers) r = cat(r, a);
  return r;
}

// A record whose owner is the name at offset 12 (the question) or at ptr.
Bytes record(uint16_t ptr, uint16_t type, const Bytes& rdata) {
  // The two top bits mark a compression pointer and leave 14 bits for the offset, so ptr must stay
  // below 0x4000; 12 becomes C0 0C. Then come type, class 1 (IN), a TTL of 0x0E10 (3600 seconds)
  // and the data length.
  Bytes r = {static_cast<uint8_t>(0xC0 | ptr >> 8), static_cast<uint8_t>(ptr), static_cast<uint8_t>(type >> 8),
             static_cast<uint8_t>(type), 0, 1, 0, 0, 0x0e, 0x10, static_cast<uint8_t>(rdata.size() >> 8),
             static_cast<uint8_t>(rdata.size())};
  return cat(r, rdata);
}

void dns() {
  using models::DNSType;
  // Selector: bit 0 the type, bits 1-2 the name ("relay.example.com", "example.com.", "a", ...).
  put("fuzz_dns", "a", cat({0}, dnsResponse(0x1234, "relay.example.com", DNSType::A, 0x8180,
                                            {record(12, 1, {127, 0, 0, 1}), record(12, 1, {10, 0, 0, 2})})));
  Bytes v6(16, 0);
  v6[15] = 1;
  put("fuzz_dns", "aaaa", cat({1}, dnsResponse(0xbeef, "relay.example.com", DNSType::AAAA, 0x8180, {record(12, 28, v6)})));
  // example.com CNAME relay.example.com (a new name ending in a pointer to "example.com"), then its A.
  Bytes q = *models::BuildDNSQuery(7, "example.com", DNSType::A);
  // The first answer starts where the query ends, and its data follows 12 fixed bytes: pointer 2,
  // type 2, class 2, TTL 4, length 2. With a 12-byte header and a 17-byte question that is 29 + 12
  // = 41. The A record uses this offset to name the CNAME's target.
  const uint16_t alias = static_cast<uint16_t>(q.size() + 12);
  Bytes target = {5, 'r', 'e', 'l', 'a', 'y', 0xC0, 12};
  put("fuzz_dns", "cname", cat({2}, dnsResponse(7, "example.com", DNSType::A, 0x8180,
                                                {record(12, 5, target), record(alias, 1, {192, 0, 2, 7})})));
  // Selector 4 is name index 2, "a", with type A. The low four bits of 0x8183 are response code 3,
  // no such name.
  put("fuzz_dns", "nxdomain", cat({4}, dnsResponse(9, "a", DNSType::A, 0x8183, {})));
  // 0x8380 is 0x8180 with the truncation bit 0x0200 added.
  put("fuzz_dns", "truncated", cat({0}, dnsResponse(1, "relay.example.com", DNSType::A, 0x8380, {})));
}

void zips() {
  // The process id keeps runs at the same time out of each other's folder.
  const fs::path work = fs::temp_directory_path() / ("zorv-corpus-" + std::to_string(::getpid()));
  fs::create_directories(work / "tree/sub/deeper");
  fs::create_directories(work / "tree/empty");
  std::ofstream(work / "tree/a.txt") << "hello\n";
  std::ofstream(work / "tree/sub/b.bin") << std::string(300, 'x');
  std::ofstream(work / "tree/sub/deeper/c") << "c";
  const auto one = [&](const std::string& name, const fs::path& source) {
    // The archive is written beside the source tree, not in it, so it cannot end up packing
    // itself.
    const fs::path archive = work / (name + ".zip");
    if (!utils::ZipDirectory(archive.string(), source.string(), {}, {})) std::abort();
    std::ifstream in(archive, std::ios::binary);
    put("fuzz_zip", name, Bytes(std::istreambuf_iterator<char>(in), {}));
  };
  one("tree", work / "tree");
  one("flat", work / "tree/sub/deeper");
  fs::remove_all(work);
}

void fileLists() {
  FileInfo f;
  f.Name = "report.pdf";
  f.FolderRemote = "./";
  f.FolderSource = "/home/ann/docs";
  f.Hash = {0xde, 0xad, 0xbe, 0xef};
  f.Size = 123456;
  f.ModTime = FileTime{1765800000, 123456789, 3600};
  f.Mode = 0644;
  // Copies carry over every field not reassigned, so g and link share f's hash, source folder and
  // size.
  FileInfo g = f;
  g.Name = "photo.jpg";
  g.FolderRemote = "./pics/2025/";
  g.ModTime = FileTime{1700000000, 0, 0};
  g.IsCompressed = true;
  FileInfo link = f;
  link.Name = "latest";
  link.Symlink = "report.pdf";
  link.Mode = mode::kSymlink | 0777;
  FileInfo empty;
  empty.FolderRemote = "./pics/empty/";
  empty.Mode = mode::kDir | 0755;

  nlohmann::ordered_json doc;
  doc["FilesToTransfer"] = {ToJson(f), ToJson(g), ToJson(link)};
  doc["EmptyFoldersToTransfer"] = {ToJson(empty)};
  doc["TotalNumberFolders"] = 3;
  doc["MachineID"] = "m1";
  doc["HashAlgorithm"] = "xxhash";
  put("fuzz_file_info", "list", text(doc.dump()));
  nlohmann::ordered_json textOnly;
  FileInfo t;
  t.Name = "zorv-stdin-1234";
  t.FolderRemote = "./";
  t.Size = 5;
  t.TempFile = true;
  textOnly["FilesToTransfer"] = {ToJson(t)};
  // A null list still counts as present for the harness, so null itself reaches the entry reader.
  textOnly["EmptyFoldersToTransfer"] = nullptr;
  textOnly["SendingText"] = true;
  put("fuzz_file_info", "text", text(textOnly.dump()));
  // With neither list key present, the harness reads the whole document as one entry.
  put("fuzz_file_info", "entry", text(ToJson(g).dump()));
}

void chunkRanges() {
  // Selector: the requested file's size (index into the target's table); then the request.
  const auto request = [](const nlohmann::ordered_json& ranges) {
    nlohmann::ordered_json r;
    r["CurrentFileChunkRanges"] = ranges;
    r["FilesToTransferCurrentNum"] = 0;
    r["MachineID"] = "m2";
    return r.dump();
  };
  put("fuzz_chunk_ranges", "all", cat({5}, text(request(nullptr))));
  put("fuzz_chunk_ranges", "some", cat({5}, text(request({kChunkSize, 0, 1, 2 * kChunkSize, 1}))));
  // Selector 6 is a file of 16777216 bytes, so both starting offsets lie inside it.
  put("fuzz_chunk_ranges", "resume", cat({6}, text(request({kChunkSize, 65536, 40, 3276800, 2}))));
  // Selector 3 is a file of kChunkSize + 1 bytes, so the chunk at offset kChunkSize holds a single
  // byte.
  put("fuzz_chunk_ranges", "last", cat({3}, text(request({kChunkSize, kChunkSize, 1}))));
}

void relay() {
  // Flags byte, then pieces split at "\xff\x00": hello, salt, password, room, frames after it.
  const auto seed = [](uint8_t flags, const std::vector<std::string>& pieces) {
    Bytes b = {flags};
    for (size_t i = 0; i < pieces.size(); ++i) {
      // The separator goes only between pieces, so {"", "s"} with flags 0 becomes 00 FF 00 73 and
      // splits back into an empty hello and "s". A piece must not contain FF 00 itself.
      if (i) b = cat(b, {0xff, 0x00});
      b = cat(b, text(pieces[i]));
    }
    return b;
  };
  // The hello is empty because with bit 0 clear the harness sends its own key-exchange message.
  // Room names differ between seeds since one relay serves all inputs and may keep earlier rooms.
  put("fuzz_relay", "join", seed(0, {"", "saltsalt", "fuzzpass", "pinecone-room"}));
  put("fuzz_relay", "default-password", seed(0, {"", "12345678", std::string(models::DefaultRelayPassword), "r2"}));
  put("fuzz_relay", "bad-password", seed(0, {"", "s", "nope", "r3"}));
  put("fuzz_relay", "then-data", seed(0, {"", "saltsalt", "fuzzpass", "r4", "\x01", "hello"}));
  // Splitting pads to four pieces, so three empty messages may follow the ping.
  put("fuzz_relay", "ping", seed(1, {"ping"}));
  put("fuzz_relay", "raw-room", seed(4, {"", "saltsalt", "fuzzpass", "not sealed"}));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <corpus folder>\n", argv[0]);
    return 2;
  }
  out = argv[1];
  log::SetLevel("error");
  frames();
  messages();
  pakes();
  dns();
  zips();
  fileLists();
  chunkRanges();
  relay();
  return 0;
}
