// File negotiation: the sender's file list, the receiver's checks and questions, the per-file
// decision (skip, resume, overwrite), the request for one file and the finish.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/json_text.hpp"
#include "base/log.hpp"
#include "utils/bytes.hpp"
#include "utils/filenames.hpp"
#include "utils/marked_files.hpp"
#include "zorv/chunks.hpp"
#include "zorv/client.hpp"
#include "zorv/console.hpp"
#include "zorv/file_list_reader.hpp"
#include "zorv/files_info.hpp"
#include "zorv/landing_hash.hpp"
#include "zorv/received_paths.hpp"
#include "zorv/session_util.hpp"
#include "zorv/wire.hpp"

namespace zorv {
namespace {

constexpr std::string_view kStdinPrefix = "zorv-stdin-";

// Typed reads of a peer's JSON: an absent or null key gives the default, a value of another type
// (a string for a flag, a fraction or 1e300 for a count) is an error rather than a conversion.
template <class T>
Result<T> field(const nlohmann::json& j, const char* key, T fallback) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return fallback;
  if constexpr (std::is_same_v<T, bool>) {
    if (it->is_boolean()) return it->template get<bool>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (it->is_string()) return it->template get<std::string>();
  } else {
    if (it->is_number_integer()) return it->template get<T>();
  }
  return Failf("bad value for \"{}\"", key);
}

// A JSON array of items, each written by put; null when there are none, as an empty list goes
// on the wire.
template <class T, class Put>
void appendArrayOrNull(std::string& out, const std::vector<T>& items, Put put) {
  if (items.empty()) {
    out += "null";
    return;
  }
  char sep = '[';
  for (const auto& item : items) {
    out += sep;
    sep = ',';
    put(out, item);
  }
  out += ']';
}

Result<std::vector<int64_t>> integerList(const nlohmann::json& j, const char* key) {
  std::vector<int64_t> out;
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return out;
  if (!it->is_array()) return Failf("bad value for \"{}\"", key);
  out.reserve(it->size());
  for (const auto& v : *it) {
    if (!v.is_number_integer()) return Failf("bad value for \"{}\"", key);
    out.push_back(v.get<int64_t>());
  }
  return out;
}

std::string folderPart(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? std::string() : p.substr(0, slash + 1);
}

// "FolderRemote" cleaned lexically: "." for the top, "a/b" for "a/b/". Its folder part (up to its
// last "/") is then empty for top-level entries and the parent for others, which is what the
// receiver's bar descriptions and folder lines are built from.
std::string cleanRemoteFolder(const std::string& folder) { return utils::CleanPath(folder); }

Result<> mkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  if (ec) return Failf("mkdir {}: {}", path, ec.message());
  return Ok();
}

// The mode a file created with 0666 gets under the process's mask, read once from the kernel's
// status (umask() itself would change the mask for every thread while it is read); none when it
// cannot be read.
std::optional<mode_t> createdMode() {
  static const std::optional<mode_t> mode = []() -> std::optional<mode_t> {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return std::nullopt;
    char line[256];
    std::optional<mode_t> out;
    while (std::fgets(line, sizeof line, f)) {
      unsigned mask = 0;
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        out = static_cast<mode_t>(0666 & ~mask);
        break;
      }
    }
    std::fclose(f);
    return out;
  }();
  return mode;
}

void setTimes(const std::string& path, const FileTime& t) {
  struct timespec ts[2];
  ts[0].tv_sec = static_cast<time_t>(t.sec);
  ts[0].tv_nsec = t.nsec;
  ts[1] = ts[0];
  if (::utimensat(AT_FDCWD, path.c_str(), ts, AT_SYMLINK_NOFOLLOW) != 0) {
    LOG_WARN("chtimes {}: {}", path, std::strerror(errno));
  }
}

