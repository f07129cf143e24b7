#include "base/json.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

TEST(JSON, StrictParsing) {
  EXPECT_TRUE(ParseJSON(R"({"a":1,"b":[true,null,"x"]})").ok());
  auto dup = ParseJSON(R"({"a":1,"a":2})");
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().text().find("duplicate"), std::string::npos);
  EXPECT_TRUE(ParseJSON(R"({"a":{"a":1}})").ok());  // same key at another level is fine
  EXPECT_FALSE(ParseJSON(R"({"a":1} x)").ok());
  EXPECT_FALSE(ParseJSON(R"({"a":)").ok());
  std::string deep(33, '['), close(33, ']');
  EXPECT_FALSE(ParseJSON(deep + close).ok());
  EXPECT_TRUE(ParseJSON(std::string(32, '[') + std::string(32, ']')).ok());
}

TEST(JSON, FoldedGettersAndTypes) {
  auto v = ParseJSON(R"({"PassPhrase":"x","n":3,"flag":"yes"})");
  ASSERT_TRUE(v.ok());
  const auto& o = v->as_object();
  EXPECT_EQ(*GetString(o, "passphrase", true), "x");
  EXPECT_EQ(*GetString(o, "passphrase", false), "");
  EXPECT_EQ(*GetInt(o, "n"), 3);
  EXPECT_FALSE(GetBool(o, "flag").ok());
  auto nulls = ParseJSON(R"({"email":null,"enable":null,"n":null})");
  EXPECT_EQ(*GetString(nulls->as_object(), "email"), "");
  EXPECT_EQ(*GetBool(nulls->as_object(), "enable"), false);
  EXPECT_EQ(*GetInt(nulls->as_object(), "n"), 0);
}

TEST(JSON, FindFoldMatchesLikeARequestField) {
  struct Case {
    const char* doc;
    const char* key;
    const char* want;  // nullptr: no match
  } cases[] = {
      {R"({"Code":"a","code":"b"})", "code", "b"},
      {R"({"code":"a","CODE":"b"})", "code", "b"},
      {"{\"\u212Aey\":\"kelvin\"}", "key", "kelvin"},
      {"{\"\u017Ftatus\":\"long s\"}", "status", "long s"},
      {"{\"caf\u00c9\":\"x\"}", "caf\xc3\xa9", "x"},
      {"{\"\u00e9\":\"x\"}", "e", nullptr},
      {R"({"codes":"x"})", "code", nullptr},
      {R"({"cod":"x"})", "code", nullptr},
      {"{\"\u01c4x\":\"dz\"}", "\xc7\x86X", "dz"},  // DZ with caron, capital and small
      {"{\"\u00e9A\":\"x\"}", "\xc3\x89" "a", "x"},
      {"{\"\u00e9A\":\"x\"}", "\xc3\x89", nullptr},
      {"{\"\ufffd\":\"x\"}", "\xff", "x"},  // an ill-formed byte reads as U+FFFD
      {R"({"":"x"})", "", "x"},
  };
  for (const auto& c : cases) {
    auto v = ParseJSON(c.doc);
    ASSERT_TRUE(v.ok()) << c.doc;
    const json::value* m = FindFold(v->as_object(), c.key);
    if (!c.want) {
      EXPECT_EQ(m, nullptr) << c.doc;
    } else {
      ASSERT_NE(m, nullptr) << c.doc;
      EXPECT_EQ(m->as_string(), c.want) << c.doc;
    }
  }
}

TEST(JSON, MembersPerObjectAreBounded) {
  auto doc = [](int members, bool nested) {
    std::string s = nested ? "{\"inner\":{" : "{";
    for (int i = 0; i < members; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
    return s + (nested ? "}}" : "}");
  };
  for (bool nested : {false, true}) {
    EXPECT_TRUE(ParseJSON(doc(65536, nested)).ok());
    auto over = ParseJSON(doc(65537, nested));
    ASSERT_FALSE(over.ok());
    EXPECT_EQ(over.error().text(), "invalid JSON: an object has more than 65536 members");
  }
  JSONLimits small;
  small.max_members = 2;
  EXPECT_TRUE(ParseJSON(R"({"a":1,"b":[{"c":1,"d":2}]})", small).ok());
  EXPECT_FALSE(ParseJSON(R"({"a":1,"b":2,"c":3})", small).ok());
}

TEST(JSON, Indented) {
  auto v = ParseJSON(R"({"a":1,"b":{"c":[]},"d":["x"]})");
  EXPECT_EQ(ToJSONIndented(*v), "{\n  \"a\": 1,\n  \"b\": {\n    \"c\": []\n  },\n  \"d\": [\n    \"x\"\n  ]\n}");
}

}  // namespace
}  // namespace corvane
