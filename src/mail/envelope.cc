#include "mail/envelope.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"
#include "mail/base64_fast.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace corvane::mail {
namespace {

using internal::Base64DecodedLen;
using internal::Base64EncodedLen;
using internal::Base64Writer;

// Plaintext bytes sealed per step: small enough that the ciphertext and its base64 stay in
// cache between encryption and the two encodings. A multiple of 3 keeps base64 groups whole.
constexpr size_t kChunk = 3 * 16 * 1024;

constexpr std::string_view kHead = "{\"iv\":\"";
constexpr std::string_view kMid = "\",\"ct\":\"";
constexpr std::string_view kTail = "\",\"w\":";

void WriteText(Base64Writer& w, std::string_view s) { w.Write(AsBytes(s)); }

bool EnvelopeSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The first byte of `s` at or after `i` that is at most ' ' (as every envelope space is), or
// s.size(). Base64 holds none, so a whole envelope is passed over 64 bytes at a time.
size_t NextLow(std::string_view s, size_t i) {
  const char* p = s.data();
  const size_t n = s.size();
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(' ');
  auto low = [&](size_t at) {  // 0xFF where the byte is at most ' ', unsigned
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return _mm_cmpeq_epi8(_mm_min_epu8(v, space), v);
  };
  while (i + 64 <= n) {
    __m128i any = _mm_or_si128(_mm_or_si128(low(i), low(i + 16)),
                               _mm_or_si128(low(i + 32), low(i + 48)));
    if (_mm_movemask_epi8(any) != 0) break;
    i += 64;
  }
  while (i + 16 <= n) {
    if (int m = _mm_movemask_epi8(low(i)); m != 0) return i + static_cast<size_t>(__builtin_ctz(m));
    i += 16;
  }
#endif
  while (i < n && static_cast<unsigned char>(p[i]) > ' ') ++i;
  return i;
}

// The first envelope space of `s` at or after `i`, or s.size().
size_t NextSpace(std::string_view s, size_t i) {
  for (;;) {
    i = NextLow(s, i);
    if (i == s.size() || EnvelopeSpace(s[i])) return i;
    ++i;  // another control character: part of the text (the base64 then fails on it)
  }
}

// Appends `s` from `i` on to `out` without its envelope spaces.
void AppendJoined(std::string& out, std::string_view s, size_t i) {
  while (i < s.size()) {
    while (i < s.size() && EnvelopeSpace(s[i])) ++i;
    size_t j = NextSpace(s, i);
    out.append(s.data() + i, j - i);
    i = j;
  }
}

#if !defined(__cpp_lib_string_resize_and_overwrite) && defined(__GLIBCXX__) && \
    _GLIBCXX_USE_CXX11_ABI
// libstdc++ before C++23 has no resize_and_overwrite, but the member it is built on is there;
// an explicit instantiation may name it. Zero-filling an envelope before writing it costs a
// fifth of sealing.
template <auto kSetLength>
struct StringLength {
  friend void SetLengthUninitialized(std::string& s, size_t n) { (s.*kSetLength)(n); }
};
template struct StringLength<&std::string::_M_set_length>;
void SetLengthUninitialized(std::string& s, size_t n);
#define CORVANE_STRING_SET_LENGTH 1
#endif

// Makes `v` n bytes long without zero-filling them, for bytes about to be written over; in
// libstdc++ by moving the vector's end (its base class is inaccessible, so a C-style cast
// names it), elsewhere by resizing. A 10 MB body's zero-fill costs a tenth of opening it.
void ResizeForOverwrite(Bytes& v, size_t n) {
#if defined(__GLIBCXX__) && !defined(_GLIBCXX_DEBUG)
  v.reserve(n);
  auto& impl = ((std::_Vector_base<uint8_t, std::allocator<uint8_t>>&)v)._M_impl;
  impl._M_finish = impl._M_start + n;
#else
  v.resize(n);
#endif
}

// Makes `s` n characters longer and has `write` fill them in place, without filling the memory
// twice where the library allows it.
template <typename F>
void AppendWritten(std::string& s, size_t n, F&& write) {
  const size_t at = s.size();
#if defined(__cpp_lib_string_resize_and_overwrite)
  s.resize_and_overwrite(at + n, [&](char* p, size_t len) {
    write(p + at);
    return len;
  });
#elif defined(CORVANE_STRING_SET_LENGTH)
  if (at + n > s.capacity()) s.reserve(std::max(at + n, 2 * s.capacity()));
  SetLengthUninitialized(s, at + n);
  write(s.data() + at);
#else
  s.append(n, '\0');
  write(s.data() + at);
#endif
}

// memcpy for a line's worth of characters, inlined: a call per line costs as much as the copy.
inline void CopyShort(char* dst, const char* src, size_t n) {
  if (n < 32) {
    std::memcpy(dst, src, n);
    return;
  }
  size_t i = 0;
  for (; i + 32 <= n; i += 32) __builtin_memcpy(dst + i, src + i, 32);
  if (i < n) __builtin_memcpy(dst + n - 32, src + n - 32, 32);
}

// A ciphertext at least this long is decoded by two threads, which hand steps over through
// counters.
constexpr size_t kAheadFrom = size_t{1} << 20;
constexpr size_t kFailed = SIZE_MAX;  // a counter's value once its thread has failed

// Waits until `count` is above `i` and returns it. A step takes some microseconds: the wait
// spins a little, then yields (on a busy machine the other thread may be waiting for this very
// processor), and sleeps only after that.
size_t AwaitAbove(const std::atomic<size_t>& count, size_t i) {
  size_t v = count.load(std::memory_order_acquire);
  for (int spin = 0; v <= i && spin < 64; ++spin) {
#if defined(__SSE2__)
    _mm_pause();
#endif
    v = count.load(std::memory_order_acquire);
  }
  for (int yields = 0; v <= i && yields < 1000; ++yields) {
    std::this_thread::yield();
    v = count.load(std::memory_order_acquire);
  }
  while (v <= i) {
    count.wait(v, std::memory_order_acquire);
    v = count.load(std::memory_order_acquire);
  }
  return v;
}

void Publish(std::atomic<size_t>& count, size_t v) {
  count.store(v, std::memory_order_release);
  count.notify_all();
}

// Starts `work` on a second thread; the thread is told to stop (through `stop`, with `wake`
// raised to end any wait) and joined when this goes, however the caller leaves. Without a
// thread to be had, running() is false and the caller does all the work itself.
class Helper {
 public:
  template <typename F>
  Helper(std::atomic<bool>& stop, std::atomic<size_t>& wake, F&& work) : stop_(stop), wake_(wake) {
    try {
      thread_ = std::thread(std::forward<F>(work));
    } catch (const std::system_error&) {
    }
  }
  Helper(const Helper&) = delete;
  Helper& operator=(const Helper&) = delete;
  ~Helper() {
    if (!thread_.joinable()) return;
    stop_.store(true, std::memory_order_relaxed);
    Publish(wake_, kFailed);
    thread_.join();
  }
  bool running() const { return thread_.joinable(); }

