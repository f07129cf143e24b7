// The sealed envelope as a block of text: parsed back into its parts, and who it was sealed for.
// Pure; any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"

namespace corvane::mail {

// A parsed envelope: "kelenc:v1:" then base64 of {"iv", "ct", "w": {reader: base64 wrap}}.
struct SealedBlock {
  Bytes iv;
  Bytes ct;
  std::map<std::string, std::string> w;

  // The wrap blob filed under the address lower-cased, else under "addr:" and it.
  std::optional<Bytes> WrapFor(std::string_view address) const;
};
std::optional<SealedBlock> ParseSealedBlock(std::string_view text);
// Whether `text` is a sealed block with a wrap for `address`.
bool SealedFor(std::string_view text, std::string_view address);

}  // namespace corvane::mail
