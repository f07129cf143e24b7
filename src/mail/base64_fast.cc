#include "mail/base64_fast.h"

#include <array>
#include <cstring>

#if defined(__x86_64__)
// GCC 12 warns inside its own AVX-512 headers (the "undefined" source operand of the
// permutes); the warning is about the header, not this code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <immintrin.h>
#define CORVANE_BASE64_AVX2 1
#endif

namespace corvane::mail::internal {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Two output characters for every 12-bit value, first character in the low byte so that a
// little- or big-endian store is avoided: entries are written with memcpy of a char pair.
struct PairTable {
  char pairs[4096][2];
};

constexpr PairTable MakePairs() {
  PairTable t{};
  for (int i = 0; i < 4096; ++i) {
    t.pairs[i][0] = kAlphabet[i >> 6];
    t.pairs[i][1] = kAlphabet[i & 63];
  }
  return t;
}

constexpr PairTable kPairs = MakePairs();

// One table per position in a group: the character's 6 bits already shifted to their place in
// the 24-bit group, or kBad (bit 24) for a character outside the alphabet.
constexpr uint32_t kBad = 0x01000000;

struct DecodeTables {
  uint32_t d[4][256];
};

constexpr DecodeTables MakeDecode() {
  DecodeTables t{};
  for (int p = 0; p < 4; ++p)
    for (int c = 0; c < 256; ++c) t.d[p][c] = kBad;
  for (int i = 0; i < 64; ++i) {
    uint8_t c = static_cast<uint8_t>(kAlphabet[i]);
    t.d[0][c] = static_cast<uint32_t>(i) << 18;
    t.d[1][c] = static_cast<uint32_t>(i) << 12;
    t.d[2][c] = static_cast<uint32_t>(i) << 6;
    t.d[3][c] = static_cast<uint32_t>(i);
  }
  return t;
}

constexpr DecodeTables kDec = MakeDecode();

#ifdef CORVANE_BASE64_AVX2
// The AVX2 kernels follow Wojciech Mula and Daniel Lemire, "Faster Base64 Encoding and Decoding
// Using AVX2 Instructions" (ACM TWEB 2018): 24 bytes to 32 characters per step and back.

// Encodes 24-byte steps while at least 32 input bytes remain (the loads read 28); returns the
// number of input bytes done.
__attribute__((target("avx2"))) size_t EncodeAVX2(const uint8_t* in, size_t n, char* out) {
  const __m256i shuf = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                                        1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  const __m256i lut =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0, 65, 71, -4,
                       -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  // After the first step a single load takes the 32 bytes from 4 before the step: the step's
  // 24 are its low lane's bytes 4-15 and its high lane's 0-11 (one load instead of two and an
  // insert).
  const __m256i shuf_after = _mm256_setr_epi8(5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15,
                                              14, 1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
  if (n < 32) return 0;
  __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 12));
  __m256i v = _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), shuf);
  size_t i = 0;
  for (;;) {
    __m256i t0 = _mm256_and_si256(v, _mm256_set1_epi32(0x0fc0fc00));
    __m256i t1 = _mm256_mulhi_epu16(t0, _mm256_set1_epi32(0x04000040));
    __m256i t2 = _mm256_and_si256(v, _mm256_set1_epi32(0x003f03f0));
    __m256i t3 = _mm256_mullo_epi16(t2, _mm256_set1_epi32(0x01000010));
    __m256i idx = _mm256_or_si256(t1, t3);
    __m256i sel = _mm256_subs_epu8(idx, _mm256_set1_epi8(51));
    sel = _mm256_sub_epi8(sel, _mm256_cmpgt_epi8(idx, _mm256_set1_epi8(25)));
    __m256i chars = _mm256_add_epi8(idx, _mm256_shuffle_epi8(lut, sel));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), chars);
    i += 24;
    out += 32;
    if (i + 32 > n) return i;
    v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i - 4)),
                            shuf_after);
  }
}

