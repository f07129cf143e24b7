#include "app/core/phrase.h"

#include <cstdio>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"

namespace corvane::app {
namespace {

// 2,048 words, one per line, 13,116 bytes; its SHA-256 is checked when the build is configured.
constexpr std::string_view kRecoveryText =
#include "app/core/bip39_english.inc"
    ;
static_assert(kRecoveryText.size() == 13116, "the BIP-39 English list is 13,116 bytes");

constexpr std::string_view kEarlyText =
    "anchor brave cedar delta ember falcon grove harbor ivory jasper kernel lumen marble nectar "
    "onyx pilot quartz ripple summit tundra umbra vector willow xenon yonder zephyr amber basalt "
    "cobalt drift echo flint";

constexpr size_t kWordBits = 11;
constexpr size_t kChecksummedSize = kPhraseEntropySize + 1;  // 132 bits used of 136

bool ASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// Splits ASCII text (the built-in lists) on runs of white space.
std::vector<std::string_view> SplitASCII(std::string_view text) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && ASCIISpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !ASCIISpace(text[i])) ++i;
    if (i > start) out.push_back(text.substr(start, i - start));
  }
  return out;
}

struct WordLists {
  std::array<std::string_view, kRecoveryListSize> words{};
  std::unordered_map<std::string_view, int> index;
  std::unordered_set<std::string_view> early;

  WordLists() {
    std::vector<std::string_view> all = SplitASCII(kRecoveryText);
    if (all.size() != kRecoveryListSize) {
      std::fprintf(stderr, "corvane: the built-in recovery word list is damaged\n");
      std::abort();
    }
    for (size_t i = 0; i < all.size(); ++i) {
      words[i] = all[i];
      index.emplace(all[i], static_cast<int>(i));
    }
    for (std::string_view w : SplitASCII(kEarlyText)) early.insert(w);
  }
};

const WordLists& Lists() {
  static const WordLists* l = new WordLists();  // never destroyed: used from any thread
  return *l;
}