// The resume scan, with its bar for files large enough to take a while.
std::vector<int64_t> scanMissing(Console& console, const std::string& path, int64_t size) {
  std::unique_ptr<SessionBar> bar;
  struct stat st {};
  // A file of another size is not scanned, so it shows no bar either.
  if (size > 10'485'760 && ::stat(path.c_str(), &st) == 0 && st.st_size == size) {
    std::string name = utils::BaseName(path);
    if (name.size() > 20) name = name.substr(0, 20) + "...";
    BarSettings s;
    s.max = size;
    s.description = "Checking " + name;
    s.fullWidth = true;
    s.clearOnFinish = true;
    s.scanBar = true;
    bar = console.MakeBar(std::move(s));
  }
  std::function<void(int64_t)> progress;
  if (bar) progress = [&](int64_t n) { bar->Add(n); };
  auto ranges = MissingChunks(path, size, kChunkSize, progress);
  if (bar) bar->Finish();
  return ranges;
}

}  // namespace

std::string Client::localPath(const FileInfo& f) const {
  std::string folder = f.FolderRemote;
  if (folder.empty() || folder == "./") return f.Name;
  if (folder.back() != '/') folder += '/';
  return utils::CleanPath(folder + f.Name);
}

Result<> Client::updateIfSenderChannelSecured() {
  if (!options_.IsSender || !step1_.load() || step2_.load()) return Ok();
  // Written from the list itself, under its lock: a copy of a list of 20,000 records cost more
  // than writing it out.
  std::unique_lock filesLock(pubMu_);
  const std::vector<FileInfo>& files = files_;
  // The null device alone is the placeholder of a session that only carries forwarding: it is
  // never announced, and no file list has reached the receiver.
  if (files.size() == 1 && files[0].Name == "null" && files[0].FolderSource == "/dev") return Ok();
  // The text nlohmann would make of the record (keys in this order), written directly.
  auto record = [](std::string& out, const FileInfo& f) { AppendJson(out, f); };
  auto flag = [](bool b) { return b ? "true" : "false"; };
  std::string text;
  text.reserve(files.size() * 160 + 256);
  JsonObjectText o(text);
  appendArrayOrNull(o.Key("FilesToTransfer"), files, record);
  filesLock.unlock();
  appendArrayOrNull(o.Key("EmptyFoldersToTransfer"), emptyFolders_, record);
  o.Key("TotalNumberFolders") += std::to_string(totalNumberFolders_);
  AppendJsonString(o.Key("MachineID"), MachineID());
  o.Key("Ask") += flag(options_.Ask);
  o.Key("SendingText") += flag(options_.SendingText);
  o.Key("NoCompress") += flag(options_.NoCompress);
  AppendJsonString(o.Key("HashAlgorithm"), options_.HashAlgorithm);
  o.Close();
  SessionMessage m;
  m.Type = "fileinfo";
  m.Bytes.assign(text.begin(), text.end());
  TRY(sendMessage(0, m));
  step2_ = true;
  return Ok();
}

