#include "app/core/kept_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>

#include "app/core/data_dir.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"

namespace corvane::app {
namespace {

// The files with a path, so that they can all be written before the program ends. Never
// destroyed: it is used at exit.
struct Registry {
  Mutex mu;
  std::set<KeptFile*> files GUARDED_BY(mu);
};

// Unreadable copies kept beside a store's file, at most.
constexpr int kAsideCopies = 100;

Registry& Files() {
  static Registry* const kR = [] {
    auto* made = new Registry;
    std::atexit(FlushKeptFiles);
    return made;
  }();
  return *kR;
}

// Moves `path` to the first free name of ".bad", ".bad.2", ".bad.3", ... (an earlier unreadable
// copy is kept as well) and names it in `aside`; true also when there is no file (`aside` empty).
// False with errno set when it could not be moved, or when every name is taken.
bool MoveAside(const std::string& path, std::string* aside) {
  aside->clear();
  for (int n = 1; n <= kAsideCopies; ++n) {
    const std::string to = path + ".bad" + (n == 1 ? "" : "." + std::to_string(n));
    int r = ::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (r != 0 && (errno == EINVAL || errno == ENOSYS)) {
      // A file system without the no-replace rename: a hard link never replaces either.
      r = ::link(path.c_str(), to.c_str());
      if (r == 0) ::unlink(path.c_str());
    }
    if (r == 0) {
      *aside = to;
      return true;
    }
    if (errno == ENOENT) return true;
    if (errno != EEXIST) return false;
  }
  return false;  // errno is EEXIST
}

}  // namespace

KeptFile::KeptFile(std::string path, std::string what, size_t limit)
    : path_(std::move(path)), what_(std::move(what)), limit_(limit) {
  if (path_.empty()) return;
  Registry& r = Files();
  MutexLock l(r.mu);
  r.files.insert(this);
}

KeptFile::~KeptFile() { Close(); }

std::optional<json::value> KeptFile::Load(bool (*shape_ok)(const json::value&)) {
  if (path_.empty()) return std::nullopt;
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  auto text = ReadFile(path_, limit_);
  if (!text) {
    SetAside(text.error().text());
    return std::nullopt;
  }
  auto doc = ParseJSON(*text);
  if (!doc) {
    SetAside(doc.error().text());
    return std::nullopt;
  }
  if (!shape_ok(*doc)) {
    SetAside("not in the expected form");
    return std::nullopt;
  }
  return std::move(*doc);
}

void KeptFile::SetAside(const std::string& reason) {
  LogWarning(what_ + " could not be read in full; the file is kept aside at the next change",
             {{"path", path_}, {"reason", reason}});
  MutexLock l(file_mu_);
  set_aside_ = true;
}

void KeptFile::SetSource(Snapshot source) { source_ = std::move(source); }

void KeptFile::Changed() {
  if (path_.empty() || !source_) return;
  {
    MutexLock l(mu_);
    if (!closed_) {
      if (!writer_.joinable()) writer_ = std::thread([this] { run(); });
      if (!pending_) {
        pending_ = true;
        cv_.notify_all();
      }
      return;
    }
  }
  write();  // no writer any more: the last changes of a store going away
}

void KeptFile::Flush() {
  if (path_.empty() || !source_) return;
  {
    MutexLock l(mu_);
    pending_ = false;  // what is pending goes into this write
  }
  write();
}

void KeptFile::Close() {
  if (!path_.empty()) {
    Registry& r = Files();
    MutexLock l(r.mu);  // waits for a FlushKeptFiles using this file
    r.files.erase(this);
  }
  std::thread t;
  bool pending;
  {
    MutexLock l(mu_);
    if (closed_) return;
    closed_ = true;
    pending = pending_;
    pending_ = false;
    t = std::move(writer_);
  }
  cv_.notify_all();
  if (t.joinable()) t.join();
  if (pending) write();
}

void KeptFile::SetDelayForTest(std::chrono::milliseconds delay) {
  MutexLock l(mu_);
  delay_ = delay;
  cv_.notify_all();
}

uint64_t KeptFile::Writes() const {
  MutexLock l(file_mu_);
  return writes_;
}

void KeptFile::run() {
  MutexLock l(mu_);
  for (;;) {
    cv_.wait(l.native(), [this]() REQUIRES(mu_) { return pending_ || closed_; });
    if (closed_) return;  // Close writes what is pending
    // Changes made meanwhile join this write. A Flush in between takes them and clears
    // pending_; the write below then finds the file current and skips.
    const auto since = std::chrono::steady_clock::now();
    while (!closed_ && pending_ && std::chrono::steady_clock::now() < since + delay_)
      cv_.wait_until(l.native(), since + delay_);
    if (closed_) return;
    if (!pending_) continue;
    pending_ = false;
    l.Unlock();
    write();
    l.Lock();
  }
}

void KeptFile::write() {
  // The snapshot is taken before the file lock (it takes the store's lock); a snapshot older
  // than the one on disk is skipped, so racing writes leave the newest state.
  auto [bytes, snapshot] = source_();
  Save(bytes, snapshot);
}

void KeptFile::Save(const std::string& bytes, uint64_t snapshot) {
  if (path_.empty()) return;
  MutexLock l(file_mu_);
  if (snapshot <= written_) return;
  if (set_aside_) {
    std::string aside;
    if (!MoveAside(path_, &aside)) {
      LogWarning(what_ + " not saved: the unreadable file could not be moved aside",
                 {{"path", path_}, {"reason", std::strerror(errno)}});
      return;
    }
    if (!aside.empty()) LogWarning(what_ + ": the unreadable file was moved aside", {{"path", aside}});
    set_aside_ = false;
  }
  if (auto st = WriteFileAtomic(path_, bytes); !st) {
    LogWarning(what_ + " not saved", {{"reason", st.error().text()}});
    return;
  }
  written_ = snapshot;
  ++writes_;
}

void FlushKeptFiles() {
  Registry& r = Files();
  // Held throughout, so that no file is closed and freed while it is written here.
  MutexLock l(r.mu);
  for (KeptFile* f : r.files) f->Flush();
}

std::string KeptPathOrEmpty(const char* file_name, const char* memory_only) {
  auto p = DataPath(file_name);
  if (!p) {
    LogWarning(std::string("no data folder: ") + memory_only, {{"reason", p.error().text()}});
    return "";
  }
  return *p;
}

bool IsJSONObject(const json::value& v) { return v.is_object(); }

std::optional<int64_t> ParseKeptNanos(const json::value& v) {
  if (!v.is_string()) return std::nullopt;
  const std::string s(v.as_string());
  char* end = nullptr;
  errno = 0;
  long long n = std::strtoll(s.c_str(), &end, 10);
  if (s.empty() || end != s.c_str() + s.size() || errno != 0 || n < 0) return std::nullopt;
  return n;
}

}  // namespace corvane::app