 private:
  std::atomic<bool>& stop_;
  std::atomic<size_t>& wake_;
  std::thread thread_;
};

// Writes characters at `p`, starting a new line after every `width` of them (counted from where
// the writer began) when more follow: lines and breaks in one pass.
struct LineWriter {
  LineBreaks lines;
  char* p = nullptr;
  size_t column = 0;

  // Characters that Put of n more writes, breaks included.
  size_t Room(size_t n) const {
    if (lines.width == 0 || n == 0) return n;
    const size_t w = lines.width;
    // A break goes before every character at a multiple of the width from the start but the
    // first: count the multiples in [max(column, 1), column + n - 1].
    const size_t breaks = (column + n - 1) / w - (std::max<size_t>(column, 1) - 1) / w;
    return n + breaks * lines.eol.size();
  }

  void Put(std::string_view s) {
    if (lines.width == 0) {
      std::memcpy(p, s.data(), s.size());
      p += s.size();
      return;
    }
    const size_t w = lines.width, e = lines.eol.size();
    const char* src = s.data();
    size_t left = s.size();
    while (left > 0) {
      if (column == w) {
        std::memcpy(p, lines.eol.data(), e);
        p += e;
        column = 0;
      }
      const size_t n = std::min(w - column, left);
      CopyShort(p, src, n);
      p += n;
      src += n;
      left -= n;
      column += n;
    }
  }
};

// The "w" object: members in byte order of their keys.
std::string WrapsJSON(const std::map<std::string, std::string>& wraps) {
  json::object w;
  for (auto& [k, v] : wraps) w.emplace(k, v);
  return json::serialize(w);
}

// Characters of the envelope of a body, with its "w" object's JSON that long, in those lines.
size_t EnvelopeLength(size_t body_size, size_t w_json_size, LineBreaks lines) {
  const size_t ct_len = body_size + keywrap::kTagSize;
  const size_t json_len = kHead.size() + Base64EncodedLen(keywrap::kNonceSize) + kMid.size() +
                          Base64EncodedLen(ct_len) + kTail.size() + w_json_size + 1;
  const size_t chars_len = kEnvelopeMarker.size() + Base64EncodedLen(json_len);
  const size_t breaks = lines.width == 0 ? 0 : (chars_len - 1) / lines.width;
  return chars_len + breaks * lines.eol.size();
}

// The envelope text to decode: the marker, then the rest with its white space taken out. Points
// into `text` when there is none to take out, else into `joined`.
std::string_view EnvelopeText(std::string_view text, std::string& joined) {
  const size_t first = NextSpace(text, kEnvelopeMarker.size());
  if (first == text.size()) return text;
  joined.reserve(text.size());
  joined.append(text.substr(0, first));
  AppendJoined(joined, text, first);
  return joined;
}

// The members of an envelope object, as views into the parsed value.
struct Parts {
  std::string_view iv;
  std::string_view ct;
  const json::object* w = nullptr;
};

Result<Parts> EnvelopeParts(const json::value& v) {
  if (!v.is_object()) return Error("the envelope is not a JSON object");
  const json::object& o = v.get_object();
  Parts p;
  for (const char* key : {"iv", "ct"}) {
    auto it = o.find(key);
    if (it == o.end()) continue;
    if (!it->value().is_string())
      return Error(std::string("json: \"") + key + "\" must be a string");
    const json::string& s = it->value().get_string();
    (key[0] == 'i' ? p.iv : p.ct) = std::string_view(s.data(), s.size());
  }
  if (auto it = o.find("w"); it != o.end()) {
    if (!it->value().is_object()) return Error("json: \"w\" must be an object");
    for (const auto& m : it->value().get_object())
      if (!m.value().is_string()) return Error("json: the members of \"w\" must be strings");
    p.w = &it->value().get_object();
  }
  return p;
}

// Finds the reader's wrap and opens the content key with it.
Result<Bytes> UnwrapContentKey(const Parts& p, std::string_view reader_key, ByteView own_scalar,
                               ByteView own_pub) {
  const json::value* entry = p.w ? p.w->if_contains(reader_key) : nullptr;
  if (!entry) return Error("mail: no wrap for " + std::string(reader_key));
  const json::string& s = entry->get_string();
  Result<Bytes> blob = Base64Decode(std::string_view(s.data(), s.size()));
  if (!blob) return blob.error();
  return keywrap::Open(AsBytes(kWrapTag), *blob, own_scalar, own_pub);
}

// The reference path: the whole JSON parsed and every string decoded on its own.
Result<Bytes> OpenSlow(std::string_view json_text, std::string_view reader_key, ByteView own_scalar,
                       ByteView own_pub) {
  Result<json::value> v = ParseJSON(json_text);
  if (!v) return v.error().Wrap("mail: bad envelope json: ");
  Result<Parts> p = EnvelopeParts(*v);
  if (!p) return p.error().Wrap("mail: bad envelope json: ");
  Result<Bytes> key = UnwrapContentKey(*p, reader_key, own_scalar, own_pub);
  if (!key) return key.error();
  Result<Bytes> iv = Base64Decode(p->iv);
  if (!iv) return iv.error();
  Result<Bytes> ct = Base64Decode(p->ct);
  if (!ct) return ct.error();
  Result<Bytes> body = keywrap::AESOpen(*key, *iv, *ct);
  SecureWipe(*key);
  return body;
}

// Random access into the envelope's outer base64: every group of 4 characters is 3 JSON bytes
// on its own, so any range of the JSON can be decoded without the rest. The characters are
// either one line, or lines as writers break them (a first line, then lines of one width after
// the same break each time, the last one shorter or as long): those are gathered from their
// lines step by step, with no joined copy of the whole.
class OuterText {
 public:
  // False unless the text has a whole number of groups.
  bool Reset(std::string_view b64) {
    text_ = b64;
    width_ = 0;
    size_ = Base64DecodedLen(b64);
    return size_ != SIZE_MAX;
  }

