#include "app/core/app.h"

#include <sys/stat.h>

#include "app/core/data_dir.h"

namespace corvane::app {

std::shared_ptr<App> App::New(const std::string& base, bool insecure) {
  std::string b = base;
  while (!b.empty() && b.back() == '/') b.pop_back();
  return std::shared_ptr<App>(new App(std::move(b), insecure));
}

json::value App::Status() const {
  std::shared_lock<std::shared_mutex> lock(mu_);
  json::object out;
  out["app"] = "corvane";
  auto dir = DataDir();
  bool set_up = false;
  if (dir) {
    struct stat st;
    set_up = ::stat((*dir + "/identity.json").c_str(), &st) == 0;
  }
  out["set_up"] = set_up;
  out["unlocked"] = false;
  out["verified"] = false;
  if (dir && !dir->empty()) out["data_dir"] = *dir;
  return out;
}

}  // namespace corvane::app
