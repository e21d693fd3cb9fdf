/*
 * Converts a file entry to and from its JSON record, along with the RFC 3339 times, base64 hashes
 * and mode bits the record carries. Writing goes through ToJson, which builds a JSON value, or
 * AppendJson, which appends text straight to a string; both must keep the same keys, order and
 * omissions. Reading stores members by key in the slots of a FileInfoFields, and Finish then
 * checks their kinds, decodes the hash and time, and returns a FileInfo or the first fault. The
 * key table in slot, the names in Finish and its literal indexes must agree.
 */
#include "zorv/file_info.hpp"

#include <sys/stat.h>

#include <ctime>
#include <iterator>

#include <fmt/format.h>

#include "base/json_text.hpp"

namespace zorv {
namespace {

// Proleptic Gregorian calendar <-> days since 1970-01-01.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the year before, so a leap day is the last day of its
  // year and shifts no later month.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  auto yoe = static_cast<unsigned>(y - era * 400);
  // The month becomes 0 for March up to 11 for February. 1970-01-01 gives year 1969, month 10 and
  // doy 306, hence doe 135080 in era 4, and the result is 0.
  unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Rounds down for negative z, so doe stays within 0..146096.
  int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  // Takes out the leap days before dividing. Day 1460 is the leap day that ends year 3: (1460 - 1)
  // / 365 is 3, where a plain 1460 / 365 would give 4.
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February go back to the calendar year they were moved out of.
  y = static_cast<int64_t>(yoe) + era * 400 + (m <= 2);
}

// Rounds toward minus infinity where / rounds toward zero: -1 by 86400 gives -1, leaving second
// 86399 of the day before 1970 instead of a negative time of day.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

std::string base64(const std::vector<uint8_t>& in) {
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(in[i]) << 16;
    if (i + 1 < in.size()) v |= static_cast<uint32_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) v |= in[i + 2];
    // Missing input bytes count as zero bits, and '=' stands for the characters they would have
    // filled: the single byte 0x4D becomes "TQ==".
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += i + 1 < in.size() ? kB64[(v >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kB64[v & 63] : '=';
  }
  return out;
}

Result<std::vector<uint8_t>> unbase64(std::string_view s) {
  if (s.size() % 4 != 0) return Failf("illegal base64 data at input byte {}", s.size() / 4 * 4);
  std::vector<uint8_t> out;
  for (size_t i = 0; i < s.size(); i += 4) {
    uint32_t v = 0;
    int pad = 0;
    for (size_t k = 0; k < 4; ++k) {
      char c = s[i + k];
      int x = -1;
      if (c >= 'A' && c <= 'Z') x = c - 'A';
      else if (c >= 'a' && c <= 'z') x = c - 'a' + 26;
      else if (c >= '0' && c <= '9') x = c - '0' + 52;
      else if (c == '+') x = 62;
      else if (c == '/') x = 63;
      else if (c == '=' && i + 4 == s.size() && k >= 2) x = 0, ++pad;
      // Padding is taken only in the last two places of the last group, and nothing else may
      // follow it: "AB=C" fails at byte 3. Elsewhere '=' leaves x at -1.
      if (x < 0 || (pad && c != '=')) return Failf("illegal base64 data at input byte {}", i + k);
      v = (v << 6) | static_cast<uint32_t>(x);
    }
    out.push_back(static_cast<uint8_t>(v >> 16));
    if (pad < 2) out.push_back(static_cast<uint8_t>(v >> 8));
    if (pad < 1) out.push_back(static_cast<uint8_t>(v));
  }
  return out;
}

bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

template <class J>
Result<FileInfo> fromJson(const J& j) {
  if (!j.is_object()) return Fail("file info: not a JSON object");
  using Kind = FileInfoFields::Kind;
  FileInfoFields fields;
  for (auto it = j.begin(); it != j.end(); ++it) {
    const std::string& key = it.key();
    // Skipped before the value is read, so an unknown member may have any type.
    if (!fields.Known(key)) continue;
    const auto& v = it.value();
    // The order matters: is_number_integer is also true for unsigned values, so the unsigned test
    // has to come first to keep numbers above INT64_MAX intact.
    if (v.is_null()) fields.Set(key, Kind::Null);
    else if (v.is_string()) fields.String(key, v.template get<std::string>());
    else if (v.is_boolean()) fields.Boolean(key, v.template get<bool>());
    else if (v.is_number_unsigned()) fields.Unsigned(key, v.template get<uint64_t>());
    else if (v.is_number_integer()) fields.Integer(key, v.template get<int64_t>());
    else if (v.is_number_float()) fields.Set(key, Kind::Float);
    else fields.Set(key, Kind::Container);
  }
  return fields.Finish();
}

}  // namespace