  // The text in regular lines (trailing white space ignored). False when it is not broken into
  // lines, or not regularly; a break that is not like the first is found when it is gathered
  // (Slice fails), as is white space anywhere but in the breaks.
  bool ResetLines(std::string_view text) {
    while (!text.empty() && EnvelopeSpace(text.back())) text.remove_suffix(1);
    const size_t n = text.size();
    const size_t first = NextSpace(text, 0);
    if (first == n) return false;
    size_t q = first;
    while (q < n && EnvelopeSpace(text[q])) ++q;
    const size_t second = NextSpace(text, q);
    const size_t width = second - q;  // the last line's length when there is one break
    const size_t e = q - first;
    if (width == 0) return false;
    // After the first line: breaks, each followed by a line of `width`, the last one of 1 to
    // `width` characters.
    const size_t rest = n - first;
    const size_t breaks = (rest + e + width - 1) / (e + width);
    if (rest + width < breaks * (e + width) + 1) return false;
    text_ = text;
    first_ = first;
    width_ = width;
    eol_ = text.substr(first, e);
    chars_ = n - breaks * e;
    if (chars_ < 4 || chars_ % 4 != 0) return false;
    const size_t pad = text.back() != '=' ? 0 : CharAt(chars_ - 2) == '=' ? 2 : 1;
    size_ = chars_ / 4 * 3 - pad;
    return true;
  }
  size_t size() const { return size_; }

