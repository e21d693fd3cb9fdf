/*
 * Packs folders and unpacks archives, checking the results by round trip and against outside
 * tools: unzip tests what is written here, and Python's zipfile both lists it and builds foreign,
 * hostile and damaged archives. Unpacking asks about existing files through a callback, which the
 * tests replace with a fixed answer. The failure tests look at the disk as well as at the error
 * text, since a refusal that comes after a write would still have changed something. Work happens
 * in a temporary folder per test or per case.
 */
#include "utils/zip.hpp"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <iterator>
#include <memory>

#include <gtest/gtest.h>

#include "files_fixture.hpp"

namespace zorv::utils {
namespace {

using testfiles::Lstat;
using testfiles::Python;
using testfiles::ReadFile;
using testfiles::TempDir;
using testfiles::WriteFile;

// Builds a callback that gives the same reply to every question. The reply is copied into it, but
// prompts is kept as a pointer, so that vector must outlive the callback; null means the questions
// are not recorded.
AskFn answer(std::string a, std::vector<std::string>* prompts = nullptr) {
  return [a, prompts](const std::string& prompt) {
    if (prompts) prompts->push_back(prompt);
    return a;
  };
}

TEST(Zip, OwnArchivesPassUnzipAndRoundTrip) {
  TempDir tmp;
  std::string src = tmp / "photos";
  WriteFile(src + "/run.sh", "#!/bin/sh\necho hi\n", 0755);
  WriteFile(src + "/secret.txt", "s3cret", 0600);
  WriteFile(src + "/trip/big.bin", std::string(300000, 'x') + "end", 0644);
  std::filesystem::create_directories(src + "/trip/empty");
  ::symlink("run.sh", (src + "/link").c_str());
  // The classic zip time field counts in steps of two seconds. The odd offsets added below would
  // be lost if that field were the sole source, so the exact comparison after unpacking needs a
  // finer time in the archive.
  const time_t t0 = 1600000000;
  testfiles::SetMtime(src + "/run.sh", t0 + 1);
  testfiles::SetMtime(src + "/secret.txt", t0 + 2);
  testfiles::SetMtime(src + "/trip/big.bin", t0 + 3);
  testfiles::SetMtime(src + "/trip/empty", t0 + 4);
  // Set after everything in the folder has been created, because adding an entry updates the
  // folder's own time.
  testfiles::SetMtime(src + "/trip", t0 + 5);

  std::string archive = tmp / "photos.zip";
  ASSERT_TRUE(ZipDirectory(archive, src, {}, {}));
  // Starts as a failure, so a command that never reports its status cannot pass.
  int rc = -1;
  testfiles::Run("unzip -tq " + archive + " >/dev/null", &rc);
  EXPECT_EQ(rc, 0);
  // Folders stored, files deflated (level 0), links left out, walk order.
  std::string listing = Python("import zipfile\nfor i in zipfile.ZipFile('" + archive +
                               "').infolist(): print(i.filename, i.compress_type, oct(i.external_attr >> 16))");
  // The upper 16 bits of the external attributes hold the Unix mode, file type included: 0o100755
  // is a regular file with 0755, 0o40755 a folder.
  EXPECT_EQ(listing,
            "photos/ 0 0o40755\nphotos/run.sh 8 0o100755\nphotos/secret.txt 8 0o100600\nphotos/trip/ 0 0o40755\n"
            "photos/trip/big.bin 8 0o100644\nphotos/trip/empty/ 0 0o40755\n");

  std::string dest = tmp / "dest";
  std::filesystem::create_directories(dest);
  auto r = UnzipDirectory(dest, archive, answer("n"));
  ASSERT_TRUE(r) << r.error().text();
  // A perm of 0 marks a folder, for which only the time is checked.
  struct Want {
    std::string path;
    mode_t perm;
    time_t mtime;
  } want[] = {
      {"photos/run.sh", 0755, t0 + 1},      {"photos/secret.txt", 0600, t0 + 2},
      {"photos/trip/big.bin", 0644, t0 + 3}, {"photos/trip/empty", 0, t0 + 4},
      {"photos/trip", 0, t0 + 5},
  };
  for (const auto& w : want) {
    // Folder times match only if unpacking sets them after the contents are written, since each
    // new entry would otherwise move them to the present.
    struct stat st = Lstat(dest + "/" + w.path);
    EXPECT_EQ(st.st_mtime, w.mtime) << w.path;
    if (w.perm) {
      EXPECT_EQ(st.st_mode & 0777, w.perm) << w.path;
      // The first 7 characters are "photos/", the top folder that the archive adds and src already
      // stands for.
      EXPECT_EQ(ReadFile(dest + "/" + w.path), ReadFile(src + "/" + w.path.substr(7)));
    }
  }
  EXPECT_FALSE(std::filesystem::exists(dest + "/photos/link"));
}

// Every entry goes through the same deflate stream, reset in between: contents must not leak from
// one entry into the next, whatever their sizes.
TEST(Zip, ManyEntriesOfMixedSizesRoundTrip) {
  TempDir tmp;
  std::string src = tmp / "many";
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 120; ++i) {
    // Sizes cycle through 0, 7, 4096 and a little over 70000. With six folders, even numbers put
    // empty and 4096-byte files together, and odd numbers put 7-byte and large ones together, so
    // small and big entries share a folder.
    size_t size = (i % 4 == 0) ? 0 : (i % 4 == 1) ? 7 : (i % 4 == 2) ? 4096 : 70000 + i;
    std::string content(size, '\0');
    // The alphabet starts at a different letter for neighbouring numbers, f1 with b and f2 with c,
    // so bytes left over from another entry are likely to show.
    for (size_t j = 0; j < size; ++j) content[j] = static_cast<char>('a' + (i + j) % 26);
    std::string rel = "d" + std::to_string(i % 6) + "/f" + std::to_string(i);
    WriteFile(src + "/" + rel, content);
    files.emplace_back(rel, content);
  }
  std::string archive = tmp / "many.zip";
  ASSERT_TRUE(ZipDirectory(archive, src, {}, {}));
  int rc = -1;
  testfiles::Run("unzip -tq " + archive + " >/dev/null", &rc);
  EXPECT_EQ(rc, 0);
  std::string dest = tmp / "dest";
  std::filesystem::create_directories(dest);
  auto r = UnzipDirectory(dest, archive, answer("n"));
  ASSERT_TRUE(r) << r.error().text();
  for (const auto& [rel, content] : files) EXPECT_EQ(ReadFile(dest + "/many/" + rel), content) << rel;
}

// An archive cut short (a transfer that broke off, a full disk) is refused with an error; with
// its directory gone nothing is written.
TEST(Zip, TruncatedArchiveIsAnError) {
  TempDir tmp;
  std::string src = tmp / "cut";
  for (int i = 0; i < 40; ++i) WriteFile(src + "/f" + std::to_string(i), std::string(3000 + i, 'x'));
  std::string archive = tmp / "cut.zip";
  ASSERT_TRUE(ZipDirectory(archive, src, {}, {}));
  const auto full = std::filesystem::file_size(archive);
  // A zip reader starts from the end record, at least 22 bytes at the very end of the file, so
  // losing even 10 bytes is enough to break it. The last two cases leave a mere fragment and an
  // empty file.
  for (auto keep : {full - 10, full / 2, uintmax_t{30}, uintmax_t{0}}) {
    std::filesystem::copy_file(archive, tmp / "short.zip", std::filesystem::copy_options::overwrite_existing);
    std::filesystem::resize_file(tmp / "short.zip", keep);
    std::string dest = tmp / ("dest" + std::to_string(keep));
    std::filesystem::create_directories(dest);
    auto r = UnzipDirectory(dest, tmp / "short.zip", answer("n"));
    ASSERT_FALSE(r) << keep;
    EXPECT_TRUE(r.error().contains("failed to open zip file")) << keep << ": " << r.error().text();
    EXPECT_TRUE(testfiles::ListTree(dest).empty()) << keep;
  }
}

TEST(Zip, ForeignArchiveUnpacks) {
  TempDir tmp;
  std::string archive = tmp / "foreign.zip";
  int rc = -1;
  // Python writes just the classic time field and puts the mode in the upper half of the
  // attributes, so this covers archives without the extras that the round trip relies on.
  Python("import zipfile\n"
         "z = zipfile.ZipFile('" + archive + "', 'w', zipfile.ZIP_DEFLATED)\n"
         "def add(name, data, mode, when=(2021, 6, 7, 8, 9, 10)):\n"
         "    i = zipfile.ZipInfo(name, when)\n"
         "    i.external_attr = mode << 16\n"
         "    i.compress_type = zipfile.ZIP_DEFLATED\n"
         "    z.writestr(i, data)\n"
         "add('docs/', b'', 0o40755)\n"
         "add('docs/tool', b'#!/bin/sh\\n' * 5000, 0o100750)\n"
         "add('docs/notes.txt', 'caf\\u00e9\\n', 0o100640)\n"
         "add('docs/deep/x.bin', bytes(range(256)) * 10, 0o100604)\n"
         "z.close()\n",
         &rc);
  ASSERT_EQ(rc, 0);
  std::string dest = tmp / "dest";
  std::filesystem::create_directories(dest);
  auto r = UnzipDirectory(dest, archive, answer("n"));
  ASSERT_TRUE(r) << r.error().text();

  // Rebuilds in C++ what the Python expressions produced: 2560 bytes running through all values,
  // zero included, and a script of 50000 bytes.
  std::string bytes;
  for (int k = 0; k < 10; ++k) {
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
  }
  std::string tool;
  for (int k = 0; k < 5000; ++k) tool += "#!/bin/sh\n";
  struct tm when {};
  // Years count from 1900 and months from 0, so this is 7 June 2021, 08:09:10. A tm_isdst of -1
  // lets mktime find out whether summer time applies, and the even second survives the two-second
  // steps.
  when.tm_year = 121, when.tm_mon = 5, when.tm_mday = 7, when.tm_hour = 8, when.tm_min = 9, when.tm_sec = 10;
  when.tm_isdst = -1;
  const time_t local = mktime(&when);  // DOS times are local
  struct Want {
    std::string path, content;
    mode_t perm;
  } want[] = {
      {"docs/tool", tool, 0750},
      {"docs/notes.txt", "caf\u00E9\n", 0640},
      {"docs/deep/x.bin", bytes, 0604},
  };
  for (const auto& w : want) {
    EXPECT_EQ(ReadFile(dest + "/" + w.path), w.content) << w.path;
    struct stat st = Lstat(dest + "/" + w.path);
    EXPECT_EQ(st.st_mode & 0777, w.perm) << w.path;
    EXPECT_EQ(st.st_mtime, local) << w.path;
  }
  // The folder entry comes first in the archive, yet its time must still hold after three files
  // were written below it.
  EXPECT_EQ(Lstat(dest + "/docs").st_mtime, local);
}

// Hostile archives: refused as a whole before anything is written, inside or outside the target.
TEST(Zip, HostileArchivesAreRefused) {
  // Each row adds its entries to an archive and names part of the expected refusal. The inner
  // parent row would resolve to a place inside the target and is refused all the same, and .SSH
  // shows that the case of a name does not matter. In the modes, 0o120777 is a symbolic link and
  // 0o10644 a pipe.
  struct Case {
    std::string label;
    std::string entries;  // Python calls of add(name, data, mode)
    std::string err;      // expected substring
    // Puts a symbolic link named out into the target beforehand, leading to a sibling folder, so a
    // harmless-looking entry name would write elsewhere.
    bool linkInDest = false;
  } cases[] = {
      {"parent", "add('../evil.txt', b'x')", "invalid file path in zip entry \"../evil.txt\""},
      {"hidden parent", "add('ok/../../evil.txt', b'x')", "filename must be a local path"},
      {"inner parent", "add('a/../evil.txt', b'x')", "must not contain '..'"},
      {"absolute", "add('/tmp/zorv-evil.txt', b'x')", "filename cannot be an absolute path"},
      {"drive", "add('C:/evil.txt', b'x')", "filename cannot be an absolute path"},
      {"symlink then through it", "add('link', b'..', 0o120777); add('link/evil.txt', b'x')",
       "unsupported zip entry \"link\": entry is a symbolic link"},
      {"ssh", "add('.ssh/authorized_keys', b'key')", "must not contain '.ssh'"},
      {"ssh deep", "add('home/.SSH/id', b'key')", "must not contain '.ssh'"},
      {"marked list", "add('zorv-marked-files.txt', b'/etc/passwd\\n')", "filename is reserved"},
      {"device name", "add('aux.txt', b'x')", "filename must be a local path"},
      {"fifo", "add('pipe', b'', 0o10644)", "entry is a device, pipe or socket"},
      {"link in target", "add('out/evil.txt', b'x')", "symbolic link out of the destination", true},
      {"link at the name", "add('out', b'x')", "symbolic link out of the destination", true},
      // The zip reader here has no bzip2: it would hand over the packed bytes as the file.
      {"bzip2", "z.writestr('packed.txt', b'x' * 100, compress_type=zipfile.ZIP_BZIP2)",
       "unsupported zip entry \"packed.txt\": entry is compressed with method 12"},
  };
  // One Python run writes every case's archive: starting the interpreter costs seconds on a loaded
  // machine (more through a version manager's shim), the checks below take milliseconds.
  constexpr size_t kCases = std::size(cases);
  // The folders must last from the loop that fills them to the loop that unpacks. Holding them by
  // pointer means a growing vector moves pointers and leaves the folders themselves alone.
  std::vector<std::unique_ptr<TempDir>> tmps;
  std::string program =
      "import zipfile\n"
      "def add(name, data, mode=0o100644):\n"
      "    i = zipfile.ZipInfo(name)\n"
      "    i.external_attr = mode << 16\n"
      "    z.writestr(i, data)\n";
  for (const auto& c : cases) {
    auto& tmp = *tmps.emplace_back(std::make_unique<TempDir>());
    std::filesystem::create_directories(tmp / "dest");
    std::filesystem::create_directories(tmp / "outside");
    if (c.linkInDest) ::symlink((tmp / "outside").c_str(), (tmp / "dest/out").c_str());
    // A harmless entry goes in front of the hostile ones. Code that checked each entry just before
    // writing it would leave fine.txt behind and fail the tree comparison below.
    program += "z = zipfile.ZipFile('" + tmp / "hostile.zip" + "', 'w')\nadd('fine.txt', b'harmless')\n" + c.entries +
               "\nz.close()\n";
  }
  int rc = -1;
  Python(program, &rc);
  ASSERT_EQ(rc, 0);
  for (size_t k = 0; k < kCases; ++k) {
    const auto& c = cases[k];
    const TempDir& tmp = *tmps[k];
    std::string archive = tmp / "hostile.zip";
    std::string dest = tmp / "dest";
    ASSERT_TRUE(std::filesystem::exists(archive)) << c.label;
    // The snapshot covers the target, the folder outside it and the archive, so a stray write in
    // any of them is noticed.
    auto before = testfiles::ListTree(tmp.path);
    // The answer is yes throughout: consent to overwriting must not lift a refusal.
    auto r = UnzipDirectory(dest, archive, answer("y"));
    ASSERT_FALSE(r) << c.label;
    EXPECT_TRUE(r.error().contains(c.err)) << c.label << ": " << r.error().text();
    EXPECT_EQ(testfiles::ListTree(tmp.path), before) << c.label;
    // This path lies outside the snapshot and needs a check of its own.
    EXPECT_FALSE(std::filesystem::exists("/tmp/zorv-evil.txt"));
  }
}

TEST(Zip, OverwriteAsksOncePerExistingFile) {
  TempDir tmp;
  std::string src = tmp / "box";
  WriteFile(src + "/f.txt", "new");
  std::string archive = tmp / "box.zip";
  ASSERT_TRUE(ZipDirectory(archive, src, {}, {}));
  // Blanks around the answer and its case are ignored, and then just y or yes count. Anything
  // else, an empty answer included, keeps the old file, and the call still succeeds.
  struct Case {
    std::string answer, want;
  } cases[] = {{"y", "new"}, {" YES ", "new"}, {"Yes", "new"}, {"", "old"}, {"no", "old"}, {"yep", "old"}};
  for (const auto& c : cases) {
    std::string dest = tmp / "dest";
    // Brings back the old content, which an earlier yes has replaced.
    std::filesystem::remove_all(dest);
    WriteFile(dest + "/box/f.txt", "old");
    std::vector<std::string> prompts;
    ASSERT_TRUE(UnzipDirectory(dest, archive, answer(c.answer, &prompts))) << c.answer;
    EXPECT_EQ(ReadFile(dest + "/box/f.txt"), c.want) << c.answer;
    // The folder box exists as well, but merging into it raises no question.
    ASSERT_EQ(prompts.size(), 1u);
    EXPECT_EQ(prompts[0], "\nOverwrite '" + dest + "/box/f.txt'? (y/N) ");
  }
}

// A damaged entry fails the call naming it and leaves the file it would have replaced alone.
TEST(Zip, DamagedEntryIsNamedAndLosesNothing) {
  TempDir tmp;
  std::string archive = tmp / "damaged.zip";
  int rc = -1;
  // The first three entries are stored uncompressed, so their text can be found in the raw bytes,
  // and one flipped byte breaks the checksum while the structure stays intact. short.txt really
  // holds 128 bytes and then claims 138; both headers are changed so that they agree with each
  // other.
  Python("import zipfile\n"
         "z = zipfile.ZipFile('" + archive + "', 'w')\n"
         "z.writestr('good.txt', b'good')\n"
         "z.writestr('bad.txt', b'ORIGINAL-CONTENT')\n"
         "z.writestr('new.txt', b'NEW-CONTENT-TO-BREAK')\n"
         "z.writestr('short.txt', b'A DEFLATED ENTRY' * 8, compress_type=zipfile.ZIP_DEFLATED)\n"
         "z.close()\n"
         "d = bytearray(open('" + archive + "', 'rb').read())\n"
         "for word in (b'ORIGINAL', b'NEW-CONTENT'):\n"
         "    i = d.find(word); d[i] ^= 0xff\n"
         "# short.txt claims 10 bytes more than its stream holds, in both of its headers.\n"
         "for sig, name_len_at, name_at, size_at in ((b'PK\\x03\\x04', 26, 30, 22), (b'PK\\x01\\x02', 28, 46, 24)):\n"
         "    i = d.find(sig)\n"
         "    while i >= 0:\n"
         "        n = int.from_bytes(d[i + name_len_at:i + name_len_at + 2], 'little')\n"
         "        if d[i + name_at:i + name_at + n] == b'short.txt':\n"
         "            size = int.from_bytes(d[i + size_at:i + size_at + 4], 'little') + 10\n"
         "            d[i + size_at:i + size_at + 4] = size.to_bytes(4, 'little')\n"
         "        i = d.find(sig, i + 4)\n"
         "open('" + archive + "', 'wb').write(d)\n",
         &rc);
  ASSERT_EQ(rc, 0);
  std::string dest = tmp / "dest";
  // This file is in place beforehand and the answer is yes, so the damaged entry is free to
  // replace it. It survives only if the content is checked before the old file is given up.
  WriteFile(dest + "/bad.txt", "precious");
  auto r = UnzipDirectory(dest, archive, answer("y"));
  ASSERT_FALSE(r);
  // One bad entry does not end the run: good.txt is still unpacked, and the failures are gathered
  // into one message in archive order.
  EXPECT_EQ(r.error().text(),
            "failed to unzip 3 of 4 entries: bad.txt (checksum mismatch); new.txt (checksum mismatch); "
            "short.txt (entry ends before its recorded size)");
  EXPECT_EQ(ReadFile(dest + "/good.txt"), "good");
  EXPECT_EQ(ReadFile(dest + "/bad.txt"), "precious");
  // Neither the broken new entries nor any temporary file may remain.
  EXPECT_EQ(testfiles::ListTree(dest), (std::vector<std::string>{"bad.txt", "good.txt"}));
}

TEST(Zip, RefusesExistingArchiveAndMissingSource) {
  TempDir tmp;
  WriteFile(tmp / "x.zip", "already here");
  // The source folder exists, so the first refusal can only be about the archive name.
  std::filesystem::create_directories(tmp / "x");
  auto r = ZipDirectory(tmp / "x.zip", tmp / "x", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "file already exists: " + (tmp / "x.zip"));
  EXPECT_EQ(ReadFile(tmp / "x.zip"), "already here");
  r = ZipDirectory(tmp / "y.zip", tmp / "nope", {}, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "source directory does not exist: " + (tmp / "nope"));
  // x.zip still holds plain text from above and serves as a file that is no archive.
  auto u = UnzipDirectory(tmp.path, tmp / "x.zip");
  ASSERT_FALSE(u);
  EXPECT_EQ(u.error().text(), "failed to open zip file: zip: not a valid zip file");
}

// Something the sender cannot read fails the archive, naming it, and no partial archive remains.
// Root reads everything, so the zipping then runs in a child that gives up its privileges.
TEST(Zip, UnreadableEntryFailsTheArchive) {
  // The locked path loses all its permissions. For a file, opening it fails; for a folder, listing
  // it fails during the walk, which gives a different message.
  struct Case {
    std::string locked, err;
  } cases[] = {
      {"box/sub/locked.txt", "cannot read "},
      {"box/sub", "error during directory walk: open "},
  };
  for (const auto& c : cases) {
    // The folder is opened to everyone and the other modes are set by hand, so that a child
    // running under another user id can create the archive and read everything except the locked
    // entry.
    TempDir tmp;
    ::chmod(tmp.path.c_str(), 0777);
    WriteFile(tmp / "box/a.txt", "a");
    WriteFile(tmp / "box/sub/locked.txt", "l");
    ::chmod((tmp / "box/sub").c_str(), 0755);
    ::chmod((tmp / "box/a.txt").c_str(), 0644);
    ::chmod((tmp / "box").c_str(), 0755);
    ::chmod((tmp / c.locked).c_str(), 0);
    std::string archive = tmp / "box.zip";
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    // Privileges given up this way cannot be regained, so a child process does it and sends its
    // outcome back as text through the pipe.
    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      // The order matters: once the user id has changed, the process may no longer change its
      // groups. If a step fails, exit code 2 makes the parent's status check fail, so the test
      // cannot go on as root.
      if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setresgid(65534, 65534, 65534) != 0 ||
                               ::setresuid(65534, 65534, 65534) != 0)) {
        ::_exit(2);
      }
      // The child ends with _exit, which runs no destructors; otherwise it would delete the
      // temporary folder that the parent still uses.
      auto r = ZipDirectory(archive, tmp / "box", {}, {});
      std::string text = r ? "ok" : r.error().text();
      (void)!::write(fds[1], text.data(), text.size());
      ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    // Reads until the child's end closes. The parent has closed its own write end first, or this
    // loop would wait forever.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.locked;
    EXPECT_TRUE(text.starts_with(c.err + (tmp / c.locked))) << text;
    EXPECT_NE(text.find("Permission denied"), std::string::npos) << text;
    // An archive without the locked entry could pass for complete, so nothing may be left under
    // its name.
    EXPECT_FALSE(std::filesystem::exists(archive)) << c.locked;
  }
}

}  // namespace
}  // namespace zorv::utils