// Splits on any Unicode white space; runs count as one separator.
std::vector<std::string> SplitSpace(std::string_view text) {
  std::vector<std::string> out;
  std::u32string cps = ToUTF32(text);
  std::u32string cur;
  for (char32_t c : cps) {
    if (IsUnicodeSpace(c)) {
      if (!cur.empty()) out.push_back(FromUTF32(cur));
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(FromUTF32(cur));
  SecureWipe(cps.data(), cps.size() * sizeof(char32_t));
  SecureWipe(cur.data(), cur.size() * sizeof(char32_t));
  return out;
}

void WipeAll(std::vector<std::string>& words) {
  for (std::string& w : words) SecureWipe(w);
}

[[noreturn]] void DeriveFailed(const Error& e) {
  std::fprintf(stderr, "corvane: key derivation failed: %s\n", e.text().c_str());
  std::abort();
}

}  // namespace

Keys::Keys(crypto::Ed25519Key signing_key, Bytes scalar, Bytes pub, std::string addr)
    : signing(std::move(signing_key)),
      ed_pub(signing.Public()),
      enc_scalar(std::move(scalar)),
      enc_pub(std::move(pub)),
      address(std::move(addr)) {}

// Constness ends when the destructor starts, so the scalar may be overwritten here.
Keys::~Keys() {
  Bytes& scalar = const_cast<Bytes&>(enc_scalar);
  SecureWipe(scalar.data(), scalar.size());
}

Bytes Keys::SigningPrivate() const {
  Bytes out = signing.Seed();
  out.insert(out.end(), ed_pub.begin(), ed_pub.end());
  return out;
}

const std::array<std::string_view, kRecoveryListSize>& RecoveryWords() { return Lists().words; }

std::optional<int> RecoveryWordIndex(std::string_view word) {
  const auto& index = Lists().index;
  auto it = index.find(word);
  if (it == index.end()) return std::nullopt;
  return it->second;
}

bool IsEarlyWord(std::string_view word) { return Lists().early.count(word) > 0; }

Result<std::string> PhraseFromEntropy(ByteView entropy) {
  if (entropy.size() != kPhraseEntropySize) return Error("a phrase takes 16 bytes of entropy");
  uint8_t buf[kChecksummedSize];
  std::copy(entropy.begin(), entropy.end(), buf);
  Bytes hash = crypto::SHA256(entropy);
  buf[kPhraseEntropySize] = hash[0];
  SecureWipe(hash);
  const auto& words = RecoveryWords();
  std::string phrase;
  for (size_t i = 0; i < kPhraseWords; ++i) {
    unsigned idx = 0;
    for (size_t b = 0; b < kWordBits; ++b) {
      size_t bit = i * kWordBits + b;  // bit 0 is the top bit of buf[0]
      idx = (idx << 1) | ((buf[bit / 8] >> (7 - bit % 8)) & 1u);
    }
    if (i > 0) phrase += ' ';
    phrase += words[idx];
  }
  SecureWipe(buf, sizeof buf);
  return phrase;
}

std::string NewPhrase() {
  Bytes entropy(kPhraseEntropySize);
  if (!crypto::RandomBytes(entropy.data(), entropy.size()).ok()) {
    SecureWipe(entropy);
    return "";
  }
  Result<std::string> phrase = PhraseFromEntropy(entropy);
  SecureWipe(entropy);
  return phrase.ok() ? std::move(phrase).value() : "";
}

Result<CheckedPhrase> CheckPhrase(std::string_view text) {
  std::string lower = ToLowerSimple(text);
  std::vector<std::string> words = SplitSpace(lower);
  SecureWipe(lower);
  if (words.size() != kPhraseWords) {
    WipeAll(words);
    return Error("a recovery phrase is twelve words");
  }
  CheckedPhrase out;
  bool all_early = true;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.phrase += ' ';
    out.phrase += words[i];
    all_early = all_early && IsEarlyWord(words[i]);
  }
  // The early generator wrote no checksum.
  if (all_early) {
    WipeAll(words);
    out.weak = true;
    return out;
  }
  uint8_t buf[kChecksummedSize] = {};
  for (size_t i = 0; i < words.size(); ++i) {
    std::optional<int> idx = RecoveryWordIndex(words[i]);
    if (!idx) {
      WipeAll(words);
      SecureWipe(out.phrase);
      SecureWipe(buf, sizeof buf);
      return Error("not every word is a recovery word; check the spelling");
    }
    for (size_t b = 0; b < kWordBits; ++b) {
      if ((*idx >> (kWordBits - 1 - b)) & 1) {
        size_t bit = i * kWordBits + b;
        buf[bit / 8] |= static_cast<uint8_t>(0x80u >> (bit % 8));
      }
    }
  }
  WipeAll(words);
  Bytes hash = crypto::SHA256(ByteView(buf, kPhraseEntropySize));
  const bool match = (hash[0] & 0xf0) == (buf[kPhraseEntropySize] & 0xf0);
  SecureWipe(hash);
  SecureWipe(buf, sizeof buf);
  if (!match) {
    SecureWipe(out.phrase);
    return Error("these twelve words do not belong together; one is probably mistyped");
  }
  return out;
}

Bytes Sum512(std::initializer_list<ByteView> parts) {
  crypto::SHA512Stream s;
  for (ByteView p : parts) s.Update(p);
  return s.Final();
}

namespace {

// The first n bytes of a digest; the whole digest is wiped.
Bytes TakeFront(Bytes digest, size_t n) {
  Bytes out(digest.begin(), digest.begin() + static_cast<std::ptrdiff_t>(n));
  SecureWipe(digest);
  return out;
}

}  // namespace

std::shared_ptr<const Keys> DeriveKeys(std::string_view phrase) {
  Bytes seed = TakeFront(Sum512({AsBytes(kSigningTag), AsBytes(phrase)}), crypto::kEd25519SeedSize);
  Bytes scalar = TakeFront(Sum512({AsBytes(kEncryptionTag), AsBytes(phrase)}), crypto::kX25519Size);

  Result<crypto::Ed25519Key> signing = crypto::Ed25519Key::FromSeed(seed);
  SecureWipe(seed);
  if (!signing.ok()) DeriveFailed(signing.error());
  Result<Bytes> enc_pub = crypto::X25519PublicFromScalar(scalar);
  if (!enc_pub.ok()) DeriveFailed(enc_pub.error());

  Bytes addr = TakeFront(Sum512({signing->Public()}), 32);
  return std::shared_ptr<const Keys>(new Keys(std::move(signing).value(), std::move(scalar),
                                              std::move(enc_pub).value(), HexEncode(addr)));
}

}  // namespace corvane::app
