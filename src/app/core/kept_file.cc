#include "app/core/kept_file.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "base/file.h"
#include "base/log.h"

namespace corvane::app {

keptFile::keptFile(std::string path, std::string what, size_t limit)
    : path_(std::move(path)), what_(std::move(what)), limit_(limit) {}

std::optional<json::value> keptFile::Load(bool (*shape_ok)(const json::value&)) {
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

void keptFile::SetAside(const std::string& reason) {
  LogWarning(what_ + " could not be read in full; the file is kept aside at the next change",
             {{"path", path_}, {"reason", reason}});
  std::lock_guard<std::mutex> l(mu_);
  set_aside_ = true;
}

void keptFile::Save(const std::string& bytes, uint64_t snapshot) {
  if (path_.empty()) return;
  std::lock_guard<std::mutex> l(mu_);
  if (snapshot <= written_) return;  // a later state is already on disk
  if (set_aside_) {
    const std::string aside = path_ + ".bad";
    if (std::rename(path_.c_str(), aside.c_str()) != 0 && errno != ENOENT) {
      LogWarning(what_ + " not saved: the unreadable file could not be moved aside",
                 {{"path", path_}, {"reason", std::strerror(errno)}});
      return;
    }
    LogWarning(what_ + ": the unreadable file was moved aside", {{"path", aside}});
    set_aside_ = false;
  }
  if (auto st = WriteFileAtomic(path_, bytes); !st) {
    LogWarning(what_ + " not saved", {{"reason", st.error().text()}});
    return;
  }
  written_ = snapshot;
}

}  // namespace corvane::app
