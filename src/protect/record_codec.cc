#include "protect/record_codec.h"

#include <limits>

#include "base/encoding.h"

namespace corvane::protect::internal {
namespace {

void PutU32(Bytes& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v >> 24));
  out.push_back(static_cast<uint8_t>(v >> 16));
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void PutU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// "-"? digits, as a JSON integer literal is written; within the signed 64-bit range.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  bool negative = false;
  if (!s.empty() && s.front() == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 19) return std::nullopt;
  if (s.size() > 1 && s.front() == '0') return std::nullopt;
  uint64_t magnitude = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    magnitude = magnitude * 10 + static_cast<uint64_t>(c - '0');  // 19 digits cannot overflow
  }
  const uint64_t limit = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (!negative) {
    if (magnitude > limit) return std::nullopt;
    return static_cast<int64_t>(magnitude);
  }
  if (magnitude > limit + 1) return std::nullopt;
  if (magnitude == limit + 1) return std::numeric_limits<int64_t>::min();
  return -static_cast<int64_t>(magnitude);
}

}  // namespace

Signable::Signable(std::string_view tag) { out_.assign(tag.begin(), tag.end()); }

Signable& Signable::Field(ByteView value) {
  PutU32(out_, static_cast<uint32_t>(value.size()));
  out_.insert(out_.end(), value.begin(), value.end());
  return *this;
}

Signable& Signable::Field(std::string_view value) { return Field(AsBytes(value)); }

Signable& Signable::Time(int64_t nanos) {
  PutU64(out_, static_cast<uint64_t>(nanos));  // two's complement by the conversion rules
  return *this;
}

Signable& Signable::Flag(bool value) {
  out_.push_back(value ? 1 : 0);
  return *this;
}

Reader::Reader(const json::value& v, std::string_view what) : what_(what) {
  if (v.is_object()) {
    obj_ = &v.as_object();
  } else {
    error_ = Error("protect: " + what_ + " must be a JSON object");
  }
}

const json::value* Reader::member(std::string_view key) {
  if (!ok()) return nullptr;
  auto it = obj_->find(key);
  if (it == obj_->end() || it->value().is_null()) return nullptr;
  return &it->value();
}

const json::array* Reader::array(std::string_view key) {
  const json::value* m = member(key);
  if (m == nullptr) return nullptr;
  if (!m->is_array()) {
    FailMember(key, "must be a list");
    return nullptr;
  }
  return &m->as_array();
}

void Reader::fail(Error e) {
  if (ok()) error_ = std::move(e);
}

void Reader::FailMember(std::string_view key, std::string_view problem) {
  fail(Error("protect: " + what_ + ": \"" + std::string(key) + "\" " + std::string(problem)));
}

void Reader::Text(std::string_view key, std::string& out, Empty) {
  const json::value* m = member(key);
  if (m == nullptr) return;
  if (!m->is_string()) return FailMember(key, "must be a string");
  out.assign(m->as_string().data(), m->as_string().size());
}

void Reader::Base64(std::string_view key, Bytes& out, Empty) {
  const json::value* m = member(key);
  if (m == nullptr) return;
  if (!m->is_string()) return FailMember(key, "must be a base64 string");
  auto b = Base64Decode(std::string_view(m->as_string().data(), m->as_string().size()));
  if (!b) return FailMember(key, "is not valid base64");
  out = std::move(*b);
}

void Reader::Time(std::string_view key, int64_t& out) {
  const json::value* m = member(key);
  if (m == nullptr) return;
  std::optional<int64_t> v;
  if (m->is_string())
    v = ParseDecimal(std::string_view(m->as_string().data(), m->as_string().size()));
  if (!v) return FailMember(key, "must be a decimal string of nanoseconds");
  out = *v;
}

void Reader::Flag(std::string_view key, bool& out, Empty) {
  const json::value* m = member(key);
  if (m == nullptr) return;
  if (!m->is_bool()) return FailMember(key, "must be true or false");
  out = m->as_bool();
}

void Reader::Texts(std::string_view key, std::vector<std::string>& out, Empty) {
  const json::value* m = member(key);
  if (m == nullptr) return;
  if (!m->is_array()) return FailMember(key, "must be a list of strings");
  for (const json::value& e : m->as_array()) {
    if (!e.is_string()) return FailMember(key, "must be a list of strings");
    out.emplace_back(e.as_string().data(), e.as_string().size());
  }
}

void Writer::Text(std::string_view key, const std::string& value, Empty e) {
  if (value.empty() && e == Empty::kOmit) return;
  o_[key] = json::string(value);
}

void Writer::Base64(std::string_view key, const Bytes& value, Empty e) {
  if (value.empty() && e == Empty::kOmit) return;
  o_[key] = json::string(Base64Encode(value));
}

void Writer::Time(std::string_view key, int64_t nanos) {
  o_[key] = json::string(std::to_string(nanos));
}

void Writer::Flag(std::string_view key, bool value, Empty e) {
  if (!value && e == Empty::kOmit) return;
  o_[key] = value;
}

void Writer::Texts(std::string_view key, const std::vector<std::string>& list, Empty e) {
  if (list.empty() && e == Empty::kOmit) return;
  json::array a;
  for (const std::string& s : list) a.emplace_back(s);
  o_[key] = std::move(a);
}

uint64_t Span(int64_t from, int64_t to) {
  return static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
}

}  // namespace corvane::protect::internal
