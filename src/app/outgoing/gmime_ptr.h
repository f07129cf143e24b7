// Owning pointers for GMime objects, and parser options that collect what GMime's value
// parsers complain about.
#pragma once

#include <gmime/gmime.h>

#include <memory>

namespace corvane::app {

// Initialises GMime once for the process; any thread may call it any number of times.
void EnsureGMime();

struct GObjectUnref {
  void operator()(gpointer p) const {
    if (p != nullptr) g_object_unref(p);
  }
};
template <typename T>
using GPtr = std::unique_ptr<T, GObjectUnref>;

struct ParserOptionsFree {
  void operator()(GMimeParserOptions* o) const { g_mime_parser_options_free(o); }
};
using ParserOptionsPtr = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;

}  // namespace corvane::app