Result<bool> Client::processMessageFileInfo(const SessionMessage& m) {
  if (step2_.load()) return Fail("the file list came twice");
  auto lists = TRY(ReadSenderLists(m.Bytes));
  const nlohmann::json& j = lists.rest;
  bool absent = !lists.filesPresent;
  std::vector<FileInfo> files = std::move(lists.files), folders = std::move(lists.emptyFolders);
  bool sendingText = TRY(field(j, "SendingText", false));
  bool noCompress = TRY(field(j, "NoCompress", false));
  std::string hashAlgorithm = TRY(field(j, "HashAlgorithm", std::string()));
  {
    std::lock_guard lock(pubMu_);
    options_.SendingText = sendingText;
    options_.NoCompress = noCompress;
    options_.HashAlgorithm = hashAlgorithm.empty() ? "xxhash" : hashAlgorithm;
  }
  totalNumberFolders_ = static_cast<int>(TRY(field<int64_t>(j, "TotalNumberFolders", 0)));
  bool senderAsk = TRY(field(j, "Ask", false));
  std::string senderMachine = TRY(field(j, "MachineID", std::string()));

  // Every name a peer announces is checked before anything is written.
  auto check = [&](FileInfo& f, bool isFolder) -> Result<> {
    std::string received = f.FolderRemote;
    f.FolderRemote = cleanRemoteFolder(utils::SanitizeFileName(received));
    f.Name = utils::SanitizeFileName(f.Name);
    if (f.FolderRemote.find(".ssh") != std::string::npos) return Failf("invalid path detected: '{}'", received);
    std::string p = isFolder ? utils::CleanPath(f.FolderRemote) : localPath(f);
    if (!isFolder && (f.Name.empty() || f.Name.find('/') != std::string::npos)) {
      return Failf("filename must be a local path: '{}'", f.Name);
    }
    TRY(utils::ValidFileName(p));
    TRY(receivedPaths_.CheckAnnounced(p, /*nameValid=*/true));
    if (f.Size < 0) return Failf("bad size {} for '{}'", f.Size, p);
    return Ok();
  };
  // A hostile or older sender may name one path twice: writing both would keep only one of them.
  // Found on the names as announced (the checks below clean them), reported after the checks.
  std::optional<std::string> collision;
  if (auto c = FindPathCollision(files, folders)) {
    auto announced = [](const FileInfo& f) { return utils::Quote(AnnouncedPath(f)); };
    std::string other = c->secondIsFolder ? "the empty folder " + utils::Quote(folders[c->second].FolderRemote)
                                          : announced(files[c->second]);
    collision = fmt::format("refusing the file list: {} and {} would both be written to '{}'", announced(files[c->first]),
                            other, c->path);
  }
  for (auto& f : files) TRY(check(f, false));
  for (auto& f : folders) TRY(check(f, true));
  if (collision) return Fail(*collision);

  totalNumberOfContents_ = static_cast<int>(files.size() + folders.size());
  bar_.SetTotal(totalNumberOfContents_);
  if (options_.SendingText) {
    std::lock_guard lock(pubMu_);
    options_.Stdout = true;
  }
  std::string filesPart = files.size() == 1 ? fmt::format("'{}'", files[0].Name) : fmt::format("{} files", files.size());
  std::string foldersPart = fmt::format("{} folders", totalNumberFolders_);
  int64_t total = 0;
  for (const auto& f : files) {
    total += f.Size;
    bar_.NoteName(f.Name);
  }
  if (options_.SendingText) {
    for (auto& f : files) {
      if (!f.Name.starts_with(kStdinPrefix)) continue;
      auto name = TRY(utils::RandomFileName());
      f.Name = utils::BaseName(name);
      f.FolderRemote = "./";
    }
  }
  {
    std::lock_guard lock(pubMu_);
    files_ = std::move(files);
  }
  emptyFolders_ = std::move(folders);

  std::string action = options_.SendingText ? "Display" : "Accept";
  std::string subject = options_.SendingText ? "text message" : filesPart;
  if (!options_.NoPrompt || options_.Ask || senderAsk) {
    std::string prompt;
    if (options_.Ask || senderAsk) {
      prompt = fmt::format("\rYour machine id is '{}'.\n{} {} ({}) from '{}'? (Y/n) ", MachineID(), action, subject,
                           utils::ByteCountDecimal(total), senderMachine);
    } else if (totalNumberFolders_ > 0) {
      prompt = fmt::format("\r{} {} and {} ({})? (Y/n) ", action, subject, foldersPart, utils::ByteCountDecimal(total));
    } else {
      prompt = fmt::format("\r{} {} ({})? (Y/n) ", action, subject, utils::ByteCountDecimal(total));
    }
    if (!console().Confirm(prompt, true)) {
      SessionMessage refuse;
      refuse.Type = "error";
      refuse.Message = std::string(kRefusingFiles);
      TRY(sendMessage(0, refuse));
      return Fail("refused files");
    }
  } else {
    console().Status(fmt::format("\rReceiving {} ({}) \n", subject, utils::ByteCountDecimal(total)));
  }
  console().Status(fmt::format("\nReceiving (<-{})\n", externalIPConnected_));

  for (size_t i = 0; i < emptyFolders_.size(); ++i) {
    std::string p = utils::CleanPath(emptyFolders_[i].FolderRemote);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) {
      TRY(createEmptyFolder(i));
      continue;
    }
    auto empty = isEmptyFolder(p);
    if (!empty || !*empty) {
      if (console().Confirm(fmt::format("\n{} already has some content in it. \nDo you want to overwrite it with an "
                                        "empty folder? (y/N) ",
                                        p),
                            false)) {
        TRY(createEmptyFolder(i));
      }
    }
  }
  if (absent) {
    successful_ = true;
    step3_ = true;
    step4_ = true;
    SessionMessage fin;
    fin.Type = "finished";
    TRY(sendMessage(0, fin));
  }
  step2_ = true;
  return false;
}

