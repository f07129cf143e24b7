#include "base/file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane {
namespace {
Error SysError(std::string_view what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}
}  // namespace

Status WriteFileAtomic(const std::string& path, std::string_view content) {
  std::string tmp = path + ".tmp";
  // Another program writing the same file (a second copy on the same data folder) uses the same
  // temporary name: whoever holds the lock on the temporary file writes and renames it, and a
  // writer that waited finds its file renamed away and starts on a new one. Without this the two
  // would truncate, write and rename one file between them.
  int fd = -1;
  for (;;) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return SysError("open", tmp);
    if (::flock(fd, LOCK_EX) != 0) {
      if (errno == EINTR) {
        ::close(fd);
        continue;
      }
      Error e = SysError("lock", tmp);
      ::close(fd);
      return e;
    }
    struct stat held, named;
    if (::fstat(fd, &held) == 0 && ::stat(tmp.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino) {
      break;
    }
    ::close(fd);  // renamed away by the writer before us
  }
  if (::ftruncate(fd, 0) != 0) {
    Error e = SysError("write", tmp);
    ::unlink(tmp.c_str());
    ::close(fd);
    return e;
  }
  // An existing .tmp may carry a wider mode from elsewhere; open's mode applies only on create.
  ::fchmod(fd, 0600);
  const char* p = content.data();
  size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = SysError("write", tmp);
      ::unlink(tmp.c_str());  // while the lock is held: it is still ours
      ::close(fd);
      return e;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    Error e = SysError("write", tmp);
    ::unlink(tmp.c_str());
    ::close(fd);
    return e;
  }
  // Renamed while the lock is held, so no other writer can have the file meanwhile.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e = SysError("rename", tmp);
    ::unlink(tmp.c_str());
    ::close(fd);
    return e;
  }
  if (::close(fd) != 0) return SysError("write", path);
  return Ok();
}

bool RemoveAbandonedTemporary(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  bool removed = false;
  int r;
  while ((r = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
  }
  struct stat held, named;
  // Still the file of that name: a writer may have renamed it away and begun a new one.
  if (r == 0 && ::fstat(fd, &held) == 0 && ::lstat(path.c_str(), &named) == 0 &&
      held.st_dev == named.st_dev && held.st_ino == named.st_ino && S_ISREG(held.st_mode)) {
    // Unlinked while locked: a writer waiting for the lock then finds the name gone and
    // starts on a new file.
    removed = ::unlink(path.c_str()) == 0;
  }
  ::close(fd);
  return removed;
}

Result<std::string> ReadFile(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = SysError("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    if (out.size() + static_cast<size_t>(n) > max_bytes) {
      ::close(fd);
      return Error("read " + path + ": file is too large");
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Status MakeDirs(const std::string& path, unsigned mode) {
  if (path.empty()) return Error("mkdir: empty path");
  // The usual case, a folder that is there already with its mode: one look, nothing written.
  if (struct stat st; ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    if ((st.st_mode & 07777) != mode) ::chmod(path.c_str(), mode);
    return Ok();
  }
  std::string cur;
  size_t pos = 0;
  while (pos != std::string::npos) {
    size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return Error("mkdir " + cur + ": not a directory");
      continue;
    }
    if (::mkdir(cur.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", cur);
  }
  ::chmod(path.c_str(), mode);
  return Ok();
}

}  // namespace corvane
