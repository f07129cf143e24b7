// Temporary folders for tests: made under $TMPDIR (or /tmp when it is unset), and removed with
// everything in them (vaults, keys, mail) when the process that made them ends normally, however
// the test itself ended. A forked child that exits removes nothing of its parent's. Header-only,
// so unit tests, fuzz targets and benchmarks can use it too.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace corvane::test {

// The folder temporary files go in: $TMPDIR when it names a folder, else /tmp.
inline std::string TempRoot() {
  const char* t = std::getenv("TMPDIR");
  std::error_code ec;
  if (t != nullptr && *t == '/' && std::filesystem::is_directory(t, ec)) {
    std::string root(t);
    while (root.size() > 1 && root.back() == '/') root.pop_back();
    return root;
  }
  return "/tmp";
}

namespace internal {
class TempDirs {
 public:
  static TempDirs& Get() {
    static TempDirs dirs;
    return dirs;
  }
  void Add(const std::string& path) {
    std::lock_guard<std::mutex> lock(mu_);
    paths_.push_back(path);
  }
  void Remove(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    std::lock_guard<std::mutex> lock(mu_);
    std::erase(paths_, path);
  }
  ~TempDirs() {
    if (::getpid() != owner_) return;
    std::error_code ec;
    for (const auto& p : paths_) std::filesystem::remove_all(p, ec);
  }

 private:
  TempDirs() : owner_(::getpid()) {}
  const pid_t owner_;
  std::mutex mu_;
  std::vector<std::string> paths_;
};
}  // namespace internal

// A new folder TempRoot()/TAG-XXXXXX, removed at the latest when this process ends; aborts when
// none can be made (nothing in the test could run).
inline std::string MakeTempDir(const std::string& tag = "corvane-test") {
  std::string tmpl = TempRoot() + "/" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) std::abort();
  std::string path(buf.data());
  internal::TempDirs::Get().Add(path);
  return path;
}

// Removes a folder of MakeTempDir (or any other) with everything in it, now.
inline void RemoveTempDir(const std::string& path) { internal::TempDirs::Get().Remove(path); }

// A folder of MakeTempDir for one scope.
class TempDir {
 public:
  explicit TempDir(const std::string& tag = "corvane-test") : path_(MakeTempDir(tag)) {}
  ~TempDir() { RemoveTempDir(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace corvane::test