  // JSON bytes [from, to), decoded into `scratch`; null when a group in the way is malformed.
  const uint8_t* Slice(size_t from, size_t to, Bytes& scratch) const {
    size_t first = from / 3, end = (to + 2) / 3, groups = (size_ + 2) / 3;
    const size_t len = (end - first) * 4, bytes = len / 4 * 3;
    std::string_view chars;
    if (width_ == 0) {
      chars = text_.substr(first * 4, len);
      scratch.resize(bytes);
    } else {
      scratch.resize(bytes + len);
      char* at = reinterpret_cast<char*>(scratch.data() + bytes);
      if (!gather(first * 4, first * 4 + len, at)) return nullptr;
      chars = std::string_view(at, len);
    }
    bool ok = end == groups ? internal::Base64DecodeTo(chars, scratch.data())
                            : internal::Base64DecodeGroups(chars, scratch.data());
    return ok ? scratch.data() + (from - first * 3) : nullptr;
  }

 private:
  // Where joined character c is in the text.
  size_t place(size_t c) const {
    return c < first_ ? c : c + ((c - first_) / width_ + 1) * eol_.size();
  }
  char CharAt(size_t c) const { return text_[place(c)]; }

  // Joined characters [a, b) into `out`; false when a break on the way is not the first one.
  // Line by line with pointers: a division per line would cost as much as its copy.
  bool gather(size_t a, size_t b, char* out) const {
    if (a < first_) {
      const size_t n = std::min(b, first_) - a;
      std::memcpy(out, text_.data() + a, n);
      out += n;
      a += n;
    }
    if (a == b) return true;
    const size_t e = eol_.size(), stride = width_ + e;
    size_t col = (a - first_) % width_;
    const char* line = text_.data() + first_ + (a - first_) / width_ * stride + e;
    while (a < b) {
      if (col == 0) {
        const char* brk = line - e;
        for (size_t j = 0; j < e; ++j)
          if (brk[j] != eol_[j]) return false;
      }
      const size_t n = std::min(width_ - col, b - a);
      CopyShort(out, line + col, n);
      out += n;
      a += n;
      col = 0;
      line += stride;
    }
    return true;
  }

