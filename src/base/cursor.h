// A read cursor over bytes for the hand-written parsers: every read checks what is left, so no
// parser does index arithmetic of its own and none reads past the end. A read that cannot be
// done returns false and leaves the cursor where it was.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane {

class Cursor {
 public:
  Cursor() = default;
  explicit Cursor(std::string_view data) : data_(data) {}

  size_t size() const { return data_.size(); }
  bool empty() const { return data_.empty(); }
  std::string_view rest() const { return data_; }

  bool Skip(size_t n) {
    if (n > data_.size()) return false;
    data_.remove_prefix(n);
    return true;
  }
  // Consumes the next byte only when it is `c`.
  bool SkipChar(char c) {
    if (data_.empty() || data_.front() != c) return false;
    data_.remove_prefix(1);
    return true;
  }
  bool ReadChar(char& out) {
    if (data_.empty()) return false;
    out = data_.front();
    data_.remove_prefix(1);
    return true;
  }
  bool ReadU8(uint8_t& out) {
    char c;
    if (!ReadChar(c)) return false;
    out = static_cast<uint8_t>(c);
    return true;
  }
  bool ReadBytes(size_t n, std::string_view& out) {
    if (n > data_.size()) return false;
    out = data_.substr(0, n);
    data_.remove_prefix(n);
    return true;
  }
  // The bytes before the first `c`; `c` is consumed too. False when there is no `c`.
  bool ReadUntil(char c, std::string_view& out) {
    const size_t at = data_.find(c);
    if (at == std::string_view::npos) return false;
    out = data_.substr(0, at);
    data_.remove_prefix(at + 1);
    return true;
  }
  // The longest run of bytes that `pred` accepts; it may be empty.
  template <typename Pred>
  std::string_view ReadWhile(Pred pred) {
    size_t n = 0;
    while (n < data_.size() && pred(data_[n])) ++n;
    const std::string_view out = data_.substr(0, n);
    data_.remove_prefix(n);
    return out;
  }
  // Exactly `n` ASCII digits (n at most 9) as a number.
  bool ReadDigits(size_t n, int& out) {
    if (n > data_.size() || n > 9) return false;
    int v = 0;
    for (size_t i = 0; i < n; ++i) {
      const char c = data_[i];
      if (c < '0' || c > '9') return false;
      v = v * 10 + (c - '0');
    }
    out = v;
    data_.remove_prefix(n);
    return true;
  }

 private:
  std::string_view data_;
};

}  // namespace corvane
