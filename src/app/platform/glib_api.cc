/*
 * Opens the desktop libraries on demand and hands out tables of their functions. Load fills a
 * table and reports failure if anything is missing, so callers get a complete table or null.
 */
#include "app/platform/glib_api.h"

#include <string>

#include "base/log.h"

namespace corvane::app::platform {
namespace {

// Fills `api` from the library `soname`; false (logged) when it or one of its functions is
// missing.
template <typename API, typename Fill>
bool Load(const char* soname, API& api, Fill fill) {
  std::string why;
  void* library = OpenSharedLibrary(soname, why);
  if (library == nullptr) {
    LogWarning("a desktop library could not be loaded", {{"library", soname}, {"reason", why}});
    return false;
  }
  std::string missing;
  fill(api, library, missing);
  if (!missing.empty()) {
    LogWarning("a desktop library lacks a function", {{"library", soname}, {"function", missing}});
    return false;
  }
  return true;
}

}  // namespace

const GIOAPI* GIO() {
  // Initialised once even with several threads, and a null result is kept too, so a failed load is
  // not tried again.
  static const GIOAPI* const kAPI = [] {
    static GIOAPI api;
    const bool ok =
        Load("libgio-2.0.so.0", api, [](GIOAPI& api, void* library, std::string& missing) {
          CORVANE_GIO_FUNCTIONS(CORVANE_API_LOAD)
        });
    return ok ? &api : nullptr;
  }();
  return kAPI;
}

const SecretAPI* Secret() {
  static const SecretAPI* const kAPI = [] {
    static SecretAPI api;
    // Without GIO the && stops here: libsecret is not opened and no second warning is logged.
    const bool ok =
        GIO() != nullptr &&
        Load("libsecret-1.so.0", api, [](SecretAPI& api, void* library, std::string& missing) {
          CORVANE_SECRET_FUNCTIONS(CORVANE_API_LOAD)
        });
    return ok ? &api : nullptr;
  }();
  return kAPI;
}

}  // namespace corvane::app::platform