Result<> Client::createEmptyFolder(size_t index) {
  std::string p = utils::CleanPath(emptyFolders_[index].FolderRemote);
  TRY(receivedPaths_.Check(p));
  TRY(mkdirAll(p));
  console().Status(p + "\n");
  bar_.OneUnit(" ", !options_.SendingText);
  return Ok();
}

Result<> Client::createEmptyFileAndFinish(const FileInfo& f, size_t index) {
  (void)index;
  std::string p = localPath(f);
  std::string folder = utils::DirName(p);
  if (folder != "." && !folder.empty()) {
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) TRY(mkdirAll(folder));
  }
  TRY(receivedPaths_.Check(p));
  if (!f.Symlink.empty()) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0) {
      // Only a file or an empty folder gives way to a link; a folder with content stays.
      std::error_code ec;
      std::filesystem::remove(p, ec);
      if (ec) return Failf("remove {}: {}", p, ec.message());
    }
    // A link may now stand where a folder of a later entry was looked at.
    receivedPaths_.Forget();
    lastMadeFolder_.clear();
    if (::symlink(f.Symlink.c_str(), p.c_str()) != 0) return Failf("symlink {} {}: {}", f.Symlink, p, std::strerror(errno));
  } else {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) {
      LOG_ERROR("could not create {}: {}", p, std::strerror(errno));
      return Failf("open {}: {}", p, std::strerror(errno));
    }
    ::close(fd);
    pathsWritten_.insert(p);
  }
  std::string desc = files_.size() == 1 ? f.Name : " " + bar_.Padded(f.Name);
  bar_.OneUnit(desc, !options_.SendingText);
  return Ok();
}

Result<> Client::updateIfRecipientHasFileInfo() {
  if (options_.IsSender || !step2_.load() || step3_.load() || finishSent_) return Ok();
  const int n = static_cast<int>(files_.size());
  bool chosen = false;
  // The file `i` is the one asked for next.
  auto choose = [&](int i, const FileInfo& f, bool whole, bool exists) {
    currentNum_ = i;
    numberOfTransferredFiles_++;
    std::string folder = folderPart(f.FolderRemote);
    if (folder != lastFolder_ && n > 0 && !options_.SendingText && folder != "./") {
      console().Status(fmt::format("\r{}\n", folder));
    }
    lastFolder_ = folder;
    chosen = true;
    return recipientGetFileReady(whole, exists);
  };
  for (int i = currentNum_.load(); i < n; ++i) {
    if (filesHasFinished_.count(i)) continue;
    FileInfo f;
    {
      std::lock_guard lock(pubMu_);
      f = files_[i];
    }
    if (prepared_ && prepared_->index == i) {
      // Made ahead, new and empty, while the last file was on its way: it is asked for whole.
      TRY(choose(i, f, true, false));
      break;
    }
    std::string p = localPath(f);
    std::optional<ReceivedPathCheck::Seen> seen;
    TRY(receivedPaths_.Check(p, &seen));
    if (!seen) {
      seen.emplace();
      seen->exists = ::lstat(p.c_str(), &seen->st) == 0;
    }
    const struct stat& st = seen->st;
    bool exists = seen->exists;
    Bytes localHash;
    bool hashErr = false;
    std::optional<Bytes> landed = current_.TakeLandedHash(i);
    if (exists && st.st_size == f.Size && landed && S_ISREG(st.st_mode)) {
      localHash = std::move(*landed);
    } else if (exists && st.st_size == f.Size) {
      auto h = HashForSession(ctx_, p, options_.HashAlgorithm, false);
      if (h) {
        localHash = *h;
      } else {
        hashErr = true;
        LOG_DEBUG("hash error: {}", h.error());
        TRY(ctxErr());
      }
    }
    if (f.Size == 0 || !f.Symlink.empty()) {
      TRY(createEmptyFileAndFinish(f, static_cast<size_t>(i)));
      numberOfTransferredFiles_++;
      filesHasFinished_.insert(i);
      continue;
    }
    if (!localHash.empty() && localHash == f.Hash) {
      if (!f.ModTime.IsZero()) {
        // After a landing the request for the next file goes first; the times follow it.
        if (deferTimes_) {
          pendingTimes_.emplace_back(p, f.ModTime);
        } else {
          setTimes(p, f.ModTime);
        }
      }
      filesHasFinished_.insert(i);
      continue;
    }
    // A file that came whole in this session and still differs would be asked for again and again.
    if (filesSentWhole_.count(i)) {
      return Failf("'{}' differs from the sender's file after it was received", p);
    }
    // --overwrite resumes a partial copy like any other: only a file that still differs after its
    // missing chunks came is sent whole, once.
    bool whole = filesResumed_.count(i) > 0;
    if (!hashErr && !options_.Overwrite && exists && !f.Name.starts_with(kStdinPrefix) && !options_.SendingText) {
      auto missing = ExpandChunkRanges(scanMissing(console(), p, f.Size));
      double percent = 100.0 - static_cast<double>(missing.size() * kChunkSize) / static_cast<double>(f.Size) * 100.0;
      bool resume = percent < 99 && !whole;
      std::string prompt =
          resume ? fmt::format("\nResume '{}' ({:.1f}%)? (y/N)   (use --overwrite to omit) ", p, percent)
                 : fmt::format("\nOverwrite '{}'? (y/N) (use --overwrite to omit) ", p);
      bool accepted = false;
      if (resume && options_.NoPrompt) {
        // --yes takes the resume: nothing is lost by it. No question is asked, so none shows.
        console().Status(fmt::format("\nResuming '{}' ({:.1f}% already here)\n", p, percent));
        accepted = true;
      } else {
        // The sender hears that the last file landed before the question waits for an answer.
        TRY(flushCloseOwed());
        accepted = console().Confirm(prompt, false);
      }
      if (!accepted) {
        console().Status(fmt::format("Skipping '{}'\n", p));
        // Kept as it is, a file this transfer wrote into, or a partial one, is not the sender's
        // file: the transfer must not end as a success.
        if (pathsWritten_.count(p)) {
          filesLeftDiffering_.push_back(p);
        } else if (resume) {
          filesLeftIncomplete_.push_back(p);
        }
        filesHasFinished_.insert(i);
        continue;
      }
      whole = !resume;
    }
    // A path just checked is not checked again, unless a question gave time for it to change.
    TRY(choose(i, f, whole, exists));
    break;
  }
  if (!chosen) return recipientFinish();
  return Ok();
}

