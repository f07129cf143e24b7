#include "mail/sealed_block.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "mail/envelope.h"

namespace corvane::mail {
namespace {

struct X25519Pair {
  Bytes scalar, pub;
};
X25519Pair NewX25519() {
  X25519Pair p{crypto::RandomOrDie(32), {}};
  p.pub = *crypto::X25519PublicFromScalar(p.scalar);
  return p;
}

TEST(SealedBlock, WrapLookUp) {
  const X25519Pair alice = NewX25519();
  const X25519Pair bob = NewX25519();
  std::vector<Reader> readers = {{"ABC", alice.pub}, {"addr:def", bob.pub}};
  auto env = SealBody(AsBytes("hello"), readers);
  ASSERT_TRUE(env.ok());
  auto b = ParseSealedBlock(*env);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->iv.size(), 12u);
  // Filed under the bare key (readers' keys are lower-cased on lookup only, so "ABC" is not found
  // as "abc"), and under "addr:" when there is none under the bare key.
  EXPECT_FALSE(b->WrapFor("abc").has_value());
  EXPECT_TRUE(b->WrapFor("DEF").has_value());
  EXPECT_TRUE(SealedFor(*env, "def"));
  EXPECT_FALSE(SealedFor(*env, "xyz"));

  // An empty entry under the bare address falls through to "addr:", and alone gives nothing.
  auto raw = *ParseJSON(AsString(*Base64Decode(env->substr(10))));
  raw.as_object()["w"].as_object()["def"] = "";
  std::string edited = "kelenc:v1:" + Base64Encode(AsBytes(ToJSON(raw)));
  EXPECT_TRUE(ParseSealedBlock(edited)->WrapFor("def").has_value());
  raw.as_object()["w"].as_object()["xyz"] = "";
  edited = "kelenc:v1:" + Base64Encode(AsBytes(ToJSON(raw)));
  EXPECT_FALSE(SealedFor(edited, "xyz"));

  // In lines as mail carries it, and folded by a server, the block reads the same.
  std::string lines;
  AppendEnvelopeLines(lines, *env, {20, "\r\n"});
  lines.insert(45, "\r\n ");
  ASSERT_NE(lines.find('\n'), std::string::npos);
  EXPECT_TRUE(SealedFor(lines, "def"));
  EXPECT_EQ(ParseSealedBlock(lines)->ct, b->ct);

  for (std::string bad : {std::string("kelenc:v2:") + env->substr(10), env->substr(0, 20),
                          lines.substr(0, 30) + "." + lines.substr(30),
                          std::string("kelenc:v1:") + Base64Encode(AsBytes("{\"iv\":1}")),
                          std::string("kelenc:v1:") + Base64Encode(AsBytes("[]"))})
    EXPECT_FALSE(ParseSealedBlock(bad).has_value()) << bad;
}

}  // namespace
}  // namespace corvane::mail
