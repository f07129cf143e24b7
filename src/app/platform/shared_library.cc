#include "app/platform/shared_library.h"

#include <dlfcn.h>

namespace corvane::app::platform {

void* OpenSharedLibrary(const char* soname, std::string& why) {
  // Local: the library's symbols stay out of the program's namespace. No unloading: GLib's type
  // system cannot be unloaded.
  void* library = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (library == nullptr) {
    const char* err = ::dlerror();
    why = err != nullptr ? err : std::string(soname) + " could not be opened";
  }
  return library;
}

void* FindSharedSymbol(void* library, const char* name) { return ::dlsym(library, name); }

}  // namespace corvane::app::platform