void Client::applyPendingTimes() {
  for (const auto& [path, t] : pendingTimes_) setTimes(path, t);
  pendingTimes_.clear();
}

Result<> Client::recipientFinish() {
  if (!filesLeftDiffering_.empty()) {
    return Failf("'{}' differs from the sender's file after it was received", filesLeftDiffering_.front());
  }
  if (!filesLeftIncomplete_.empty()) {
    return Failf("'{}' stays incomplete: its resume was declined", filesLeftIncomplete_.front());
  }
  SessionMessage fin;
  fin.Type = "finished";
  TRY(sendMessage(0, fin));
  finishSent_ = true;
  successful_ = true;
  filesHasFinished_.insert(currentNum_.load());
  return Ok();
}

void Client::makeFolder(const std::string& folder) {
  if (folder == "." || folder.empty()) return;
  if (auto r = mkdirAll(folder); !r) {
    LOG_ERROR("can't create {}: {}", folder, r.error());
    lastMadeFolder_.clear();
  } else {
    lastMadeFolder_ = folder;
  }
}

void Client::prepareNext() {
  // Only the plain case: a new file, next in the list after the one asked for. Anything else (a
  // file that is there, a link, an empty file, a text) is left to the decision when it comes.
  if (prepared_ || options_.IsSender || options_.SendingText || options_.Stdout || !step3_.load() || finishSent_) {
    return;
  }
  FileInfo f;
  int next = currentNum_.load() + 1;
  {
    std::lock_guard lock(pubMu_);
    const int n = static_cast<int>(files_.size());
    while (next < n && filesHasFinished_.count(next)) ++next;
    if (next >= n) return;
    f = files_[next];
  }
  if (f.Size <= 0 || !f.Symlink.empty()) return;
  const std::string p = localPath(f);
  std::optional<ReceivedPathCheck::Seen> seen;
  if (!receivedPaths_.Check(p, &seen)) return;  // the decision says why
  if (!seen) {
    seen.emplace();
    seen->exists = ::lstat(p.c_str(), &seen->st) == 0;
  }
  if (seen->exists) return;
  const std::string folder = utils::DirName(p);
  if (lastMadeFolder_.empty() || folder != lastMadeFolder_) makeFolder(folder);
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return;
  const mode_t wanted = f.Mode & 0777;
  if (createdMode() != wanted && ::fchmod(fd, wanted) != 0) LOG_DEBUG("chmod {}: {}", p, std::strerror(errno));
  if (::ftruncate(fd, f.Size) != 0) {
    ::close(fd);
    ::unlink(p.c_str());
    return;
  }
  prepared_ = PreparedFile{next, fd, p, f.Size, LandingHash::For(options_.HashAlgorithm, f.Size)};
}

