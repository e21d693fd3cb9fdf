// The remux of a finished call recording through the external ffmpeg: the browser's recorder
// writes a stream without an index, which players cannot seek in.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "web/call_recording.hpp"

extern char** environ;

namespace zorv::web {

// Entries are tried in order and the first match wins. With "bin:/usr/bin" only "/usr/bin/ffmpeg"
// is tried; an unset PATH gives an empty result.
std::string FindFfmpeg() {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // An empty or relative entry would run whatever "ffmpeg" lies in the current folder.
    if (!dir.empty() && dir.front() == '/') {
      std::string cand = std::string(dir) + "/ffmpeg";
      struct stat st{};
      // The regular-file test is needed because a directory named "ffmpeg" can pass X_OK too.
      if (::stat(cand.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(cand.c_str(), X_OK) == 0) return cand;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return {};
}

namespace {

std::string lowerExtension(const std::string& name) {
  auto slash = name.find_last_of('/');
  auto dot = name.find_last_of('.');
  // A dot before the last slash belongs to a folder: "a.b/rec" has no extension, while "REC.MP4"
  // gives ".mp4".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = name.substr(dot);
  for (auto& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

// An empty `error` is the sign of success. `status` stays -1 when the program did not start or was
// ended by a signal.
struct RunResult {
  int status = -1;
  std::string output;
  std::string error;
};

// Runs argv[0] with its standard output and error captured together; standard input is empty.
RunResult runCapture(const std::vector<std::string>& args) {
  RunResult r;
  int fds[2];
  // Close-on-exec keeps both pipe ends out of the child; the copies made by dup2 as 1 and 2 do not
  // inherit the flag and stay open.
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    r.error = std::strerror(errno);
    return r;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 2);
  std::vector<char*> argv;
  // These pointers lead into `args`, which must stay unchanged until the spawn is done.
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    // posix_spawn returns its error number and need not set errno.
    r.error = std::strerror(rc);
    return r;
  }
  char buf[4096];
  // Reading comes before waitpid, since a child facing a full pipe would block and never exit. The
  // end of the data is seen only because the parent has closed its own write end above.
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // ffmpeg talks a lot; the tail carries the reason of a failure.
    r.output.append(buf, size_t(n));
    // Past 65536 bytes the text is cut to its last 32768, so the costly move happens now and then
    // and not on each read.
    if (r.output.size() > 64 * 1024) r.output.erase(0, r.output.size() - 32 * 1024);
  }
  ::close(fds[0]);
  int st = 0;
  // A signal may interrupt the wait; without the retry the child would stay unreaped and `st`
  // unset.
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(st)) {
    r.status = WEXITSTATUS(st);
    if (r.status != 0) r.error = "exit status " + std::to_string(r.status);
  } else {
    r.error = "signal " + std::to_string(WTERMSIG(st));
  }
  return r;
}

}  // namespace

void fixRecordingFile(const std::string& folder, const std::string& fileName) {
  std::string path = folder + "/" + fileName;
  std::string ext = lowerExtension(fileName);
  std::string ffmpeg = FindFfmpeg();
  if (ffmpeg.empty()) {
    LOG_DEBUG("fixRecordingFile: ffmpeg not found, skip fix for {}", fileName);
    return;
  }
  // The extension is repeated, as in "rec.webm.fixed.webm", because ffmpeg picks the output format
  // by it. The same folder lets rename replace the recording in one step.
  std::string tmp = path + ".fixed" + ext;
  // "-y" overwrites a leftover temporary file; without it ffmpeg would refuse, as its input is
  // /dev/null.
  std::vector<std::string> args{ffmpeg, "-y", "-i", path, "-c", "copy"};
  if (ext == ".mp4") {
    args.push_back("-movflags");
    args.push_back("+faststart");
  }
  args.push_back(tmp);
  auto run = runCapture(args);
  // The recording is replaced only after a clean exit. On a failure it stays as it was, and the
  // unlink at the end removes whatever was written beside it.
  if (!run.error.empty()) {
    LOG_DEBUG("fixRecordingFile: ffmpeg failed for {}: {} ({})", fileName, run.error, run.output);
  } else if (::rename(tmp.c_str(), path.c_str()) != 0) {
    LOG_DEBUG("fixRecordingFile: rename failed for {}: {}", fileName, std::strerror(errno));
  } else {
    ::chmod(path.c_str(), 0644);
    LOG_DEBUG("fixRecordingFile: fixed {}", fileName);
  }
  ::unlink(tmp.c_str());
}

}  // namespace zorv::web