  std::string_view text_;
  size_t size_ = 0;
  size_t width_ = 0;  // 0: one line
  size_t first_ = 0, chars_ = 0;
  std::string_view eol_;
};

// Decrypts the inner base64 ciphertext (tag appended) held at JSON bytes [begin, end), outer
// group by outer group, so neither the JSON nor the binary ciphertext is ever held whole.
bool DecryptFromOuter(const OuterText& outer, size_t begin, size_t end, keywrap::GCM& gcm,
                      Bytes& body) {
  size_t chars = end - begin;
  if (chars < 4 || chars % 4 != 0) return false;
  Bytes scratch, last_buf;
  const uint8_t* last = outer.Slice(end - 4, end, last_buf);
  if (!last) return false;
  std::string_view last_group(reinterpret_cast<const char*>(last), 4);
  size_t last_len = Base64DecodedLen(last_group);
  if (last_len == SIZE_MAX) return false;
  size_t total = (chars - 4) / 4 * 3 + last_len;  // ciphertext bytes, tag included
  if (total < keywrap::kTagSize) return false;
  size_t n = total - keywrap::kTagSize;
  ResizeForOverwrite(body, n);  // every byte is written below before it is ever read
  uint8_t tag[keywrap::kTagSize];
  size_t pos = 0;  // ciphertext bytes consumed so far
  auto consume = [&](const uint8_t* p, size_t len) {
    size_t body_part = pos < n ? std::min(len, n - pos) : 0;
    if (body_part > 0 && !gcm.Update(p, body_part, body.data() + pos)) return false;
    for (size_t i = body_part; i < len; ++i) tag[pos + i - n] = p[i];
    pos += len;
    return true;
  };
  auto ct_bytes = std::make_unique<uint8_t[]>(kChunk);
  constexpr size_t kStep = kChunk / 3 * 4;  // inner characters a step
  auto decode_step = [&outer](size_t off, size_t step, uint8_t* out, Bytes& text_buf) {
    const uint8_t* text = outer.Slice(off, off + step, text_buf);
    return text && internal::Base64DecodeGroups(
                       std::string_view(reinterpret_cast<const char*>(text), step), out);
  };
  size_t off = begin;
  // A large ciphertext: the steps that lie wholly within the body are decoded into it by two
  // threads, and decrypted in place here in order. A second thread takes steps from the front;
  // this one, whenever the next step is not decoded yet, takes the last step nobody has taken
  // rather than wait. The two meet wherever their speeds have them meet, and either one
  // stalling only leaves more steps to the other.
  const size_t ahead_steps = n / kChunk;
  if (total >= kAheadFrom && ahead_steps >= 2) {
    std::mutex claims;
    size_t front = 0, back = ahead_steps;  // steps [front, back) are not taken yet
    std::atomic<size_t> decoded{0};        // steps from the front the second thread has done
    std::atomic<bool> stop{false};
    auto decode_into_body = [&](size_t i, Bytes& text_buf) {
      return decode_step(begin + i * kStep, kStep, body.data() + i * kChunk, text_buf);
    };
    Helper helper(stop, decoded, [&] {
      Bytes text_buf;
      while (!stop.load(std::memory_order_relaxed)) {
        size_t i;
        {
          std::lock_guard<std::mutex> lock(claims);
          if (front == back) return;
          i = front++;
        }
        if (!decode_into_body(i, text_buf)) {
          Publish(decoded, kFailed);
          return;
        }
        Publish(decoded, i + 1);
      }
    });
    if (helper.running()) {
      size_t mine = ahead_steps;  // steps from here on were decoded here
      for (size_t i = 0; i < ahead_steps; ++i) {
        while (i < mine) {
          const size_t d = decoded.load(std::memory_order_acquire);
          if (d == kFailed) return false;
          if (d > i) break;
          size_t j = SIZE_MAX;
          {
            std::lock_guard<std::mutex> lock(claims);
            if (front < back) j = --back;
          }
          if (j == SIZE_MAX) {  // step i is the second thread's, being decoded
            if (AwaitAbove(decoded, i) == kFailed) return false;
            break;
          }
          if (!decode_into_body(j, scratch)) return false;
          mine = j;
        }
        if (!consume(body.data() + i * kChunk, kChunk)) return false;
      }
      off += ahead_steps * kStep;
    }
  }
  for (; off < end - 4; off += kStep) {
    size_t step = std::min(kStep, end - 4 - off);
    if (!decode_step(off, step, ct_bytes.get(), scratch) || !consume(ct_bytes.get(), step / 4 * 3))
      return false;
  }
  if (!internal::Base64DecodeTo(last_group, ct_bytes.get()) || !consume(ct_bytes.get(), last_len))
    return false;
  return pos == total && static_cast<bool>(gcm.FinishOpen(tag));
}

// The common case, an envelope in the compact form SealBody writes. Only the JSON's head (up
// to the "ct" string) and tail (from its end) are decoded and parsed, with the ct string left
// empty; the ct string itself goes from the outer base64 through the inner one into AES-GCM in
// cache-sized steps. A ct made only of base64 characters has no escapes and no quote, so the
// result is the reference path's; on any fault the caller takes that path for the exact error.
bool OpenStreaming(const OuterText& outer, std::string_view reader_key, ByteView own_scalar,
                   ByteView own_pub, Bytes& body) {
  size_t json_len = outer.size();
  Bytes head_buf, tail_buf;
  size_t head_len = std::min<size_t>(json_len, 256);
  const uint8_t* head_bytes = outer.Slice(0, head_len, head_buf);
  if (!head_bytes) return false;
  std::string_view head(reinterpret_cast<const char*>(head_bytes), head_len);
  if (!head.starts_with(kHead)) return false;
  size_t iv_end = head.find('"', kHead.size());
  if (iv_end == std::string_view::npos || head.substr(iv_end, kMid.size()) != kMid) return false;
  size_t ct_begin = iv_end + kMid.size();

  // The ct string ends at the first quote after it begins, so a window of the tail that starts
  // inside it finds that quote first. A window that starts inside a large "w" (many readers)
  // finds one of its quotes instead, and the JSON put together from there does not parse: the
  // window then grows. Past kMaxTailWindow the reference path takes over.
  constexpr size_t kMaxTailWindow = size_t{1} << 20;
  size_t ct_end = 0;
  Result<json::value> v = Error("no tail");
  for (size_t window = 4096;; window *= 2) {
    size_t from = json_len > window ? std::max(json_len - window, ct_begin) : ct_begin;
    const uint8_t* t = outer.Slice(from, json_len, tail_buf);
    if (!t) return false;
    std::string_view w(reinterpret_cast<const char*>(t), json_len - from);
    size_t q = w.find('"');
    if (q != std::string_view::npos) {
      std::string small(head.substr(0, ct_begin));
      small += w.substr(q);
      v = ParseJSON(small);
      if (v) {
        ct_end = from + q;
        break;
      }
    }
    if (from == ct_begin || window >= kMaxTailWindow) return false;
  }

  Result<Parts> p = EnvelopeParts(*v);
  if (!p) return false;
  Result<Bytes> key = UnwrapContentKey(*p, reader_key, own_scalar, own_pub);
  if (!key) return false;
  Result<keywrap::GCM> gcm = keywrap::NewGCM(*key);
  SecureWipe(*key);
  if (!gcm) return false;
  Result<Bytes> iv = Base64Decode(p->iv);
  if (!iv || !gcm->BeginOpen(*iv)) return false;
  if (!DecryptFromOuter(outer, ct_begin, ct_end, *gcm, body)) {
    SecureWipe(body);
    return false;
  }
  return true;
}

}  // namespace