void Client::discardPrepared() {
  if (!prepared_) return;
  // Made ahead and never asked for: nothing of this transfer is in it.
  ::close(prepared_->fd);
  if (::unlink(prepared_->path.c_str()) != 0) LOG_DEBUG("remove {}: {}", prepared_->path, std::strerror(errno));
  prepared_.reset();
}

Result<> Client::recipientInitializeFile(bool whole, bool recheck) {
  const int idx = currentNum_.load();
  if (prepared_ && prepared_->index == idx) {
    PreparedFile made = std::move(*prepared_);
    prepared_.reset();
    filesSentWhole_.insert(idx);
    pathsWritten_.insert(made.path);
    totalSent_ = 0;
    fileHad_ = 0;
    current_.Open(made.fd, made.path, made.size, {}, idx, std::move(made.hash));
    return Ok();
  }
  discardPrepared();  // another file comes first: the one made ahead is made again when it is due
  FileInfo f;
  {
    std::lock_guard lock(pubMu_);
    f = files_[idx];
  }
  std::string p = localPath(f);
  std::string folder = utils::DirName(p);
  // The folder of the last file is there still, most likely: it is made again only when the
  // create below says it is missing.
  const bool folderKnown = !lastMadeFolder_.empty() && folder == lastMadeFolder_;
  if (!folderKnown) makeFolder(folder);
  if (recheck) TRY(receivedPaths_.Check(p));
  std::vector<int64_t> ranges;
  // Most files are new: creating one is tried first, and only one that is there is opened as it
  // is (the other way round, an open failed for every new file). Read access as well lets the
  // hash of a landing file read back what landed.
  const mode_t wanted = f.Mode & 0777;
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0 && errno == ENOENT && folderKnown) {
    makeFolder(folder);  // it went away since the last file
    fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  }
  bool truncate = false;
  int64_t sizeNow = 0;  // what is there to empty first: nothing in a file created here
  if (fd >= 0) {
    // No O_TRUNC: the file is new, and emptying a file on ext4 makes its close wait for its data.
    // The mode is set exactly, whatever the process's mask, but only when the mask changed it.
    if (createdMode() != wanted && ::fchmod(fd, wanted) != 0) {
      LOG_DEBUG("chmod {}: {}", p, std::strerror(errno));
    }
    truncate = true;
  } else {
    if (errno != EEXIST) return Failf("could not create {}: {}", p, std::strerror(errno));
    fd = ::open(p.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0 && errno == EACCES) fd = ::open(p.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Failf("could not create {}: {}", p, std::strerror(errno));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return Failf("could not create {}: not a regular file", p);
    }
    sizeNow = st.st_size;
    if (st.st_size != f.Size || whole) {
      truncate = true;
    } else {
      ranges = scanMissing(console(), p, f.Size);
      // Nothing missing, yet different: the whole file comes again.
      truncate = ranges.empty();
    }
  }
  if (ranges.empty()) {
    filesSentWhole_.insert(idx);
  } else {
    filesResumed_.insert(idx);
  }
  if (truncate) {
    // A whole file starts from an empty one, so regions not yet written read as zeros for a later
    // resume scan. An empty file is not emptied again: on ext4 that costs a flush at close.
    if (sizeNow > 0 && ::ftruncate(fd, 0) != 0) {
      ::close(fd);
      return Failf("could not truncate {}: {}", p, std::strerror(errno));
    }
    if (::ftruncate(fd, f.Size) != 0) {
      int err = errno;
      ::close(fd);
      return Failf("could not truncate {}: {}", p, std::strerror(err));
    }
  }
  pathsWritten_.insert(p);
  totalSent_ = 0;
  std::vector<int64_t> missing = ExpandChunkRanges(ranges);
  fileHad_ = ranges.empty() ? 0 : f.Size - ChunkBytes(missing, f.Size);
  // The hash follows the file as it lands instead of reading it all again afterwards; on a resume
  // the part that was already there is read into it as the chunks before it come.
  auto hash = LandingHash::For(options_.HashAlgorithm, f.Size, std::move(missing));
  current_.Open(fd, p, f.Size, std::move(ranges), idx, std::move(hash));
  return Ok();
}

