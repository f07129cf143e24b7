// The lookalike test: does a sender's domain imitate one the user already knows, either by its
// look (digits and symbols that pass for letters, "rn" for "m") or by a single typing slip?
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace corvane::protect {

struct SpoofMatch {
  bool hit = false;
  std::string like;  // the known domain it resembles, as trimmed and lower-cased
};

// Compares the domain of `address` with each of `known` in order and names the first one it
// imitates. The sender's own domain never matches itself; an address without "@" never matches.
SpoofMatch LooksLikeSpoofOf(std::string_view address, std::span<const std::string> known);

// The visual skeleton: lower-cased, look-alike characters mapped to one letter ("0" to "o", "1",
// "i", "!" and "|" to "l", "2" to "z", "5" to "s", "8" to "b"), other letters, digits, "." and "-"
// kept, everything else dropped, and then every "rn" read as "m".
std::string Skeleton(std::string_view s);

// True when exactly one byte inserted, deleted, replaced, or two neighbouring bytes swapped, turns
// one text into the other. Equal texts are not within one edit.
bool DamerauWithin1(std::string_view a, std::string_view b);

}  // namespace corvane::protect