FileTime FileTime::Local(int64_t sec, int32_t nsec) {
  FileTime t;
  t.sec = sec;
  t.nsec = nsec;
  auto tt = static_cast<time_t>(sec);
  struct tm lt {};
  // If the conversion fails, the offset stays 0 and the time is shown as UTC.
  if (localtime_r(&tt, &lt)) t.offset = static_cast<int32_t>(lt.tm_gmtoff);
  return t;
}

std::string FormatRFC3339Nano(const FileTime& t) {
  // Written digit by digit: every record of a file list carries one, and fmt's parsing of five
  // format strings per record showed up in the time to write a list of 20,000.
  int64_t local = t.sec + t.offset;
  // Floor division keeps secs within 0..86399 for times before 1970: sec -1 at offset 0 prints as
  // 1969-12-31T23:59:59Z.
  int64_t days = floorDiv(local, 86400);
  int64_t secs = local - days * 86400;
  int64_t y = 0;
  unsigned mo = 0, d = 0;
  civilFromDays(days, y, mo, d);
  char buf[64];
  char* p = buf;
  auto two = [&](int64_t v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  // The two-digit writer handles only 0..99, so years beyond four digits and negative ones go
  // through fmt.
  if (y >= 0 && y <= 9999) {
    two(y / 100);
    two(y % 100);
  } else {
    p = fmt::format_to(p, "{:04}", y);
  }
  *p++ = '-';
  two(mo);
  *p++ = '-';
  two(d);
  *p++ = 'T';
  two(secs / 3600);
  *p++ = ':';
  two(secs / 60 % 60);
  *p++ = ':';
  two(secs % 60);
  if (t.nsec != 0) {
    char frac[9];
    int32_t v = t.nsec;
    // Filled from the right to keep leading zeros. Since nsec isn't zero, the trimming below stops
    // at a digit: 120000000 prints as ".12".
    for (int i = 8; i >= 0; --i, v /= 10) frac[i] = static_cast<char>('0' + v % 10);
    int len = 9;
    while (frac[len - 1] == '0') --len;
    *p++ = '.';
    for (int i = 0; i < len; ++i) *p++ = frac[i];
  }
  if (t.offset == 0) {
    *p++ = 'Z';
  } else {
    int off = t.offset / 60;
    *p++ = off < 0 ? '-' : '+';
    // The sign is already written, so both parts are split from a positive number: -19800 seconds
    // is -330 minutes and prints as "-05:30".
    if (off < 0) off = -off;
    two(off / 60);
    *p++ = ':';
    two(off % 60);
  }
  return std::string(buf, p);
}

Result<FileTime> ParseRFC3339(std::string_view s) {
  auto bad = [&] { return Failf("parsing time \"{}\" as RFC 3339", s); };
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  // The length test must stay ahead of the indexed characters, which it keeps in range; 20 is the
  // shortest form, whole seconds and "Z".
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se)) {
    return bad();
  }
  static constexpr int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is checked before it indexes kDays. February allows 29 there, and the leap test then
  // rules it out in common years; second 60 is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || (mo == 2 && d == 29 && !leap) || h > 23 || mi > 59 ||
      se > 59) {
    return bad();
  }
  size_t i = 19;
  int32_t nsec = 0;
  if (i < s.size() && s[i] == '.') {
    size_t n = 0;
    for (++i; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i, ++n) {
      // Digits after the ninth are read but dropped, which also keeps nsec from overflowing.
      // Shorter fractions are scaled up below: ".12" becomes 120000000.
      if (n < 9) nsec = nsec * 10 + (s[i] - '0');
    }
    if (n == 0) return bad();
    for (; n < 9; ++n) nsec *= 10;
  }
  int32_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
    offset = 0;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = 0, om = 0;
    if (!digits(s, i + 1, 2, oh) || !digits(s, i + 4, 2, om) || oh > 23 || om > 59) return bad();
    offset = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
  } else {
    return bad();
  }
  FileTime t;
  // The text gives local time, so the offset is subtracted to reach UTC: 12:00 at +02:00 is
  // 10:00Z.
  t.sec = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + se -
          offset;
  t.nsec = nsec;
  t.offset = offset;
  return t;
}