// Decodes 32-character steps while at least 48 characters remain (each store writes 32 bytes,
// 24 of them output, and the 16 characters after decode to the 8 more); returns the number of
// characters done, stopping before a step that holds a character outside the alphabet.
__attribute__((target("avx2"))) size_t DecodeAVX2(const uint8_t* in, size_t n, uint8_t* out) {
  const __m256i lut_lo =
      _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a, 0x1b,
                       0x1b, 0x1b, 0x1a, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                       0x13, 0x1a, 0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i lut_hi =
      _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10,
                       0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
  const __m256i lut_roll =
      _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4, -65,
                       -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m256i mask_2f = _mm256_set1_epi8(0x2f);
  const __m256i pack = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1, 2,
                                        1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0;
  for (; i + 48 <= n; i += 32, out += 24) {
    __m256i str = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    __m256i hi_nib = _mm256_and_si256(_mm256_srli_epi32(str, 4), mask_2f);
    __m256i lo_nib = _mm256_and_si256(str, mask_2f);
    __m256i hi = _mm256_shuffle_epi8(lut_hi, hi_nib);
    __m256i lo = _mm256_shuffle_epi8(lut_lo, lo_nib);
    if (!_mm256_testz_si256(lo, hi)) break;
    __m256i eq_2f = _mm256_cmpeq_epi8(str, mask_2f);
    __m256i roll = _mm256_shuffle_epi8(lut_roll, _mm256_add_epi8(eq_2f, hi_nib));
    __m256i v = _mm256_add_epi8(str, roll);
    v = _mm256_maddubs_epi16(v, _mm256_set1_epi32(0x01400140));
    v = _mm256_madd_epi16(v, _mm256_set1_epi32(0x00011000));
    v = _mm256_shuffle_epi8(v, pack);
    v = _mm256_permutevar8x32_epi32(v, lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), v);
  }
  return i;
}

// AVX-512 VBMI kernels after Wojciech Mula and Daniel Lemire, "Base64 encoding and decoding at
// almost the speed of a memory copy" (Software: Practice and Experience, 2020): 48 bytes to 64
// characters per step and back.
#define CORVANE_VBMI __attribute__((target("avx512f,avx512bw,avx512vbmi")))

// Encodes 48-byte steps while at least 64 input bytes remain; returns the input bytes done.
CORVANE_VBMI size_t EncodeVBMI(const uint8_t* in, size_t n, char* out) {
  const __m512i shuffle =
      _mm512_setr_epi32(0x01020001, 0x04050304, 0x07080607, 0x0a0b090a, 0x0d0e0c0d, 0x10110f10,
                        0x13141213, 0x16171516, 0x191a1819, 0x1c1d1b1c, 0x1f201e1f, 0x22232122,
                        0x25262425, 0x28292728, 0x2b2c2a2b, 0x2e2f2d2e);
  const __m512i shifts = _mm512_set1_epi64(0x3036242a1016040a);
  const __m512i alphabet = _mm512_loadu_si512(kAlphabet);
  size_t i = 0;
  for (; i + 64 <= n; i += 48, out += 64) {
    __m512i v = _mm512_loadu_si512(in + i);
    v = _mm512_permutexvar_epi8(shuffle, v);
    v = _mm512_multishift_epi64_epi8(shifts, v);
    _mm512_storeu_si512(out, _mm512_permutexvar_epi8(v, alphabet));
  }
  return i;
}

// The 6-bit value of each ASCII character, 0x80 for one outside the alphabet.
struct ASCIITable {
  int8_t v[128];
};
constexpr ASCIITable MakeASCII() {
  ASCIITable t{};
  for (int c = 0; c < 128; ++c) t.v[c] = static_cast<int8_t>(0x80);
  for (int i = 0; i < 64; ++i) t.v[static_cast<uint8_t>(kAlphabet[i])] = static_cast<int8_t>(i);
  return t;
}
constexpr ASCIITable kASCII = MakeASCII();

