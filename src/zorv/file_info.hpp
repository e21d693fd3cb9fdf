// One entry of a send list: a file (or archive) to transfer or an empty folder to recreate, and
// its JSON form in the file-info message, which both sides read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.hpp"

namespace zorv {

// A modification time as the file system gives it, and the zone offset it is shown in.
struct FileTime {
  static constexpr int64_t kZeroSec = -62135596800;  // 0001-01-01T00:00:00Z, the zero time

  int64_t sec = kZeroSec;  // seconds since 1970-01-01T00:00:00Z
  int32_t nsec = 0;
  int32_t offset = 0;  // seconds east of UTC

  bool IsZero() const { return sec == kZeroSec && nsec == 0; }
  // The instant shown in the local zone.
  static FileTime Local(int64_t sec, int32_t nsec);
  bool operator==(const FileTime&) const = default;
};

// "2006-01-02T15:04:05.999999999+07:00": up to nine fraction digits, trailing zeros dropped, "Z"
// for UTC.
std::string FormatRFC3339Nano(const FileTime& t);
Result<FileTime> ParseRFC3339(std::string_view text);

// Mode bits: the low nine are the permissions; these flags give the type (none: a regular file).
namespace mode {
inline constexpr uint32_t kDir = 1u << 31;
inline constexpr uint32_t kSymlink = 1u << 27;
inline constexpr uint32_t kDevice = 1u << 26;
inline constexpr uint32_t kNamedPipe = 1u << 25;
inline constexpr uint32_t kSocket = 1u << 24;
inline constexpr uint32_t kCharDevice = 1u << 21;
inline constexpr uint32_t kIrregular = 1u << 19;
inline constexpr uint32_t kType = 0x8F280000;
inline constexpr uint32_t kPerm = 0777;
}  // namespace mode

// The entry's type flags and permission bits (setuid, setgid and sticky are not carried).
uint32_t FileModeFromStat(mode_t st_mode);

struct FileInfo {
  std::string Name;             // "n": base name; empty for an empty folder
  std::string FolderRemote;     // "fr": receiver folder, "/"-separated, ends in "/"; "./" at the top
  std::string FolderSource;     // "fs": absolute folder on the sender
  std::vector<uint8_t> Hash;    // "h": filled in by the sender
  int64_t Size = 0;             // "s"
  FileTime ModTime;             // "m": always written
  bool IsCompressed = false;    // "c": carried, never used
  bool IsEncrypted = false;     // "e": carried, never used
  std::string Symlink;          // "sy": link target, filled in by the sender
  uint32_t Mode = 0;            // "md"
  bool TempFile = false;        // "tf": an archive made for this send
  bool IsIgnored = false;       // "ig": matched git-ignore rules (never set in collected lists)

  bool operator==(const FileInfo&) const = default;
};

// Keys in field order; each left out when false, zero or empty, except "m". "h" is standard base64.
// The members of one record as a reader meets them, with the rules of FileInfoFromJson: a later
// member under a key replaces an earlier one, an unknown key is ignored, and Finish checks the
// kinds (and the hash's base64 and the time's text) in the record's order, naming the first fault.
class FileInfoFields {
 public:
  enum class Kind : uint8_t { Absent, Null, String, Boolean, Unsigned, Integer, Float, Container };
  // False for a key outside the record (its value is of no interest).
  bool Known(std::string_view key) const { return slot(key) >= 0; }
  void Set(std::string_view key, Kind kind) { put(key, kind); }
  void String(std::string_view key, std::string&& v);
  void Boolean(std::string_view key, bool v);
  void Unsigned(std::string_view key, uint64_t v);
  void Integer(std::string_view key, int64_t v);
  Result<FileInfo> Finish();

 private:
  struct Slot {
    Kind kind = Kind::Absent;
    std::string text;
    uint64_t u = 0;
    int64_t i = 0;
    bool b = false;
  };
  static int slot(std::string_view key);
  Slot* put(std::string_view key, Kind kind);
  Slot slots_[12];
};

nlohmann::ordered_json ToJson(const FileInfo& f);
// Appends the text of ToJson(f).dump() (invalid UTF-8 replaced) to out, without building the
// JSON value: a list of 20,000 entries took a third of a second through nlohmann.
void AppendJson(std::string& out, const FileInfo& f);
// Missing or null keys keep their defaults; a key of the wrong type or a bad value is an error.
Result<FileInfo> FileInfoFromJson(const nlohmann::ordered_json& j);
Result<FileInfo> FileInfoFromJson(const nlohmann::json& j);

// So that lists convert with nlohmann's own machinery when writing.
void to_json(nlohmann::ordered_json& j, const FileInfo& f);

}  // namespace zorv
