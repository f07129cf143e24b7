// The built-in trust anchors: the committed development values must derive from the committed
// seeds, and the generated configuration must hold well-formed anchors.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "anchor/validators.h"
#include "base/encoding.h"
#include "base/text.h"
#include "corvane_config.h"
#include "crypto/crypto.h"

namespace corvane::anchor {
namespace {

const std::string kDir = std::string(CORVANE_SOURCE_DIR) + "/devnode/dev_keys/";

std::string ReadAll(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in.good()) << path;
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> Split(std::string_view s) {
  std::vector<std::string> out;
  while (!s.empty()) {
    size_t semi = s.find(';');
    out.emplace_back(s.substr(0, semi));
    s = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  }
  return out;
}

// The value of set(NAME "...") in derived.cmake.
std::vector<std::string> Derived(const std::string& name) {
  std::string text = ReadAll(kDir + "derived.cmake");
  std::smatch m;
  std::regex re("set\\(" + name + " \"([^\"]*)\"\\)");
  EXPECT_TRUE(std::regex_search(text, m, re)) << name;
  return m.size() > 1 ? Split(m[1].str()) : std::vector<std::string>{};
}

crypto::Ed25519Key KeyFromSeedFile(const std::string& name) {
  Result<Bytes> seed = HexDecode(TrimSpace(ReadAll(kDir + name)));
  EXPECT_TRUE(seed.ok()) << name;
  Result<crypto::Ed25519Key> key = crypto::Ed25519Key::FromSeed(seed.ok() ? *seed : Bytes(32));
  EXPECT_TRUE(key.ok()) << name;
  return *key;
}

std::string ValidatorID(ByteView pub) { return HexEncode(ByteView(crypto::SHA512(pub)).first(32)); }

struct DevValues {
  std::vector<std::string> pubkeys, ids, roots;
};

DevValues FromSeeds() {
  DevValues v;
  for (int n = 1; n <= 4; ++n) {
    std::string name = "validator-" + std::to_string(n) + ".seed";
    // Each seed is SHA-256 of a published phrase: nothing was kept back.
    EXPECT_EQ(
        TrimSpace(ReadAll(kDir + name)),
        HexEncode(crypto::SHA256(AsBytes("corvane development validator " + std::to_string(n)))));
    crypto::Ed25519Key k = KeyFromSeedFile(name);
    v.pubkeys.push_back(HexEncode(k.Public()));
    v.ids.push_back(ValidatorID(k.Public()));
  }
  EXPECT_EQ(TrimSpace(ReadAll(kDir + "verify-root.seed")),
            HexEncode(crypto::SHA256(AsBytes("corvane development verify root"))));
  v.roots.push_back(HexEncode(KeyFromSeedFile("verify-root.seed").Public()));
  return v;
}

TEST(Trust, DerivedValuesMatchTheSeeds) {
  DevValues v = FromSeeds();
  EXPECT_EQ(Derived("CORVANE_DEV_VALIDATOR_PUBKEYS"), v.pubkeys);
  EXPECT_EQ(Derived("CORVANE_DEV_VALIDATORS"), v.ids);
  EXPECT_EQ(Derived("CORVANE_DEV_VERIFY_ROOTS"), v.roots);
}

void ExpectHexList(std::span<const std::string_view> list, std::string_view text) {
  std::set<std::string_view> distinct;
  std::vector<std::string> items;
  for (std::string_view v : list) {
    EXPECT_EQ(v.size(), 64u) << v;
    EXPECT_EQ(v.find_first_not_of("0123456789abcdef"), std::string_view::npos) << v;
    distinct.insert(v);
    items.emplace_back(v);
  }
  EXPECT_EQ(distinct.size(), list.size());
  EXPECT_EQ(Split(text), items);  // the text form holds the same entries
}

TEST(Trust, ConfiguredAnchorsAreWellFormed) {
  ASSERT_EQ(std::size(config::kValidatorList), 4u);
  ExpectHexList(config::kValidatorList, config::kValidators);
  ASSERT_GE(std::size(config::kVerifyRootList), 1u);
  ExpectHexList(config::kVerifyRootList, config::kVerifyRoots);
  EXPECT_EQ(BuiltinValidators(), std::vector<std::string>(std::begin(config::kValidatorList),
                                                          std::end(config::kValidatorList)));
}

TEST(Trust, DevelopmentFlagMeansTheDevelopmentKeys) {
  DevValues v = FromSeeds();
  bool dev_validators = BuiltinValidators() == v.ids;
  bool dev_roots = Split(config::kVerifyRoots) == v.roots;
  // A default build trusts exactly what the committed seeds sign; any other build none of it.
  EXPECT_EQ(config::kDevelopmentTrust, dev_validators || dev_roots);
}

}  // namespace
}  // namespace corvane::anchor