namespace internal {

Result<Bytes> SealWrap(ByteView content_key, ByteView reader_pub) {
  if (content_key.size() != keywrap::kContentKeySize) return Error("keywrap: key must be 32 bytes");
  return keywrap::SealBytes(AsBytes(kWrapTag), content_key, reader_pub);
}

}  // namespace internal

size_t SealedLength(size_t body_size, std::span<const Reader> readers, LineBreaks lines) {
  // Every wrap of a content key has the same length.
  const std::string wrap(Base64EncodedLen(keywrap::kPublicSize + keywrap::kNonceSize +
                                          keywrap::kContentKeySize + keywrap::kTagSize),
                         'A');
  std::map<std::string, std::string> wraps;
  for (const Reader& r : readers) wraps[r.address] = wrap;
  return EnvelopeLength(body_size, WrapsJSON(wraps).size(), lines);
}

void AppendEnvelopeLines(std::string& out, std::string_view envelope, LineBreaks lines) {
  LineWriter w{lines};
  size_t i = 0;
  while (i < envelope.size()) {
    size_t j = NextSpace(envelope, i);
    const std::string_view run = envelope.substr(i, j - i);
    AppendWritten(out, w.Room(run.size()), [&](char* p) {
      w.p = p;
      w.Put(run);
    });
    while (j < envelope.size() && EnvelopeSpace(envelope[j])) ++j;
    i = j;
  }
}

