// JSON on Boost.JSON: a strict reader (duplicate keys, depth, trailing data) and small helpers
// for the case-insensitive member matching of requests.
#pragma once

#include <boost/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"

namespace corvane {

namespace json = boost::json;

struct JSONLimits {
  size_t max_depth = 32;
  bool reject_duplicate_keys = true;
  // Members of one object. Nothing this program reads comes near it; it bounds what a hostile
  // document can make a member look-up walk.
  size_t max_members = 65536;
};

// Parses exactly one JSON document; anything but white space after it is an error.
Result<json::value> ParseJSON(std::string_view text, JSONLimits limits = {});

// Member lookup that ignores case (simple case folding); of several matching members the last
// one wins, as when each fills the same field in turn. The key is folded once; each member name
// is folded only as far as it agrees with it.
const json::value* FindFold(const json::object& obj, std::string_view key);

// Typed getters for request and record decoding. A missing member yields the default; a member
// of the wrong type is an error naming the key.
Result<std::string> GetString(const json::object& obj, std::string_view key, bool fold = false);
Result<bool> GetBool(const json::object& obj, std::string_view key, bool fold = false);
Result<int64_t> GetInt(const json::object& obj, std::string_view key, bool fold = false);
// Standard padded base64 member.
Result<Bytes> GetBase64(const json::object& obj, std::string_view key, bool fold = false);

// Compact serialisation, as Boost.JSON writes it.
std::string ToJSON(const json::value& v);
// Indented serialisation: members one per line, `indent` spaces a level, "key": value.
std::string ToJSONIndented(const json::value& v, int indent = 2);

}  // namespace corvane