Result<> Client::recipientGetFileReady(bool whole, bool recheck) {
  TRY(recipientInitializeFile(whole, recheck));
  // An interrupt during a long resume scan ends the session as itself, not as the failed request.
  TRY(ctxErr());
  const int idx = currentNum_.load();
  FileInfo f;
  {
    std::lock_guard lock(pubMu_);
    f = files_[idx];
  }
  const std::vector<int64_t> ranges = current_.Ranges();
  const std::string p = localPath(f);
  // The text nlohmann would make of the request (keys in this order), written directly.
  std::string text;
  JsonObjectText o(text);
  appendArrayOrNull(o.Key("CurrentFileChunkRanges"), ranges,
                    [](std::string& out, int64_t r) { out += std::to_string(r); });
  o.Key("FilesToTransferCurrentNum") += std::to_string(idx);
  AppendJsonString(o.Key("MachineID"), MachineID());
  o.Close();
  LOG_DEBUG("requesting {} of '{}' ({} chunks)", ranges.empty() ? "all" : "part", p,
            ranges.empty() ? (f.Size + kChunkSize - 1) / kChunkSize : static_cast<int64_t>(current_.Chunks().size()));
  setBar(f);
  SessionMessage m;
  m.Type = "recipientready";
  m.Bytes.assign(text.begin(), text.end());
  TRY(sendMessage(0, m));
  step3_ = true;
  return Ok();
}

Result<bool> Client::processRecipientReady(const SessionMessage& m) {
  auto j = nlohmann::json::parse(m.Bytes.begin(), m.Bytes.end(), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("invalid character in the file request");
  if (step3_.load()) return Fail("a file was requested while another is being sent");
  auto idxR = field<int64_t>(j, "FilesToTransferCurrentNum", -1);
  if (!idxR) return FailWrap(idxR.error(), "bad file request");
  int64_t idx = *idxR;
  auto rangesR = integerList(j, "CurrentFileChunkRanges");
  if (!rangesR) return FailWrap(rangesR.error(), "bad file request");
  std::vector<int64_t> ranges = std::move(*rangesR);
  std::string receiverMachine = TRY(field(j, "MachineID", std::string()));
  FileInfo f;
  {
    std::lock_guard lock(pubMu_);
    if (idx < 0 || idx >= static_cast<int64_t>(files_.size())) {
      return Failf("requested file index {} is outside the list of {} files", idx, files_.size());
    }
    f = files_[idx];
  }
  if (!f.Symlink.empty() || (f.Mode & mode::kType) != 0) {
    return Failf("requested file index {} is not a regular file", idx);
  }
  auto chunks = TRY(ExpandPeerChunkRanges(ranges, f.Size));
  currentNum_ = static_cast<int>(idx);
  lastRequested_ = static_cast<int>(idx);
  current_.SetRequested(ranges, std::move(chunks));
  step3_ = true;
  if (options_.Ask) {
    TRY(flushCloseOwed());
    if (!console().Confirm(fmt::format("Send to machine '{}'? (Y/n) ", receiverMachine), true)) {
      SessionMessage refuse;
      refuse.Type = "error";
      refuse.Message = std::string(kRefusingFiles);
      auto r = sendMessage(0, refuse);
      if (!r) return std::unexpected(r.error());
      return true;
    }
  }
  return false;
}

}  // namespace zorv