std::string JoinEnvelope(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  AppendJoined(out, text, 0);
  return out;
}

Result<std::string> SealBody(ByteView body, std::span<const Reader> readers) {
  std::string out;
  if (Status s = SealBodyAppend(out, body, readers); !s) return s.error();
  return out;
}

Status SealBodyAppend(std::string& out, ByteView body, std::span<const Reader> readers,
                      size_t room_after, LineBreaks lines,
                      const std::function<void(size_t)>& progress) {
  const ByteView pieces[] = {body};
  return SealBodyAppend(out, std::span<const ByteView>(pieces), readers, room_after, lines,
                        progress);
}

Status SealBodyAppend(std::string& out, std::span<const ByteView> body,
                      std::span<const Reader> readers, size_t room_after, LineBreaks lines,
                      const std::function<void(size_t)>& progress) {
  size_t body_size = 0;
  for (ByteView p : body) body_size += p.size();
  const size_t start = out.size();
  struct Undo {
    std::string& out;
    size_t start;
    const std::function<void(size_t)>& progress;
    bool told = false;  // progress was called
    bool done = false;
    ~Undo() {
      if (done) return;
      if (told) progress(SIZE_MAX);
      out.resize(start);
    }
  } undo{out, start, progress};
  if (readers.empty()) return Error("mail: no readers to encrypt for");
  Result<Bytes> key = keywrap::NewContentKey();
  if (!key) return key.error();
  struct Wiper {
    Bytes& b;
    ~Wiper() { SecureWipe(b); }
  } wipe_key{*key};

  // Wraps first: they are small, and a bad reader fails before the body is touched.
  std::map<std::string, std::string> wraps;  // byte order of the keys
  for (const Reader& r : readers) {
    if (r.enc_pub.size() != keywrap::kPublicSize)
      return Error("mail: reader " + r.address + " has a bad enc pubkey (len " +
                   std::to_string(r.enc_pub.size()) + ")");
    Result<Bytes> blob = internal::SealWrap(*key, r.enc_pub);
    if (!blob) return blob.error();
    wraps[r.address] = Base64Encode(*blob);
  }
  const std::string w_json = WrapsJSON(wraps);

  Result<keywrap::GCM> gcm = keywrap::NewGCM(*key);
  if (!gcm) return gcm.error();
  Bytes nonce(keywrap::kNonceSize);
  if (Status s = crypto::RandomBytes(nonce.data(), nonce.size()); !s) return s.error();
  if (Status s = gcm->BeginSeal(nonce); !s) return s.error();

  // The whole envelope's room is made at once, and written as it is made: the body's outer
  // characters straight, the small head and tail (and lines) through a staging area.
  const size_t out_len = EnvelopeLength(body_size, w_json.size(), lines);
  out.reserve(start + out_len + room_after);
  AppendWritten(out, out_len, [](char*) {});
  char* const env = out.data() + start;
  LineWriter line_out{lines, env};
  line_out.Put(kEnvelopeMarker);
  auto ct = std::make_unique<uint8_t[]>(kChunk);
  constexpr size_t kInnerChars = Base64EncodedLen(kChunk + keywrap::kTagSize);
  auto chars = std::make_unique<char[]>(kInnerChars);
  // Room for one step's outer characters, or for the whole small head or tail.
  size_t stage_len =
      std::max(Base64EncodedLen(kInnerChars + 2), Base64EncodedLen(w_json.size() + 64));
  auto stage = std::make_unique<char[]>(stage_len);
  Base64Writer outer(stage.get());
  Base64Writer inner(chars.get());
  auto drain = [&] {
    line_out.Put(
        std::string_view(stage.get(), static_cast<size_t>(outer.cursor() - stage.get())));
    outer.Rewind(stage.get());
    if (progress) {
      undo.told = true;
      progress(start + static_cast<size_t>(line_out.p - env));
    }
  };
  // A step's inner characters through the outer encoding: in one line straight into `out`,
  // in lines through the stage.
  auto flush = [&] {
    const ByteView in(reinterpret_cast<const uint8_t*>(chars.get()),
                      static_cast<size_t>(inner.cursor() - chars.get()));
    inner.Rewind(chars.get());
    if (lines.width == 0) {
      outer.Rewind(line_out.p);
      outer.Write(in);
      line_out.p = outer.cursor();
      outer.Rewind(stage.get());
    } else {
      outer.Write(in);
    }
    drain();
  };
  WriteText(outer, kHead);
  WriteText(outer, Base64Encode(nonce));
  WriteText(outer, kMid);
  drain();
  // The ciphertext goes through the inner encoding in pieces that stay in cache.
  // A step that spans two pieces is gathered first, so that the steps are those of the joined
  // body.
  std::unique_ptr<uint8_t[]> gathered;
  size_t piece = 0, at = 0;  // where the next step begins
  auto seal_step = [&](size_t off, uint8_t* to) -> Status {
    size_t n = std::min(kChunk, body_size - off);
    while (at == body[piece].size()) {
      ++piece;
      at = 0;
    }
    const uint8_t* in = body[piece].data() + at;
    if (body[piece].size() - at >= n) {
      at += n;
    } else {
      if (!gathered) gathered = std::make_unique<uint8_t[]>(kChunk);
      for (size_t got = 0; got < n;) {
        while (at == body[piece].size()) {
          ++piece;
          at = 0;
        }
        const size_t k = std::min(n - got, body[piece].size() - at);
        std::memcpy(gathered.get() + got, body[piece].data() + at, k);
        got += k;
        at += k;
      }
      in = gathered.get();
    }
    return gcm->Update(in, n, to);
  };
  auto encode_step = [&](const uint8_t* sealed, size_t n) {
    inner.Write(ByteView(sealed, n));
    flush();
  };
  for (size_t off = 0; off < body_size; off += kChunk) {
    if (Status s = seal_step(off, ct.get()); !s) return s.error();
    encode_step(ct.get(), std::min(kChunk, body_size - off));
  }
  uint8_t tag[keywrap::kTagSize];
  if (Status s = gcm->FinishSeal(tag); !s) return s.error();
  inner.Write(ByteView(tag, sizeof tag));
  inner.Finish();
  flush();
  WriteText(outer, kTail);
  WriteText(outer, w_json);
  WriteText(outer, "}");
  outer.Finish();
  drain();
  if (line_out.p != env + out_len) return Error("mail: internal error sizing the envelope");
  undo.done = true;
  return Ok();
}