uint32_t FileModeFromStat(mode_t m) {
  // Permissions keep their values and the type moves to a flag: a directory with st_mode 040755
  // gives kDir | 0755.
  uint32_t out = m & mode::kPerm;
  switch (m & S_IFMT) {
    case S_IFREG: break;
    case S_IFDIR: out |= mode::kDir; break;
    case S_IFLNK: out |= mode::kSymlink; break;
    case S_IFBLK: out |= mode::kDevice; break;
    case S_IFCHR: out |= mode::kDevice | mode::kCharDevice; break;
    case S_IFIFO: out |= mode::kNamedPipe; break;
    case S_IFSOCK: out |= mode::kSocket; break;
    default: out |= mode::kIrregular;
  }
  return out;
}

nlohmann::ordered_json ToJson(const FileInfo& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!f.Name.empty()) j["n"] = f.Name;
  if (!f.FolderRemote.empty()) j["fr"] = f.FolderRemote;
  if (!f.FolderSource.empty()) j["fs"] = f.FolderSource;
  if (!f.Hash.empty()) j["h"] = base64(f.Hash);
  // Leaving out a zero loses nothing, as a reader keeps the field's default for a missing key.
  if (f.Size != 0) j["s"] = f.Size;
  j["m"] = FormatRFC3339Nano(f.ModTime);
  if (f.IsCompressed) j["c"] = true;
  if (f.IsEncrypted) j["e"] = true;
  if (!f.Symlink.empty()) j["sy"] = f.Symlink;
  if (f.Mode != 0) j["md"] = f.Mode;
  if (f.TempFile) j["tf"] = true;
  if (f.IsIgnored) j["ig"] = true;
  return j;
}

void AppendJson(std::string& out, const FileInfo& f) {
  // The keys of ToJson, in its order and with its rules.
  JsonObjectText o(out);
  if (!f.Name.empty()) AppendJsonString(o.Key("n"), f.Name);
  if (!f.FolderRemote.empty()) AppendJsonString(o.Key("fr"), f.FolderRemote);
  if (!f.FolderSource.empty()) AppendJsonString(o.Key("fs"), f.FolderSource);
  // The base64 alphabet has no character that JSON must escape, so AppendJsonString isn't needed.
  if (!f.Hash.empty()) o.Quoted("h", base64(f.Hash));
  if (f.Size != 0) fmt::format_to(std::back_inserter(o.Key("s")), "{}", f.Size);
  AppendJsonString(o.Key("m"), FormatRFC3339Nano(f.ModTime));
  if (f.IsCompressed) o.Key("c") += "true";
  if (f.IsEncrypted) o.Key("e") += "true";
  if (!f.Symlink.empty()) AppendJsonString(o.Key("sy"), f.Symlink);
  if (f.Mode != 0) fmt::format_to(std::back_inserter(o.Key("md")), "{}", f.Mode);
  if (f.TempFile) o.Key("tf") += "true";
  if (f.IsIgnored) o.Key("ig") += "true";
  o.Close();
}

// The record's keys, in the order Finish checks them.
int FileInfoFields::slot(std::string_view key) {
  static constexpr std::string_view kKeys[] = {"n", "fr", "fs", "h", "s", "m", "c", "e", "sy", "md", "tf", "ig"};
  for (int k = 0; k < 12; ++k) {
    if (kKeys[k] == key) return k;
  }
  return -1;
}