struct PackTable {
  uint8_t idx[64];
};
constexpr PackTable MakePack() {
  PackTable t{};
  for (int j = 0; j < 48; ++j) t.idx[j] = static_cast<uint8_t>(4 * (j / 3) + 2 - j % 3);
  return t;
}
constexpr PackTable kPack = MakePack();

// Decodes 64-character steps while at least 88 characters remain: each store writes 64 bytes,
// 48 of them output, so the 16 after must belong to the output still to come (24 characters
// decode to 18 bytes). Stops before a step holding a character outside the alphabet.
CORVANE_VBMI size_t DecodeVBMI(const uint8_t* in, size_t n, uint8_t* out) {
  const __m512i lo = _mm512_loadu_si512(kASCII.v);
  const __m512i hi = _mm512_loadu_si512(kASCII.v + 64);
  const __m512i pack = _mm512_loadu_si512(kPack.idx);
  size_t i = 0;
  for (; i + 88 <= n; i += 64, out += 48) {
    __m512i str = _mm512_loadu_si512(in + i);
    __m512i v = _mm512_permutex2var_epi8(lo, str, hi);
    if (_mm512_movepi8_mask(_mm512_or_si512(v, str)) != 0) break;
    v = _mm512_maddubs_epi16(v, _mm512_set1_epi32(0x01400140));
    v = _mm512_madd_epi16(v, _mm512_set1_epi32(0x00011000));
    _mm512_storeu_si512(out, _mm512_permutexvar_epi8(pack, v));
  }
  return i;
}

bool HaveVBMI() {
  static const bool kHave = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512vbmi");
  }();
  return kHave;
}

bool HaveAVX2() {
  static const bool kHave = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0;
  }();
  return kHave;
}
#endif

inline void EncodeGroup(const uint8_t* in, char* out) {
  uint32_t x = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8 | in[2];
  std::memcpy(out, kPairs.pairs[x >> 12], 2);
  std::memcpy(out + 2, kPairs.pairs[x & 0xfff], 2);
}

// Encodes n bytes, n a multiple of 3.
char* EncodeWhole(const uint8_t* in, size_t n, char* out) {
  size_t i = 0;
#ifdef CORVANE_BASE64_AVX2
  if (HaveVBMI()) {
    i = EncodeVBMI(in, n, out);
    out += i / 3 * 4;
  }
  if (HaveAVX2()) {
    size_t done = EncodeAVX2(in + i, n - i, out);
    i += done;
    out += done / 3 * 4;
  }
#endif
  for (; i + 12 <= n; i += 12, out += 16) {
    EncodeGroup(in + i, out);
    EncodeGroup(in + i + 3, out + 4);
    EncodeGroup(in + i + 6, out + 8);
    EncodeGroup(in + i + 9, out + 12);
  }
  for (; i < n; i += 3, out += 4) EncodeGroup(in + i, out);
  return out;
}

char* EncodeTail(const uint8_t* in, size_t rest, char* out) {
  if (rest == 1) {
    uint32_t x = uint32_t{in[0]} << 16;
    out[0] = kAlphabet[x >> 18];
    out[1] = kAlphabet[(x >> 12) & 63];
    out[2] = '=';
    out[3] = '=';
    return out + 4;
  }
  if (rest == 2) {
    uint32_t x = uint32_t{in[0]} << 16 | uint32_t{in[1]} << 8;
    out[0] = kAlphabet[x >> 18];
    out[1] = kAlphabet[(x >> 12) & 63];
    out[2] = kAlphabet[(x >> 6) & 63];
    out[3] = '=';
    return out + 4;
  }
  return out;
}

inline uint32_t DecodeGroup(const uint8_t* in) {
  return kDec.d[0][in[0]] | kDec.d[1][in[1]] | kDec.d[2][in[2]] | kDec.d[3][in[3]];
}

