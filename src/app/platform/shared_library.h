// System libraries opened on first use (dlopen) instead of linked into the program: a library
// the agent may never need costs no memory until it does. The library's own header still gives
// every function its type, so a call through the table is checked as a direct call would be.
#pragma once

#include <string>

namespace corvane::app::platform {

// Opens the library named by `soname` (kept loaded for the process's life); null, with the
// loader's reason in `why`, when it cannot be.
void* OpenSharedLibrary(const char* soname, std::string& why);
// A symbol of an opened library or of the libraries it depends on; null when there is none.
void* FindSharedSymbol(void* library, const char* name);

// Declares a table member per function: CORVANE_API_MEMBER(g_free) is `decltype(&::g_free) g_free`.
#define CORVANE_API_MEMBER(name) decltype(&::name) name = nullptr;
// Fills the member of table `api` from `library`; names the first function missing in `missing`.
#define CORVANE_API_LOAD(name)                                     \
  api.name = reinterpret_cast<decltype(&::name)>(                  \
      ::corvane::app::platform::FindSharedSymbol(library, #name)); \
  if (api.name == nullptr && missing.empty()) missing = #name;

}  // namespace corvane::app::platform
