/*
 * Checks how named paths become the list a sender offers, and how that list travels as JSON.
 * GetFilesInfo runs inside temporary trees, as a plain walk or with folders packed into a zip, and
 * its records are compared with the disk. Records then pass through ToJson, AppendJson and
 * FileInfoFromJson, which fixes key order, omitted fields and refusals. The last test holds
 * ReadSenderLists to the results and error texts of a simple reference reader. Relative names
 * resolve against the working folder of the process, so the collecting tests enter their own tree
 * first.
 */
#include "zorv/files_info.hpp"

#include "zorv/file_list_reader.hpp"

#include <unistd.h>

#include <gtest/gtest.h>

#include "../utils/files_fixture.hpp"

namespace zorv {
namespace {

using testfiles::Cwd;
using testfiles::TempDir;
using testfiles::WriteFile;

// An ordered_json iterates in insertion order, so this exposes the order in which fields were
// written; a plain json object would hand them back sorted.
std::vector<std::string> keys(const nlohmann::ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

// work/ is the working folder; photos/ holds every kind of entry the collection meets.
struct Tree {
  // Must stay the first member: the two paths below are built from it, and members are initialised
  // in declaration order.
  TempDir tmp;
  std::string work = tmp / "work";
  std::string photos = work + "/photos";
  Tree() {
    WriteFile(photos + "/a.jpg", "AAAA");
    WriteFile(photos + "/b.log", "log");
    WriteFile(photos + "/build/out.bin", "bin");
    WriteFile(photos + "/trip/c.jpg", "CC");
    WriteFile(photos + "/trip/d.log", "log");
    WriteFile(photos + "/trip/build/deep.txt", "deep");
    WriteFile(photos + "/docs/readme.md", "md");
    // These 22 bytes are also the size expected for the file itself. "*.log" drops b.log and
    // trip/d.log, and the bare name "build" matches at any depth, so trip/build goes as well.
    WriteFile(photos + "/.gitignore", "*.log\nbuild\ndocs/*.md\n");
    std::filesystem::create_directories(photos + "/empty");
    ::symlink("a.jpg", (photos + "/link").c_str());
    WriteFile(work + "/notes.txt", "notes");
  }
};

TEST(FilesInfo, CollectsTreeWithGitIgnore) {
  Tree t;
  // Declared after the tree, so it is destroyed before the temporary folder it points into.
  Cwd cwd(t.work);
  auto r = GetFilesInfo({"photos", "notes.txt"}, false, true, {"ignored-without-zip"});
  ASSERT_TRUE(r) << r.error().text();

  // The order is part of the check: entries come sorted by name, with a folder's content at the
  // folder's own place, so docs/readme.md precedes link. The remote path starts at the named
  // folder, while the source is the full path on disk. A file named directly gets "./".
  struct Want {
    std::string name, remote, source;
    int64_t size;
    uint32_t type;
  } want[] = {
      {".gitignore", "photos/", t.photos, 22, 0},
      {"a.jpg", "photos/", t.photos, 4, 0},
      {"readme.md", "photos/docs/", t.photos + "/docs", 2, 0},  // "docs/*.md" has a folder part
      {"link", "photos/", t.photos, 5, mode::kSymlink},
      {"c.jpg", "photos/trip/", t.photos + "/trip", 2, 0},
      {"notes.txt", "./", t.work, 5, 0},
  };
  // Asserted before the loop, which indexes both lists by the same number.
  ASSERT_EQ(r->files.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); ++i) {
    const FileInfo& f = r->files[i];
    EXPECT_EQ(f.Name, want[i].name);
    EXPECT_EQ(f.FolderRemote, want[i].remote) << f.Name;
    EXPECT_EQ(f.FolderSource, want[i].source) << f.Name;
    EXPECT_EQ(f.Size, want[i].size) << f.Name;
    EXPECT_EQ(f.Mode & mode::kType, want[i].type) << f.Name;
    // Hash and link target are unset even for the symlink, so later steps cannot count on the
    // listing to have filled them.
    EXPECT_FALSE(f.TempFile || f.IsIgnored || !f.Hash.empty() || !f.Symlink.empty());
    // Lstat looks at the link itself and not at a.jpg; the link's size of 5 is likewise the length
    // of its target text "a.jpg".
    struct stat st = testfiles::Lstat(f.FolderSource + "/" + f.Name);
    EXPECT_EQ(f.ModTime.sec, st.st_mtim.tv_sec);
    EXPECT_EQ(f.ModTime.nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(f.Mode & mode::kPerm, st.st_mode & 0777);
  }
  ASSERT_EQ(r->emptyFolders.size(), 1u);
  // An empty folder is described by its remote path alone, and the other fields keep their
  // defaults.
  FileInfo emptyRecord;
  emptyRecord.FolderRemote = "photos/empty/";
  EXPECT_EQ(r->emptyFolders[0], emptyRecord);
  EXPECT_EQ(r->folderCount, 4);  // photos, docs, empty, trip

  nlohmann::ordered_json j = r->files[1];
  EXPECT_EQ(keys(j), (std::vector<std::string>{"n", "fr", "fs", "s", "m", "md"}));
  EXPECT_EQ(j["n"], "a.jpg");
  // A regular file has no type bits, so the stored mode is just the permissions.
  EXPECT_EQ(j["md"], 0644);
  nlohmann::ordered_json e = r->emptyFolders;
  // The time is written even when unset, as the first second of year 1, whereas the other unset
  // fields leave no key.
  EXPECT_EQ(e.dump(), R"([{"fr":"photos/empty/","m":"0001-01-01T00:00:00Z"}])");
}

TEST(FilesInfo, WithoutGitIgnoreEverythingIsListed) {
  Tree t;
  Cwd cwd(t.work);
  auto r = GetFilesInfo({"photos"}, false, false, {});
  ASSERT_TRUE(r);
  // The five entries kept under photos before, plus b.log, trip/d.log, build/out.bin and
  // trip/build/deep.txt. The folders build and trip/build raise the count from 4 to 6.
  EXPECT_EQ(r->files.size(), 9u);
  EXPECT_EQ(r->folderCount, 6);
}

TEST(FilesInfo, WorkingFolderGitIgnoreSkipsNamedFolderButNotItsArchive) {
  Tree t;
  Cwd cwd(t.work);
  // This pattern lies outside photos and matches the very folder named in the call, so the walk
  // skips it whole and counts no folder for it.
  WriteFile(t.work + "/.gitignore", "photos\n");
  auto walked = GetFilesInfo({"photos", "notes.txt"}, false, true, {});
  ASSERT_TRUE(walked);
  ASSERT_EQ(walked->files.size(), 1u);
  EXPECT_EQ(walked->files[0].Name, "notes.txt");
  EXPECT_EQ(walked->folderCount, 0);
  // The pattern has to match a full path with a trailing slash just as it matches the relative
  // name.
  auto absolute = GetFilesInfo({t.photos + "/"}, false, true, {});
  ASSERT_TRUE(absolute);
  EXPECT_TRUE(absolute->files.empty());

  // Zipping ignores the working folder's pattern for the named folder, but the .gitignore inside
  // photos still filters the content: b.log, trip/d.log and both build folders are missing from
  // the archive. The symlink is not stored either.
  auto zipped = GetFilesInfo({"photos"}, true, true, {});
  ASSERT_TRUE(zipped) << zipped.error().text();
  ASSERT_EQ(zipped->files.size(), 1u);
  std::string list = testfiles::Run("unzip -Z1 photos.zip");
  EXPECT_EQ(list, "photos/\nphotos/.gitignore\nphotos/a.jpg\nphotos/docs/\nphotos/docs/readme.md\nphotos/empty/\n"
                  "photos/trip/\nphotos/trip/c.jpg\n");
}

TEST(FilesInfo, ZipsFolderIntoOneMarkedRecord) {
  Tree t;
  Cwd cwd(t.work);
  // Exclusions reach inside the archive only: "trip" also drops the folder with everything below.
  auto r = GetFilesInfo({"photos/"}, true, false, {"trip", ".log"});
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->files.size(), 1u);
  const FileInfo& f = r->files[0];
  // The trailing slash of "photos/" must not reach the archive name.
  EXPECT_EQ(f.Name, "photos.zip");
  EXPECT_EQ(f.FolderRemote, "./");
  EXPECT_EQ(f.FolderSource, t.work);
  EXPECT_TRUE(f.TempFile);
  EXPECT_EQ(f.Size, testfiles::Lstat("photos.zip").st_size);
  EXPECT_EQ(r->folderCount, 0);
  EXPECT_TRUE(r->emptyFolders.empty());
  // The archive is flagged in its record and also named in this list on disk. The refused send
  // further down must leave the list as it is, without a second line.
  EXPECT_EQ(testfiles::ReadFile("zorv-marked-files.txt"), "photos.zip\n");
  EXPECT_EQ(keys(ToJson(f)), (std::vector<std::string>{"n", "fr", "fs", "s", "m", "md", "tf"}));

  // Starts at -1, so the check passes only if Run has stored an exit status of 0.
  int rc = -1;
  testfiles::Run("unzip -tq photos.zip >/dev/null", &rc);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(testfiles::Run("unzip -Z1 photos.zip"),
            "photos/\nphotos/.gitignore\nphotos/a.jpg\nphotos/build/\nphotos/build/out.bin\nphotos/docs/\n"
            "photos/docs/readme.md\nphotos/empty/\n");

  // A second send finds the archive in the way and neither marks nor offers it.
  auto again = GetFilesInfo({"photos"}, true, false, {});
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "file already exists: photos.zip");
  EXPECT_EQ(testfiles::ReadFile("zorv-marked-files.txt"), "photos.zip\n");
}

TEST(FilesInfo, NamesPatternsAndFailures) {
  Tree t;
  Cwd cwd(t.work);
  WriteFile(t.work + "/other.txt", "o");
  // A pattern without a match adds nothing and is no error, as "*.none" shows, but a plain name
  // that does not exist fails the whole call. A malformed pattern fails too. An empty err marks a
  // case that must succeed.
  struct Case {
    std::vector<std::string> names;
    std::vector<std::string> want;  // names of the records
    std::string err;
  } cases[] = {
      {{"*.txt"}, {"notes.txt", "other.txt"}, ""},
      {{"*.none", "notes.txt"}, {"notes.txt"}, ""},
      {{"photos/t*/*.jpg"}, {"c.jpg"}, ""},
      {{"photos/link"}, {"link"}, ""},
      {{"[*"}, {}, "syntax error in pattern"},
      {{"missing.txt"}, {}, "lstat missing.txt: No such file or directory"},
  };
  for (const auto& c : cases) {
    auto r = GetFilesInfo(c.names, false, false, {});
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.names[0];
      EXPECT_EQ(r.error().text(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << c.names[0] << ": " << r.error().text();
    std::vector<std::string> got;
    for (const auto& f : r->files) got.push_back(f.Name);
    EXPECT_EQ(got, c.want) << c.names[0];
  }
  // An empty folder named directly: one empty-folder record, one folder.
  auto e = GetFilesInfo({"photos/empty"}, false, false, {});
  ASSERT_TRUE(e);
  EXPECT_TRUE(e->files.empty());
  ASSERT_EQ(e->emptyFolders.size(), 1u);
  // The remote path begins at the named folder itself, so it is "empty/" and not "photos/empty/".
  EXPECT_EQ(e->emptyFolders[0].FolderRemote, "empty/");
  EXPECT_EQ(e->folderCount, 1);
}

// An archive of a folder holding the working folder never takes in itself or the marked list.
TEST(FilesInfo, ZipOfFolderHoldingWorkingFolder) {
  for (std::string name : {".", ".."}) {
    Tree t;
    Cwd cwd(t.work);
    // Put in place before packing, so the walk really meets it. The archive is also created below
    // the folder being packed, and taking it in would mean reading the file that is being written.
    WriteFile("zorv-marked-files.txt", "earlier.tmp\n");
    auto r = GetFilesInfo({name}, true, false, {"photos"});
    ASSERT_TRUE(r) << name << ": " << r.error().text();
    ASSERT_EQ(r->files.size(), 1u);
    std::string archive = r->files[0].Name;
    EXPECT_EQ(archive, name == "." ? "work.zip" : testfiles::fs::path(t.tmp.path).filename().string() + ".zip");
    std::string list = testfiles::Run("unzip -Z1 " + archive);
    // For ".." the root is the temporary folder's name, which is the archive name without the four
    // characters of ".zip", and the working folder lies one level below it.
    std::string root = name == "." ? "work/" : archive.substr(0, archive.size() - 4) + "/work/";
    EXPECT_NE(list.find(root + "notes.txt\n"), std::string::npos) << list;
    EXPECT_EQ(list.find(".zip"), std::string::npos) << list;
    EXPECT_EQ(list.find("zorv-marked-files.txt"), std::string::npos) << list;
    int rc = -1;
    testfiles::Run("unzip -tq " + archive + " >/dev/null", &rc);
    EXPECT_EQ(rc, 0);
  }
}

// Containment goes by whole path parts: "/a/bc" starts with the text "/a/b" but is not below it. A
// path counts as its own child, and an empty parent does not hold "/a".
TEST(FilesInfo, IsChildAndIsEmptyFolder) {
  struct Case {
    std::string parent, child;
    bool want;
  } cases[] = {
      {"/a/b", "/a/b/c", true}, {"/a/b", "/a/b", true}, {"/a/b", "/a/bc", false},
      {"/a/b", "/a", false},     {"", "/a", false},       {"a", "a/b", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isChild(c.parent, c.child), c.want) << c.parent << " " << c.child;

  TempDir tmp;
  std::filesystem::create_directories(tmp / "empty");
  WriteFile(tmp / "full/x", "x");
  EXPECT_TRUE(isEmptyFolder(tmp / "empty").value());
  EXPECT_FALSE(isEmptyFolder(tmp / "full").value());
  // Here the Result itself is a failure, because the folder does not exist. The two checks above
  // look at the value inside a successful Result, so "not empty" and "could not tell" stay
  // distinct.
  EXPECT_FALSE(isEmptyFolder(tmp / "missing"));
}

TEST(FileInfoJson, TimesAndRoundTrip) {
  // A FileTime holds UTC seconds, nanoseconds and the zone offset in seconds. With offset 7200,
  // 22:13:20 UTC is written as 00:13:20 on the next day with "+02:00", and 500000000 nanoseconds
  // shrink to ".5" as trailing zeros are cut. The offset must survive parsing, since the whole
  // struct is compared.
  struct Case {
    FileTime t;
    std::string text;
  } cases[] = {
      {FileTime{}, "0001-01-01T00:00:00Z"},
      {FileTime{1700000000, 123456789, 0}, "2023-11-14T22:13:20.123456789Z"},
      {FileTime{1700000000, 500000000, 7200}, "2023-11-15T00:13:20.5+02:00"},
      {FileTime{-86400, 0, -19800}, "1969-12-30T18:30:00-05:30"},
      {FileTime{253402300799, 10, 0}, "9999-12-31T23:59:59.00000001Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(c.t), c.text);
    auto back = ParseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  // One second after the last case above the year takes five digits; this is checked for
  // formatting alone and not for parsing back.
  EXPECT_EQ(FormatRFC3339Nano(FileTime{253402300800, 0, 0}), "10000-01-01T00:00:00Z");
  // Month 13, 29 February in a year that is not a leap year, a space in place of the T, and plain
  // nonsense.
  for (std::string bad : {"2023-13-01T00:00:00Z", "2023-02-29T00:00:00Z", "2023-01-01 00:00:00Z", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }

  // Each field differs from its default, so no key is left out and the text pins the complete
  // order. The hash bytes de ad be become "3q2+" in base64, and the mode 134218239 is the symlink
  // bit 134217728 plus 0777, which is 511.
  FileInfo full{"a b.txt", "dir/", "/src/dir", {0xde, 0xad, 0xbe}, 1234, FileTime{1700000000, 1, 3600},
                true,      true,   "target",   mode::kSymlink | 0777, true, true};
  nlohmann::ordered_json j = ToJson(full);
  EXPECT_EQ(j.dump(),
            R"({"n":"a b.txt","fr":"dir/","fs":"/src/dir","h":"3q2+","s":1234,"m":"2023-11-14T23:13:20.000000001+01:00",)"
            R"("c":true,"e":true,"sy":"target","md":134218239,"tf":true,"ig":true})");
  auto back = FileInfoFromJson(nlohmann::json::parse(j.dump()));
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, full);

  // These texts are well-formed JSON, so the refusal has to come from the field checks: a wrong
  // type, a negative mode, base64 of a bad length, an unreadable time, and an array where a record
  // belongs.
  for (std::string bad : {R"({"s":"1"})", R"({"md":-1})", R"({"h":"abc"})", R"({"m":"yesterday"})", R"([])"}) {
    EXPECT_FALSE(FileInfoFromJson(nlohmann::json::parse(bad))) << bad;
  }
}

TEST(FileInfoJson, DirectTextIsNlohmannsText) {
  FileInfo full{"a b.txt", "dir/", "/src/dir", {0xde, 0xad, 0xbe}, 1234, FileTime{1700000000, 1, 3600},
                true,      true,   "target",   mode::kSymlink | 0777, true, true};
  std::vector<FileInfo> cases{full, FileInfo{}};
  // Covers quotes and backslashes, control characters, valid multibyte text, invalid bytes and a
  // sequence cut short. FolderRemote adds a slash, so the cut sequence is tried both at the end of
  // a string and before another character.
  for (std::string name : {std::string("q\"uote\\back"), std::string("tab\tnl\ncr\r\x01\x1f\x7f"),
                           std::string("\u00e9t\u00e9 \u65e5\u672c"), std::string("bad\xff\xfe utf8 \xc3"),
                           std::string("\xe2\x82")}) {
    FileInfo f;
    f.Name = name;
    f.FolderRemote = name + "/";
    f.Symlink = name;
    f.Size = -5;
    cases.push_back(f);
  }
  for (const auto& f : cases) {
    std::string direct;
    AppendJson(direct, f);
    // The replace handler swaps invalid UTF-8 for the replacement character; nlohmann's default
    // handler would throw on such names. AppendJson must produce the same bytes.
    EXPECT_EQ(direct, ToJson(f).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)) << f.Name;
  }
}

// The file list as the tree reader took it: the whole text parsed, then each list's records.
Result<SenderLists> treeRead(std::string_view text) {
  // With exceptions switched off, a syntax error comes back as a discarded value. For a repeated
  // key the parser keeps the last value, and the streaming reader has to agree.
  auto j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid character in the file list");
  SenderLists out;
  // A null list counts as absent, while an empty array counts as present.
  out.filesPresent = j.contains("FilesToTransfer") && !j["FilesToTransfer"].is_null();
  // Files are read before empty folders whatever their order in the text, so when both lists hold
  // a bad record the fault in the files is the one reported.
  for (auto [key, into] : {std::pair{"FilesToTransfer", &out.files}, std::pair{"EmptyFoldersToTransfer", &out.emptyFolders}}) {
    if (!j.contains(key) || j[key].is_null()) continue;
    if (!j[key].is_array()) return Fail("bad file list");
    for (const auto& e : j[key]) into->push_back(TRY(FileInfoFromJson(e)));
  }
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (it.key() == "FilesToTransfer" || it.key() == "EmptyFoldersToTransfer") continue;
    // Nested values are reduced to an empty object or array, because only their kind is compared;
    // plain values are kept whole.
    out.rest[it.key()] = it->is_object() ? nlohmann::json::object() : it->is_array() ? nlohmann::json::array() : *it;
  }
  return out;
}

TEST(FileListReader, ReadsWhatTheTreeReaderRead) {
  const std::string rec = R"({"n":"a","fr":"./","fs":"/s","h":"3q2+","s":5,"m":"2023-11-14T22:13:20Z","md":420})";
  // Repeats are the delicate part. In a record holding "n":"a" and later "n":"b" the name is b,
  // and a second FilesToTransfer replaces the first, even a faulty first one or when the second is
  // null. The fault cases fix which error is named when several are present.
  const std::string texts[] = {
      // What senders write, and the same with the lists absent, null or empty.
      R"({"FilesToTransfer":[)" + rec + "," + rec + R"(],"EmptyFoldersToTransfer":[{"fr":"e/"}],)"
          R"("TotalNumberFolders":2,"MachineID":"m","Ask":false,"SendingText":false,"NoCompress":true,"HashAlgorithm":""})",
      R"({"TotalNumberFolders":0})",
      R"({"FilesToTransfer":null,"EmptyFoldersToTransfer":null})",
      R"({"FilesToTransfer":[],"EmptyFoldersToTransfer":[]})",
      // Space, unknown keys and values of every kind where nobody reads them, a later key winning.
      " { \"FilesToTransfer\" : [ " + rec + R"( ] , "x":{"FilesToTransfer":[1]},"y":[[{}]],"Ask":true,"Ask":1.5})",
      R"({"FilesToTransfer":[{"n":"a","zz":{"n":5},"n":"b","c":null,"s":-3}],"FilesToTransfer":[{"n":"c"}]})",
      R"({"FilesToTransfer":[{"n":"bad"}],"FilesToTransfer":null})",
      R"({"FilesToTransfer":[{"s":18446744073709551615}]})",
      R"({"FilesToTransfer":[{"md":4294967296}]})",
      R"({"FilesToTransfer":[{"md":-1}]})",
      R"({"FilesToTransfer":[{"s":1.0}]})",
      // Faults: which one is named first.
      R"({"FilesToTransfer":[{"n":5,"h":"abc"}]})",
      R"({"FilesToTransfer":[{"h":"abc","m":"x"}]})",
      R"({"FilesToTransfer":[{"m":"yesterday","c":"yes"}]})",
      R"({"FilesToTransfer":[{"c":1},{"n":5}]})",
      R"({"FilesToTransfer":[{"sy":[]}]})",
      R"({"FilesToTransfer":[1,{"n":5}]})",
      R"({"FilesToTransfer":[[{"n":"a"}]]})",
      R"({"FilesToTransfer":{"n":"a"}})",
      R"({"FilesToTransfer":"a"})",
      R"({"EmptyFoldersToTransfer":[{"fr":1}],"FilesToTransfer":[{"n":2}]})",
      R"({"EmptyFoldersToTransfer":7})",
      R"({"FilesToTransfer":[)" + rec + "]",
      R"({"FilesToTransfer":[]}x)",
      "[]",
      "5",
      "",
      "{\"FilesToTransfer\":[{\"n\":\"\xff\"}]}",
  };
  for (const auto& text : texts) {
    auto want = treeRead(text);
    auto got = ReadSenderLists(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    // The message is built only when the two readers disagree, so exactly one of them holds an
    // error, and the condition picks that one.
    ASSERT_EQ(bool(got), bool(want)) << text << ": " << (got ? want.error().text() : got.error().text());
    if (!want) {
      EXPECT_EQ(got.error().text(), want.error().text()) << text;
      continue;
    }
    EXPECT_EQ(got->filesPresent, want->filesPresent) << text;
    EXPECT_EQ(got->files, want->files) << text;
    EXPECT_EQ(got->emptyFolders, want->emptyFolders) << text;
    EXPECT_EQ(got->rest, want->rest) << text;
  }
}

}  // namespace
}  // namespace zorv
