// Shared plumbing of the signed records: the builder of signable bytes and the strict JSON
// member readers and writers. Record files use these; nothing here knows a record kind.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"

namespace corvane::protect {

// A record type lists its JSON members once, in order, in a static member template
//   template <typename Codec, typename Self> static void Fields(Codec& c, Self& self);
// that calls c.Text("email", self.Email) and the like for each member. internal::Writer (Self
// const) and internal::Reader (Self mutable) run the same list, so the two JSON directions cannot
// drift apart. Signable bytes stay written out by hand per record kind: they are what is signed.

// Decodes one record of type T (a type with a static FromJSON) from JSON text.
template <typename T>
Result<T> DecodeRecord(std::string_view text) {
  auto v = ParseJSON(text);
  if (!v) return v.error().Wrap("protect: ");
  return T::FromJSON(*v);
}

namespace internal {

// Whether a writer leaves a member out when it is empty (text, bytes, list), false (flag) or
// absent (record). Readers accept both forms, so they ignore it.
enum class Empty { kWrite, kOmit };

// Signable bytes: the tag raw, then each field in order.
//   text or bytes: u32 big-endian length, then the bytes
//   time:          i64 nanoseconds since 1970 UTC, 8 bytes big-endian two's complement
//   flag:          one byte, 0 or 1
class Signable {
 public:
  explicit Signable(std::string_view tag);
  Signable& Field(ByteView value);
  Signable& Field(std::string_view value);
  Signable& Time(int64_t nanos);
  Signable& Flag(bool value);
  Bytes Take() { return std::move(out_); }

 private:
  Bytes out_;
};

// Reads the members of one JSON object into a record under construction. The first failure is
// kept and every later read is skipped, so a record function reads all its members and then asks
// ok() once; on failure the half-read record is discarded by the caller. A member that is missing
// or null reads as empty (text, bytes, list), zero (time) or absent (nested record).
class Reader {
 public:
  // `what` names the record in error texts ("binding", "mailbox proof", ...).
  Reader(const json::value& v, std::string_view what);

  bool ok() const { return !error_.has_value(); }
  const Error& error() const { return *error_; }

  void Text(std::string_view key, std::string& out, Empty = Empty::kWrite);
  void Base64(std::string_view key, Bytes& out, Empty = Empty::kWrite);
  // A decimal string, as 64-bit times travel.
  void Time(std::string_view key, int64_t& out);
  void Flag(std::string_view key, bool& out, Empty = Empty::kWrite);
  // A list of strings.
  void Texts(std::string_view key, std::vector<std::string>& out, Empty = Empty::kWrite);

  template <typename T>
  void Record(std::string_view key, std::shared_ptr<const T>& out, Empty = Empty::kWrite) {
    const json::value* m = member(key);
    if (m == nullptr) return;
    auto r = T::FromJSON(*m);
    if (!r) return fail(r.error());
    out = std::make_shared<const T>(std::move(*r));
  }
  // A list of records; null entries are dropped.
  template <typename T>
  void Records(std::string_view key, std::vector<std::shared_ptr<const T>>& out,
               Empty = Empty::kWrite) {
    const json::array* a = array(key);
    if (a == nullptr) return;
    for (const json::value& e : *a) {
      if (e.is_null()) continue;
      auto r = T::FromJSON(e);
      if (!r) return fail(r.error());
      out.push_back(std::make_shared<const T>(std::move(*r)));
    }
  }
  // A list of plain values; a null entry reads as an empty value.
  template <typename T>
  void Values(std::string_view key, std::vector<T>& out, Empty = Empty::kWrite) {
    const json::array* a = array(key);
    if (a == nullptr) return;
    for (const json::value& e : *a) {
      if (e.is_null()) {
        out.emplace_back();
        continue;
      }
      auto r = T::FromJSON(e);
      if (!r) return fail(r.error());
      out.push_back(std::move(*r));
    }
  }

 private:
  // The member, or null when it is missing or JSON null, or when an earlier read failed.
  const json::value* member(std::string_view key);
  const json::array* array(std::string_view key);
  void fail(Error e);
  void FailMember(std::string_view key, std::string_view problem);

  const json::object* obj_ = nullptr;
  std::string what_;
  std::optional<Error> error_;
};

// Writes the members of one record into a JSON object, in the order they are given.
class Writer {
 public:
  json::object& object() { return o_; }
  json::value Take() { return json::value(std::move(o_)); }

  void Text(std::string_view key, const std::string& value, Empty e = Empty::kWrite);
  void Base64(std::string_view key, const Bytes& value, Empty e = Empty::kWrite);
  void Time(std::string_view key, int64_t nanos);
  void Flag(std::string_view key, bool value, Empty e = Empty::kWrite);
  void Texts(std::string_view key, const std::vector<std::string>& list, Empty e = Empty::kWrite);

  // An absent record is written as null unless it is left out.
  template <typename T>
  void Record(std::string_view key, const std::shared_ptr<const T>& r, Empty e = Empty::kWrite) {
    if (r) {
      o_[key] = r->ToJSON();
    } else if (e == Empty::kWrite) {
      o_[key] = nullptr;
    }
  }
  template <typename T>
  void Records(std::string_view key, const std::vector<std::shared_ptr<const T>>& list,
               Empty e = Empty::kWrite) {
    if (list.empty() && e == Empty::kOmit) return;
    json::array a;
    for (const auto& r : list) a.push_back(r ? r->ToJSON() : json::value(nullptr));
    o_[key] = std::move(a);
  }
  template <typename T>
  void Values(std::string_view key, const std::vector<T>& list, Empty e = Empty::kWrite) {
    if (list.empty() && e == Empty::kOmit) return;
    json::array a;
    for (const T& v : list) a.push_back(v.ToJSON());
    o_[key] = std::move(a);
  }

 private:
  json::object o_;
};

// The JSON form of a record, from its field list.
template <typename T>
json::value WriteRecord(const T& record) {
  Writer w;
  T::Fields(w, record);
  return w.Take();
}

// A record read from its JSON form by its field list; `what` names it in error texts.
template <typename T>
Result<T> ReadRecord(const json::value& v, std::string_view what) {
  Reader r(v, what);
  T record;
  T::Fields(r, record);
  if (!r.ok()) return r.error();
  return record;
}

// Term length in nanoseconds of [from, to) for from < to, computed without signed overflow.
uint64_t Span(int64_t from, int64_t to);

}  // namespace internal
}  // namespace corvane::protect
