/*
 * Builds the options and the list of paths for a send and hands them to the engine. Input is text,
 * named paths or piped standard input; text and piped data go into a temporary file first, so the
 * later steps deal only with paths. Saved settings are merged before the code phrase is settled,
 * because they may supply one. The collected files are filtered before the transfer is created,
 * and the temporary file lives until SendAction returns.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include "base/log.hpp"
#include "base/text.hpp"
#include "cli/app.hpp"
#include "cli/cli.hpp"
#include "cli/engine.hpp"
#include "cli/remember.hpp"
#include "crypt/random.hpp"
#include "utils/code_phrase.hpp"
#include "utils/marked_files.hpp"
#include "zorv/saved_options.hpp"

namespace zorv::cli {
namespace {

Error sysErr(std::string_view op, std::string_view path, int err) {
  return Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

// write may take fewer bytes than asked, so p and n move on by what was taken: if 4 of 10 bytes go
// out, the next call writes 6 from p + 4. An interrupted call is repeated with nothing advanced.
Result<> writeAll(int fd, const char* p, size_t n, const std::string& path) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return std::unexpected(sysErr("write", path, errno));
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// A new "zorv-stdin-<random>" in the working folder, owner-only, listed for removal at exit.
// fill writes its content; the file exists (and is listed) even when filling fails, so the
// caller's clean-up covers it.
template <class Fill>
Result<std::string> makeTempFile(Fill fill, std::string& made) {
  std::string path;
  int fd = -1;
  // Only a name already in use leads to another try; other open errors return at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    uint64_t n = 0;
    crypt::FillRandom(std::span(reinterpret_cast<uint8_t*>(&n), sizeof n), "can't make a temporary file name");
    path = "zorv-stdin-" + std::to_string(n % 10000000000ULL);
    // O_EXCL makes open fail if the name exists, even as a symbolic link, so no existing file is
    // overwritten.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return std::unexpected(sysErr("open", path, errno));
  }
  // Reached only when all 100 names were taken, hence the fixed EEXIST.
  if (fd < 0) return std::unexpected(sysErr("open", path, EEXIST));
  // Set before fill runs: this is the path that RemoveOnExit in SendAction unlinks.
  made = path;
  utils::MarkFileForRemoval(path);
  Result<> r = fill(fd, path);
  // The descriptor is closed whatever fill returned, but a close error counts only if fill
  // succeeded, so the first error is the one reported.
  if (::close(fd) != 0 && r) r = std::unexpected(sysErr("close", path, errno));
  if (!r) return std::unexpected(r.error());
  return path;
}

Result<std::string> getStdin(std::string& made) {
  return makeTempFile(
      [](int fd, const std::string& path) -> Result<> {
        char buf[65536];
        for (;;) {
          ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
          if (n < 0 && errno == EINTR) continue;
          if (n < 0) return std::unexpected(sysErr("read", "standard input", errno));
          // End of input. A pipe closed without data leaves an empty file, and its path is still
          // returned.
          if (n == 0) return Ok();
          TRY(writeAll(fd, buf, static_cast<size_t>(n), path));
        }
      },
      made);
}

Result<std::string> makeTempFileWithString(const std::string& text, std::string& made) {
  return makeTempFile(
      [&](int fd, const std::string& path) { return writeAll(fd, text.data(), text.size(), path); }, made);
}

// Removes the temporary input file on every way out of a send.
struct RemoveOnExit {
  std::string path;
  ~RemoveOnExit() {
    // An empty path means no temporary file was made, as when paths are named on the command line.
    if (!path.empty() && ::unlink(path.c_str()) != 0) {
      LOG_ERROR("{}", sysErr("remove", path, errno).text());
    }
  }
};

}  // namespace

std::vector<std::string> SendPorts(const Values& v) {
  int base = v.Int("port");
  if (base <= 0) base = 9009;
  int n = v.Int("transfers");
  // A send needs at least one data port.
  if (n <= 0) n = 4;
  std::vector<std::string> ports;
  // i runs up to and including n, giving one port more than the transfers: the defaults yield 9009
  // to 9013.
  for (int i = 0; i <= n; ++i) ports.push_back(std::to_string(base + i));
  return ports;
}

std::vector<std::string> ExcludeList(const std::string& exclude) {
  std::vector<std::string> out;
  size_t b = 0;
  for (;;) {
    size_t e = exclude.find(',', b);
    // " Build, ,.GIT" gives "build" and ".git"; the blank middle part is dropped below.
    std::string part = LowerAscii(TrimSpace(exclude.substr(b, e == std::string::npos ? std::string::npos : e - b)));
    if (!part.empty()) out.push_back(part);
    if (e == std::string::npos) break;
    b = e + 1;
  }
  return out;
}

void FilterExcluded(FilesInfo& info, const std::vector<std::string>& exclude) {
  // Without exclusions the folder count stays as it was collected.
  if (exclude.empty()) return;
  auto excluded = [&](const FileInfo& f) {
    // An exclusion matches anywhere in the joined path and may span the slash: "src/app" matches
    // folder "SRC" with name "App.cpp". Exclusions must already be lower-case, as ExcludeList
    // makes them.
    std::string path = LowerAscii(f.FolderRemote) + "/" + LowerAscii(f.Name);
    return std::any_of(exclude.begin(), exclude.end(),
                       [&](const std::string& x) { return path.find(x) != std::string::npos; });
  };
  std::erase_if(info.files, excluded);
  std::erase_if(info.emptyFolders, excluded);
  // Counts distinct FolderRemote values over what is left, so three files in two folders give 2.
  std::set<std::string> folders;
  for (const FileInfo& f : info.files) folders.insert(f.FolderRemote);
  for (const FileInfo& f : info.emptyFolders) folders.insert(f.FolderRemote);
  info.folderCount = static_cast<int64_t>(folders.size());
}

Result<> SendAction(const Values& v) {
  SetDebugLevel(v);
  CurrentEngine().SetProxies(v.String("socks5"), v.String("connect"));
  std::vector<std::string> exclude = ExcludeList(v.String("exclude"));

  Options o = SharedOptions(v);
  o.IsSender = true;
  o.SharedSecret = v.String("code");
  o.DisableLocal = v.Bool("no-local");
  o.IgnoreStdin = v.Bool("ignore-stdin");
  o.RelayPorts = SendPorts(v);
  o.NoMultiplexing = v.Bool("no-multi");
  o.SendingText = !v.String("text").empty();
  o.NoCompress = v.Bool("no-compress");
  o.HashAlgorithm = v.String("hash");
  o.ThrottleUpload = v.String("throttleUpload");
  o.ZipFolder = v.Bool("zip");
  o.GitIgnore = v.Bool("git");
  o.ShowQrCode = v.Bool("qrcode");
  o.Exclude = exclude;

  // Runs after the flag fields are filled, since it replaces those whose flags are unset. With
  // --remember the old settings are not read.
  if (!v.Bool("remember")) TRY(LoadSendConfig(v, o));

  // Declared before the transfer, so it is destroyed after it and the file outlasts the sending.
  RemoveOnExit temp;
  // Named paths and text win over standard input: a send run from a script or a service has
  // standard input redirected without meaning it to be sent.
  std::vector<std::string> paths;
  if (std::string text = v.String("text"); !text.empty()) {
    paths.push_back(TRY(makeTempFileWithString(text, temp.path)));
  } else if (!v.Args().empty()) {
    paths = v.Args();
  } else if (IsPiped() && !o.IgnoreStdin) {
    paths.push_back(TRY(getStdin(temp.path)));
  }
  if (paths.empty()) return Fail("must specify file: zorv send [filename(s) or folder]");

  // Outside classic mode a non-empty ZORV_SECRET replaces a code from --code or the saved
  // settings; in classic mode it is not read here.
  if (!ClassicEnabled()) {
    if (const char* secret = std::getenv("ZORV_SECRET"); secret && *secret) o.SharedSecret = secret;
  }
  if (o.SharedSecret.empty()) o.SharedSecret = utils::GetRandomName();

  FilesInfo info = TRY(GetFilesInfo(paths, o.ZipFolder, o.GitIgnore, o.Exclude));
  FilterExcluded(info, exclude);

  std::unique_ptr<Transfer> t = TRY(CurrentEngine().New(o));
  // After New, so options the engine rejects are not remembered; before Send, so a failed send
  // does not lose them.
  if (v.Bool("remember")) SaveSendConfig(v, o);
  return t->Send(info);
}

}  // namespace zorv::cli
