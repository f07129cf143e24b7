// Bytes as a hostile IMAP server may send them: the assembler must keep to its limits whatever
// arrives and however it is split, and every whole response must parse or fail cleanly, as must
// the search and FETCH readings of it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/imap_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::net;
  if (size == 0) return 0;
  // The first byte picks how the rest is split into reads.
  const size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const IMAPLimits limits{.max_literals = 4096, .max_text = 2048, .max_literal_count = 8};
  IMAPResponseAssembler a(limits);
  while (!in.empty()) {
    std::string_view piece = in.substr(0, step);
    auto used = a.Feed(piece);
    if (!used) return 0;
    if (*used == 0 && !a.Ready()) __builtin_trap();
    if (a.Held() > limits.max_literals + limits.max_text) __builtin_trap();
    in.remove_prefix(*used);
    if (!a.Ready()) continue;
    auto r = ParseIMAPResponse(a.Take());
    if (!r) continue;
    auto uids = SearchResult(*r, 1000);
    if (uids && *uids && (*uids)->size() > 1000) __builtin_trap();
    if (r->name == "FETCH") (void)ReadFetch(*r);
  }
  return 0;
}
