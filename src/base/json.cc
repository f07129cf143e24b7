#include "base/json.h"

#include <boost/json/basic_parser_impl.hpp>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"

namespace corvane {
namespace {

// Builds a json::value while rejecting duplicate keys; basic_parser enforces the depth.
class StrictHandler {
 public:
  static constexpr size_t max_object_size = static_cast<size_t>(-1);
  static constexpr size_t max_array_size = static_cast<size_t>(-1);
  static constexpr size_t max_key_size = static_cast<size_t>(-1);
  static constexpr size_t max_string_size = static_cast<size_t>(-1);

  StrictHandler(bool reject_dups, size_t max_members)
      : reject_dups_(reject_dups), max_members_(max_members) {}

  bool on_document_begin(boost::system::error_code&) { return true; }
  bool on_document_end(boost::system::error_code&) { return true; }
  bool on_array_begin(boost::system::error_code&) {
    stack_.push_back(Frame{json::value(json::array_kind), {}});
    return true;
  }
  bool on_array_end(size_t, boost::system::error_code& ec) { return close(ec); }
  bool on_object_begin(boost::system::error_code&) {
    stack_.push_back(Frame{json::value(json::object_kind), {}});
    return true;
  }
  bool on_object_end(size_t, boost::system::error_code& ec) { return close(ec); }
  bool on_string_part(json::string_view s, size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_string(json::string_view s, size_t, boost::system::error_code& ec) {
    buf_.append(s.data(), s.size());
    json::value v = json::string(buf_);
    buf_.clear();
    return add(std::move(v), ec);
  }
  bool on_key_part(json::string_view s, size_t, boost::system::error_code&) {
    buf_.append(s.data(), s.size());
    return true;
  }
  bool on_key(json::string_view s, size_t, boost::system::error_code& ec) {
    buf_.append(s.data(), s.size());
    Frame& f = stack_.back();
    if (f.v.as_object().size() >= max_members_) {
      too_many = true;
      ec = boost::json::error::object_too_large;
      return false;
    }
    if (reject_dups_ && f.v.as_object().contains(buf_)) {
      duplicate = buf_;
      ec = boost::json::error::syntax;
      return false;
    }
    f.key = std::move(buf_);
    buf_.clear();
    return true;
  }
  bool on_number_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_int64(int64_t i, json::string_view, boost::system::error_code& ec) { return add(json::value(i), ec); }
  bool on_uint64(uint64_t u, json::string_view, boost::system::error_code& ec) { return add(json::value(u), ec); }
  bool on_double(double d, json::string_view, boost::system::error_code& ec) { return add(json::value(d), ec); }
  bool on_bool(bool b, boost::system::error_code& ec) { return add(json::value(b), ec); }
  bool on_null(boost::system::error_code& ec) { return add(json::value(nullptr), ec); }
  bool on_comment_part(json::string_view, boost::system::error_code&) { return true; }
  bool on_comment(json::string_view, boost::system::error_code&) { return true; }

  json::value result;
  std::string duplicate;
  bool too_many = false;

 private:
  struct Frame {
    json::value v;
    std::string key;
  };
  bool add(json::value v, boost::system::error_code&) {
    if (stack_.empty()) {
      result = std::move(v);
      return true;
    }
    Frame& f = stack_.back();
    if (f.v.is_array()) {
      f.v.as_array().push_back(std::move(v));
    } else {
      f.v.as_object().emplace(f.key, std::move(v));
    }
    return true;
  }
  bool close(boost::system::error_code& ec) {
    json::value v = std::move(stack_.back().v);
    stack_.pop_back();
    return add(std::move(v), ec);
  }

  bool reject_dups_;
  size_t max_members_;
  std::vector<Frame> stack_;
  std::string buf_;
};

// A member set to null counts as absent, as a decoder into typed fields leaves them untouched.
const json::value* Member(const json::object& obj, std::string_view key, bool fold) {
  const json::value* v;
  if (!fold) {
    auto it = obj.find(key);
    v = it == obj.end() ? nullptr : &it->value();
  } else {
    v = FindFold(obj, key);
  }
  return v && v->is_null() ? nullptr : v;
}

void WriteIndented(std::string& out, const json::value& v, int indent, int level) {
  auto pad = [&](int l) { out.append(static_cast<size_t>(indent * l), ' '); };
  if (v.is_object() && !v.as_object().empty()) {
    out += "{\n";
    bool first = true;
    for (const auto& kv : v.as_object()) {
      if (!first) out += ",\n";
      first = false;
      pad(level + 1);
      out += json::serialize(json::string(kv.key()));
      out += ": ";
      WriteIndented(out, kv.value(), indent, level + 1);
    }
    out += "\n";
    pad(level);
    out += "}";
  } else if (v.is_array() && !v.as_array().empty()) {
    out += "[\n";
    bool first = true;
    for (const auto& e : v.as_array()) {
      if (!first) out += ",\n";
      first = false;
      pad(level + 1);
      WriteIndented(out, e, indent, level + 1);
    }
    out += "\n";
    pad(level);
    out += "]";
  } else {
    out += json::serialize(v);
  }
}

}  // namespace

Result<json::value> ParseJSON(std::string_view text, JSONLimits limits) {
  json::parse_options opt;
  opt.max_depth = limits.max_depth;
  json::basic_parser<StrictHandler> p(opt, limits.reject_duplicate_keys, limits.max_members);
  boost::system::error_code ec;
  size_t n = p.write_some(false, text.data(), text.size(), ec);
  if (ec) {
    if (!p.handler().duplicate.empty())
      return Error("invalid JSON: duplicate key \"" + p.handler().duplicate + "\"");
    if (p.handler().too_many)
      return Error("invalid JSON: an object has more than " + std::to_string(limits.max_members) +
                   " members");
    return Error("invalid JSON: " + ec.message());
  }
  if (n != text.size()) return Error("invalid JSON: unexpected data after the value");
  return std::move(p.handler().result);
}

const json::value* FindFold(const json::object& obj, std::string_view key) {
  // Each member fills the field it names in turn, so of several spellings the last one stays:
  // look from the end.
  std::u32string folded = ToUTF32(FoldCase(key));
  for (auto it = obj.end(); it != obj.begin();) {
    --it;
    if (FoldsTo(std::string_view(it->key().data(), it->key().size()), folded)) return &it->value();
  }
  return nullptr;
}

Result<std::string> GetString(const json::object& obj, std::string_view key, bool fold) {
  const json::value* v = Member(obj, key, fold);
  if (!v) return std::string();
  if (!v->is_string()) return Error("json: \"" + std::string(key) + "\" must be a string");
  return std::string(v->as_string().data(), v->as_string().size());
}

Result<bool> GetBool(const json::object& obj, std::string_view key, bool fold) {
  const json::value* v = Member(obj, key, fold);
  if (!v) return false;
  if (!v->is_bool()) return Error("json: \"" + std::string(key) + "\" must be true or false");
  return v->as_bool();
}

Result<int64_t> GetInt(const json::object& obj, std::string_view key, bool fold) {
  const json::value* v = Member(obj, key, fold);
  if (!v) return int64_t{0};
  if (v->is_int64()) return v->as_int64();
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX))
    return static_cast<int64_t>(v->as_uint64());
  return Error("json: \"" + std::string(key) + "\" must be a whole number");
}

Result<Bytes> GetBase64(const json::object& obj, std::string_view key, bool fold) {
  auto s = GetString(obj, key, fold);
  if (!s) return s.error();
  auto b = Base64Decode(*s);
  if (!b) return Error("json: \"" + std::string(key) + "\": " + b.error().text());
  return b;
}

std::string ToJSON(const json::value& v) { return json::serialize(v); }

std::string ToJSONIndented(const json::value& v, int indent) {
  std::string out;
  WriteIndented(out, v, indent, 0);
  return out;
}

}  // namespace corvane
