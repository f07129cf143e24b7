/*
 * Turns the text of a sealed envelope back into its parts and finds the wrap meant for one
 * address. Parsing decodes `iv` and `ct` at once but keeps each wrap as base64 text, which is
 * decoded when an address is looked up. Malformed text gives nullopt, not a partly filled block.
 */
#include "mail/sealed_block.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "mail/envelope.h"

namespace corvane::mail {

std::optional<SealedBlock> ParseSealedBlock(std::string_view text) {
  if (!text.starts_with(kEnvelopeMarker)) return std::nullopt;
  // Mail carries the envelope in lines, which a server may also have folded.
  auto raw = Base64Decode(mail::JoinEnvelope(text.substr(kEnvelopeMarker.size())));
  if (!raw) return std::nullopt;
  auto v = ParseJSON(AsString(*raw));
  if (!v || !v->is_object()) return std::nullopt;
  const json::object& o = v->as_object();
  const json::value* iv = o.if_contains("iv");
  const json::value* ct = o.if_contains("ct");
  const json::value* w = o.if_contains("w");
  if (iv == nullptr || ct == nullptr || w == nullptr || !iv->is_string() || !ct->is_string() ||
      !w->is_object())
    return std::nullopt;
  SealedBlock b;
  auto ivb = Base64Decode(std::string_view(iv->as_string()));
  auto ctb = Base64Decode(std::string_view(ct->as_string()));
  if (!ivb || !ctb) return std::nullopt;
  b.iv = std::move(*ivb);
  b.ct = std::move(*ctb);
  // One wrap that is not a string refuses the whole block. Keys keep their case here.
  for (const auto& kv : w->as_object()) {
    if (!kv.value().is_string()) return std::nullopt;
    b.w[std::string(kv.key())] = std::string(kv.value().as_string());
  }
  return b;
}

std::optional<Bytes> SealedBlock::WrapFor(std::string_view address) const {
  const std::string lower = ToLowerSimple(address);
  auto it = w.find(lower);
  // For "DEF" this tries "def", then "addr:def". A bare entry that is non-empty but does not
  // decode gives nullopt without trying the second key.
  if (it == w.end() || it->second.empty()) it = w.find("addr:" + lower);
  if (it == w.end()) return std::nullopt;
  auto blob = Base64Decode(it->second);
  if (!blob || blob->empty()) return std::nullopt;
  return std::move(*blob);
}

bool SealedFor(std::string_view text, std::string_view address) {
  auto b = ParseSealedBlock(text);
  return b && b->WrapFor(address).has_value();
}

}  // namespace corvane::mail