inline void Store3(uint32_t x, uint8_t* out) {
  out[0] = static_cast<uint8_t>(x >> 16);
  out[1] = static_cast<uint8_t>(x >> 8);
  out[2] = static_cast<uint8_t>(x);
}

}  // namespace

char* Base64EncodeTo(ByteView in, char* out) {
  size_t whole = in.size() / 3 * 3;
  out = EncodeWhole(in.data(), whole, out);
  return EncodeTail(in.data() + whole, in.size() - whole, out);
}

void Base64Writer::Write(ByteView in) {
  const uint8_t* p = in.data();
  size_t n = in.size();
  while (carried_ > 0 && n > 0) {
    carry_[carried_++] = *p++;
    --n;
    if (carried_ == 3) {
      EncodeGroup(carry_, out_);
      out_ += 4;
      carried_ = 0;
    }
  }
  size_t whole = n / 3 * 3;
  out_ = EncodeWhole(p, whole, out_);
  for (size_t i = whole; i < n; ++i) carry_[carried_++] = p[i];
}

char* Base64Writer::Finish() {
  out_ = EncodeTail(carry_, carried_, out_);
  carried_ = 0;
  return out_;
}

size_t Base64DecodedLen(std::string_view in) {
  if (in.size() % 4 != 0) return SIZE_MAX;
  size_t pad = 0;
  if (!in.empty() && in.back() == '=') ++pad;
  if (in.size() >= 2 && pad == 1 && in[in.size() - 2] == '=') ++pad;
  return in.size() / 4 * 3 - pad;
}

bool Base64DecodeGroups(std::string_view in, uint8_t* out) {
  if (in.size() % 4 != 0) return false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size();
  uint32_t bad = 0;
  size_t i = 0;
#ifdef CORVANE_BASE64_AVX2
  if (HaveVBMI()) {
    i = DecodeVBMI(p, n, out);
    out += i / 4 * 3;
  }
  if (HaveAVX2()) {
    size_t done = DecodeAVX2(p + i, n - i, out);
    i += done;
    out += done / 4 * 3;
  }
#endif
  for (; i + 16 <= n; i += 16, out += 12) {
    uint32_t a = DecodeGroup(p + i), b = DecodeGroup(p + i + 4), c = DecodeGroup(p + i + 8),
             d = DecodeGroup(p + i + 12);
    bad |= a | b | c | d;
    Store3(a, out);
    Store3(b, out + 3);
    Store3(c, out + 6);
    Store3(d, out + 9);
  }
  for (; i < n; i += 4, out += 3) {
    uint32_t a = DecodeGroup(p + i);
    bad |= a;
    Store3(a, out);
  }
  return (bad & kBad) == 0;
}

bool Base64DecodeTo(std::string_view in, uint8_t* out) {
  size_t len = Base64DecodedLen(in);
  if (len == SIZE_MAX) return false;
  if (in.empty()) return true;
  size_t pad = in.size() / 4 * 3 - len;
  std::string_view body = in.substr(0, in.size() - 4);
  if (!Base64DecodeGroups(body, out)) return false;
  out += body.size() / 4 * 3;
  const uint8_t* g = reinterpret_cast<const uint8_t*>(in.data() + body.size());
  if (pad == 0) {
    uint32_t x = DecodeGroup(g);
    if (x & kBad) return false;
    Store3(x, out);
    return true;
  }
  uint32_t x = kDec.d[0][g[0]] | kDec.d[1][g[1]];
  if (pad == 1) x |= kDec.d[2][g[2]];
  if (x & kBad) return false;
  // The bits past the last whole byte must be zero, as the strict decoder insists.
  if (pad == 2) {
    if (x & 0xffff) return false;
    out[0] = static_cast<uint8_t>(x >> 16);
  } else {
    if (x & 0xff) return false;
    out[0] = static_cast<uint8_t>(x >> 16);
    out[1] = static_cast<uint8_t>(x >> 8);
  }
  return true;
}

}  // namespace corvane::mail::internal
