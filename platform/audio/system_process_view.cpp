#include "audio/system_process_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

namespace pavrel::audio {

namespace {

// /proc files are small; a status with thousands of supplementary groups is the largest.
constexpr size_t kProcFileLimit = 64 * 1024;
// Flatpak writes a few hundred bytes.
constexpr size_t kFlatpakInfoLimit = 16 * 1024;

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

Error systemError(int code, const std::string& what) {
  return Error{"proc", code, what + ": " + std::strerror(code)};
}

Status readAll(int fd, size_t limit, const std::string& what, std::string& text) {
  text.clear();
  char buffer[4096];
  for (;;) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return systemError(errno, "read " + what);
    if (got == 0) return Status::success();
    if (text.size() + static_cast<size_t>(got) > limit) {
      return systemError(EFBIG, what + " is over " + std::to_string(limit) + " bytes");
    }
    text.append(buffer, static_cast<size_t>(got));
  }
}

Status readFile(const std::string& path, std::string& text) {
  const FileDescriptor fd(open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return systemError(errno, "open " + path);
  return readAll(fd.get(), kProcFileLimit, path, text);
}

// `name` in `dirFd` itself, as an O_PATH descriptor: no link followed, also with openat2.
int openPathIn(int dirFd, const char* name) {
  open_how how{};
  how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  how.resolve = RESOLVE_IN_ROOT | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  const long fd = syscall(SYS_openat2, dirFd, name, &how, sizeof how);
  if (fd >= 0 || errno != ENOSYS) return static_cast<int>(fd);
  // Kernels before 5.6: one path component opened with O_NOFOLLOW follows no link either.
  return openat(dirFd, name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
}

Status readLink(const std::string& path, std::string& text) {
  char target[4096];
  const ssize_t length = readlink(path.c_str(), target, sizeof target);
  if (length < 0) return systemError(errno, "readlink " + path);
  text.assign(target, static_cast<size_t>(length));
  return Status::success();
}

// Where a link points; empty when it cannot be read.
std::string linkTarget(const std::string& path) {
  std::string text;
  return readLink(path, text).ok() ? text : std::string();
}

}  // namespace

Status readRegularFileIn(int dirFd, const char* name, size_t limit, std::string& text) {
  if (std::strchr(name, '/') || std::strcmp(name, "..") == 0) {
    return systemError(EINVAL, std::string("not a file name: ") + name);
  }
  const FileDescriptor path(openPathIn(dirFd, name));
  if (path.get() < 0) return systemError(errno, std::string("open ") + name);
  struct stat info {};
  if (fstat(path.get(), &info) != 0) return systemError(errno, std::string("stat ") + name);
  // Opening a device or a pipe can block or act on it; only a regular file is read.
  if (!S_ISREG(info.st_mode)) return systemError(EINVAL, std::string(name) + " is no regular file");
  // Reopening our own descriptor reads that very file, whatever changed in the folder since.
  const std::string self = "/proc/self/fd/" + std::to_string(path.get());
  const FileDescriptor fd(open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (fd.get() < 0) return systemError(errno, std::string("open ") + name);
  return readAll(fd.get(), limit, name, text);
}

std::vector<int32_t> SystemProcessView::processesOfOtherPidNamespaces() {
  std::vector<int32_t> pids;
  const std::unique_ptr<DIR, int (*)(DIR*)> proc(opendir("/proc"), closedir);
  if (!proc) return pids;
  // The namespace link costs a fifth of a status read; it is not readable for another user's
  // process, which is then kept for its status (readable by all) to tell.
  const std::string ours = linkTarget("/proc/self/ns/pid");
  while (const dirent* entry = readdir(proc.get())) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid > INT32_MAX) continue;
    const std::string theirs = linkTarget("/proc/" + std::string(entry->d_name) + "/ns/pid");
    if (ours.empty() || theirs.empty() || theirs != ours) pids.push_back(static_cast<int32_t>(pid));
  }
  return pids;
}

Status SystemProcessView::read(int32_t pid, ProcFile file, std::string& text) {
  const std::string dir = "/proc/" + std::to_string(pid);
  switch (file) {
    case ProcFile::Status:
      return readFile(dir + "/status", text);
    case ProcFile::Comm:
      return readFile(dir + "/comm", text);
    case ProcFile::Cgroup:
      return readFile(dir + "/cgroup", text);
    case ProcFile::AppArmorLabel:
      // Kernels with stacked security modules give AppArmor its own file.
      if (readFile(dir + "/attr/apparmor/current", text).ok()) return Status::success();
      return readFile(dir + "/attr/current", text);
    case ProcFile::Exe:
      return readLink(dir + "/exe", text);
    case ProcFile::FlatpakInfo: {
      // The process's own root: entering it is the point, so this magic link is followed.
      const FileDescriptor root(open((dir + "/root").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (root.get() < 0) return systemError(errno, "open " + dir + "/root");
      return readRegularFileIn(root.get(), ".flatpak-info", kFlatpakInfoLimit, text);
    }
  }
  return systemError(EINVAL, "unknown file");
}

}  // namespace pavrel::audio