namespace internal {

Result<Bytes> OpenBodyReference(std::string_view text, std::string_view reader_key,
                                ByteView own_scalar, ByteView own_pub) {
  if (!text.starts_with(kEnvelopeMarker)) return ToBytes(text);
  std::string joined;
  std::string_view b64 = EnvelopeText(text, joined).substr(kEnvelopeMarker.size());
  size_t len = Base64DecodedLen(b64);
  Bytes json_bytes(len == SIZE_MAX ? 0 : len);
  if (len == SIZE_MAX || !Base64DecodeTo(b64, json_bytes.data())) {
    // The reference decoder has the words for what is wrong.
    Result<Bytes> decoded = Base64Decode(b64);
    if (!decoded) return decoded.error().Wrap("mail: bad envelope base64: ");
    json_bytes = std::move(*decoded);
  }
  return OpenSlow(AsString(json_bytes), reader_key, own_scalar, own_pub);
}

}  // namespace internal

Result<Bytes> OpenBody(std::string_view text, std::string_view reader_key, ByteView own_scalar,
                       ByteView own_pub) {
  if (!text.starts_with(kEnvelopeMarker)) return ToBytes(text);
  // First as it stands: the streaming path decodes every character, so white space anywhere
  // fails it, and it succeeds only where joining would have changed nothing.
  Bytes body;
  OuterText outer;
  if (outer.Reset(text.substr(kEnvelopeMarker.size())) &&
      OpenStreaming(outer, reader_key, own_scalar, own_pub, body))
    return body;
  // In lines as mail carries it: read through the breaks, with no joined copy.
  if (outer.ResetLines(text.substr(kEnvelopeMarker.size())) &&
      OpenStreaming(outer, reader_key, own_scalar, own_pub, body))
    return body;
  std::string joined;
  const std::string_view env = EnvelopeText(text, joined);
  if (env.data() != text.data() && outer.Reset(env.substr(kEnvelopeMarker.size())) &&
      OpenStreaming(outer, reader_key, own_scalar, own_pub, body))
    return body;
  return internal::OpenBodyReference(env, reader_key, own_scalar, own_pub);
}

}  // namespace corvane::mail
