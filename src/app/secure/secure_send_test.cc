#include "app/secure/secure_send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/identity.h"
#include "base/file.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

SecureSent Entry(int i, int64_t created_ns) {
  SecureSent s;
  s.id = std::string(63, 'a') + std::to_string(i % 10);
  s.to = {"carol@example.net"};
  s.created = TimePoint::FromUnixNano(created_ns);
  s.expires = TimePoint::FromUnixNano(created_ns + protect::kNanosPerDay);
  s.subject = "n" + std::to_string(i);
  return s;
}

class SecureSendTest : public test::OfflineAppTest {
 protected:
  std::string SentPath() const { return home_->DataDir() + "/" + kSecureSentFile; }
};

TEST_F(SecureSendTest, SentFileKeepsTheNewest500) {
  SetUpIdentity();
  std::vector<SecureSent> list;
  for (int i = 0; i < 501; ++i) list.push_back(Entry(i, NowUnixNano()));
  ASSERT_TRUE(SaveSecureSent(SentPath(), list).ok());
  struct stat st {};
  ASSERT_EQ(stat(SentPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = LoadSecureSent(SentPath());
  ASSERT_EQ(loaded.size(), 500u);
  EXPECT_EQ(loaded.front().subject, "n1");  // the oldest was dropped
  EXPECT_EQ(loaded.back().subject, "n500");
  EXPECT_EQ(loaded.back().created, list.back().created);
  // Indented with two spaces; empty subjects and false flags left out.
  auto text = ReadFile(SentPath());
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"id\": ")) << text->substr(0, 40);
  EXPECT_EQ(text->find("\"withdrawn\""), std::string::npos);

  ASSERT_TRUE(WriteFileAtomic(SentPath(), "not json").ok());
  EXPECT_TRUE(LoadSecureSent(SentPath()).empty());
  EXPECT_TRUE(LoadSecureSent(SentPath() + ".missing").empty());
}

TEST_F(SecureSendTest, ListStatesWithoutTheNetwork) {
  SetUpIdentity();
  const int64_t now = NowUnixNano();
  std::vector<SecureSent> list = {Entry(1, now - 3 * protect::kNanosPerDay), Entry(2, now),
                                  Entry(3, now)};
  list[2].withdrawn = true;
  ASSERT_TRUE(SaveSecureSent(SentPath(), list).ok());
  auto shown = SecureSentList(*app_);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].state, "withdrawn");  // newest first
  EXPECT_EQ(shown[1].state, "waiting");
  EXPECT_EQ(shown[1].replies, 0);  // the node cannot be reached: no count
  EXPECT_EQ(shown[2].state, "expired");
  json::value v = shown[1].ToJSON();
  EXPECT_EQ(v.as_object().at("state"), "waiting");
  EXPECT_EQ(v.as_object().at("subject"), "n2");
}

TEST_F(SecureSendTest, RefusedBeforeAnythingIsSent) {
  SecureSendRequest req;
  req.to = {"carol@example.net"};
  req.body = "x";
  EXPECT_EQ(SendSecure(*app_, req).error().text(), kLocked);
  SetUpIdentity();

  struct Case {
    std::string name;
    std::function<void(SecureSendRequest&)> change;
    std::string want;
  } cases[] = {
      {"no recipient", [](auto& r) { r.to = {" "}; },
       "protect: a secure message needs a recipient"},
      {"bad bcc", [](auto& r) { r.bcc = {"nobody"}; },
       "protect: \"nobody\" is not an e-mail address"},
      {"files too large",
       [](auto& r) {
         r.attachments = {{"a", "", Bytes(6000000, 1)}, {"b", "", Bytes(4000001, 1)}};
       },
       kSecureFilesTooLarge},
      // Past the local checks, the node is needed for the sender's own identity.
      {"network", [](auto&) {}, unreachable()},
  };
  for (const Case& c : cases) {
    SecureSendRequest r = req;
    c.change(r);
    auto sent = SendSecure(*app_, r);
    ASSERT_FALSE(sent.ok()) << c.name;
    EXPECT_EQ(sent.error().text(), c.want) << c.name;
  }
  EXPECT_TRUE(LoadSecureSent(SentPath()).empty());
  EXPECT_EQ(RevokeSecure(*app_, std::string(64, 'a')).error().text(), unreachable());
}

TEST(SecureSendRequestTest, MembersIgnoreCase) {
  auto v = ParseJSON(R"({"TO":["a@example.org"],"Cc":["b@example.org"],"bcc":null,
      "Subject":"s","BODY":"b","Passphrase":"p","Days":7,
      "Attachments":[{"Name":"f.txt","TYPE":"text/plain","data":"aGk="}]})");
  auto r = SecureSendRequest::FromJSON(v->as_object());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->to, std::vector<std::string>{"a@example.org"});
  EXPECT_EQ(r->cc, std::vector<std::string>{"b@example.org"});
  EXPECT_TRUE(r->bcc.empty());
  EXPECT_EQ(r->days, 7);
  ASSERT_EQ(r->attachments.size(), 1u);
  EXPECT_EQ(r->attachments[0].name, "f.txt");
  EXPECT_EQ(ToString(r->attachments[0].data), "hi");
  EXPECT_FALSE(SecureSendRequest::FromJSON(ParseJSON(R"({"to":"a@b.c"})")->as_object()).ok());
}

TEST(ViewerBase, FollowsTheNetworkUnlessConfiguredElsewhere) {
  struct Case {
    const char *api, *default_api, *viewer, *want;
  };
  const Case cases[] = {
      {"https://127.0.0.1:8732", "https://127.0.0.1:8732", "https://127.0.0.1:8732/view",
       "https://127.0.0.1:8732/view"},
      {"https://127.0.0.1:41999/", "https://127.0.0.1:8732", "https://127.0.0.1:8732/view",
       "https://127.0.0.1:41999/view"},
      {"https://node.example", "https://127.0.0.1:8732/", "https://127.0.0.1:8732", "https://node.example"},
      // Configured on a host of its own: kept.
      {"https://127.0.0.1:41999", "https://127.0.0.1:8732", "https://view.example/v",
       "https://view.example/v"},
      // Only a whole path step counts as "under" the default.
      {"https://127.0.0.1:41999", "https://127.0.0.1:873", "https://127.0.0.1:8732/view",
       "https://127.0.0.1:8732/view"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ViewerBaseFor(c.api, c.default_api, c.viewer), c.want) << c.api << " " << c.viewer;
  }
}

}  // namespace
}  // namespace corvane::app