FileInfoFields::Slot* FileInfoFields::put(std::string_view key, Kind kind) {
  const int k = slot(key);
  if (k < 0) return nullptr;
  // Clears what an earlier member under the same key left, even its kind: "s":5 followed by
  // "s":null ends with the default size.
  slots_[k] = Slot{};
  slots_[k].kind = kind;
  return &slots_[k];
}

void FileInfoFields::String(std::string_view key, std::string&& v) {
  if (auto* s = put(key, Kind::String)) s->text = std::move(v);
}

void FileInfoFields::Boolean(std::string_view key, bool v) {
  if (auto* s = put(key, Kind::Boolean)) s->b = v;
}

void FileInfoFields::Unsigned(std::string_view key, uint64_t v) {
  if (auto* s = put(key, Kind::Unsigned)) s->u = v;
}

void FileInfoFields::Integer(std::string_view key, int64_t v) {
  if (auto* s = put(key, Kind::Integer)) s->i = v;
}

// Moves the strings out of the slots, so call it once per record and start the next with a fresh
// object.
Result<FileInfo> FileInfoFields::Finish() {
  static constexpr const char* kNames[] = {"n", "fr", "fs", "h", "s", "m", "c", "e", "sy", "md", "tf", "ig"};
  FileInfo f;
  auto given = [&](int k) { return slots_[k].kind != Kind::Absent && slots_[k].kind != Kind::Null; };
  auto str = [&](int k, std::string& dst) -> Result<> {
    if (!given(k)) return Ok();
    if (slots_[k].kind != Kind::String) return Failf("file info: \"{}\" is not a string", kNames[k]);
    dst = std::move(slots_[k].text);
    return Ok();
  };
  auto flag = [&](int k, bool& dst) -> Result<> {
    if (!given(k)) return Ok();
    if (slots_[k].kind != Kind::Boolean) return Failf("file info: \"{}\" is not a boolean", kNames[k]);
    dst = slots_[k].b;
    return Ok();
  };
  TRY(str(0, f.Name));
  TRY(str(1, f.FolderRemote));
  TRY(str(2, f.FolderSource));
  std::string hash;
  TRY(str(3, hash));
  // A missing or null hash reaches here as empty text, which decodes to no bytes.
  f.Hash = TRY(unbase64(hash));
  if (given(4)) {
    const Slot& s = slots_[4];
    if (s.kind == Kind::Unsigned) {
      // An unsigned value can exceed what the signed Size holds, so it is checked before the cast.
      if (s.u > static_cast<uint64_t>(INT64_MAX)) return Fail("file info: \"s\" out of range");
      f.Size = static_cast<int64_t>(s.u);
    } else if (s.kind == Kind::Integer) {
      f.Size = s.i;
    } else {
      return Fail("file info: \"s\" is not an integer");
    }
  }
  std::string m;
  TRY(str(5, m));
  if (!m.empty()) f.ModTime = TRY(ParseRFC3339(m));
  TRY(flag(6, f.IsCompressed));
  TRY(flag(7, f.IsEncrypted));
  TRY(str(8, f.Symlink));
  if (given(9)) {
    const Slot& s = slots_[9];
    const bool whole = s.kind == Kind::Unsigned || (s.kind == Kind::Integer && s.i >= 0);
    // Means something only when whole is true: a float leaves i at 0 and would pass as mode 0, so
    // the test below needs both conditions.
    const uint64_t v = s.kind == Kind::Unsigned ? s.u : static_cast<uint64_t>(s.i);
    if (!whole || v > UINT32_MAX) return Fail("file info: \"md\" is not a file mode");
    f.Mode = static_cast<uint32_t>(v);
  }
  TRY(flag(10, f.TempFile));
  TRY(flag(11, f.IsIgnored));
  return f;
}

// The two nlohmann types differ in how they store objects, so each has its overload over the
// shared template.
Result<FileInfo> FileInfoFromJson(const nlohmann::ordered_json& j) { return fromJson(j); }
Result<FileInfo> FileInfoFromJson(const nlohmann::json& j) { return fromJson(j); }

// nlohmann finds this by argument-dependent lookup, so it must stay in the namespace of FileInfo.
void to_json(nlohmann::ordered_json& j, const FileInfo& f) { j = ToJson(f); }

}  // namespace zorv
