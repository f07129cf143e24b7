#include "app/secure/secure_send.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/core/identity.h"
#include "base/file.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

SecureSent entry(int i, int64_t created_ns) {
  SecureSent s;
  s.ID = std::string(63, 'a') + std::to_string(i % 10);
  s.To = {"carol@example.net"};
  s.Created = TimePoint::FromUnixNano(created_ns);
  s.Expires = TimePoint::FromUnixNano(created_ns + protect::kNanosPerDay);
  s.Subject = "n" + std::to_string(i);
  return s;
}

class SecureSendTest : public test::OfflineAppTest {
 protected:
  std::string sentPath() const { return home_->dataDir() + "/" + kSecureSentFile; }
};

TEST_F(SecureSendTest, SentFileKeepsTheNewest500) {
  setUp();
  std::vector<SecureSent> list;
  for (int i = 0; i < 501; ++i) list.push_back(entry(i, NowUnixNano()));
  ASSERT_TRUE(saveSecureSent(sentPath(), list).ok());
  struct stat st {};
  ASSERT_EQ(stat(sentPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto loaded = loadSecureSent(sentPath());
  ASSERT_EQ(loaded.size(), 500u);
  EXPECT_EQ(loaded.front().Subject, "n1");  // the oldest was dropped
  EXPECT_EQ(loaded.back().Subject, "n500");
  EXPECT_EQ(loaded.back().Created, list.back().Created);
  // Indented with two spaces; empty subjects and false flags left out.
  auto text = ReadFile(sentPath());
  EXPECT_TRUE(text->starts_with("[\n  {\n    \"id\": ")) << text->substr(0, 40);
  EXPECT_EQ(text->find("\"withdrawn\""), std::string::npos);

  ASSERT_TRUE(WriteFileAtomic(sentPath(), "not json").ok());
  EXPECT_TRUE(loadSecureSent(sentPath()).empty());
  EXPECT_TRUE(loadSecureSent(sentPath() + ".missing").empty());
}

TEST_F(SecureSendTest, ListStatesWithoutTheNetwork) {
  setUp();
  const int64_t now = NowUnixNano();
  std::vector<SecureSent> list = {entry(1, now - 3 * protect::kNanosPerDay), entry(2, now),
                                  entry(3, now)};
  list[2].Withdrawn = true;
  ASSERT_TRUE(saveSecureSent(sentPath(), list).ok());
  auto shown = SecureSentList(*app_);
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].State, "withdrawn");  // newest first
  EXPECT_EQ(shown[1].State, "waiting");
  EXPECT_EQ(shown[1].Replies, 0);  // the node cannot be reached: no count
  EXPECT_EQ(shown[2].State, "expired");
  json::value v = shown[1].ToJSON();
  EXPECT_EQ(v.as_object().at("state"), "waiting");
  EXPECT_EQ(v.as_object().at("subject"), "n2");
}

TEST_F(SecureSendTest, RefusedBeforeAnythingIsSent) {
  SecureSendRequest req;
  req.To = {"carol@example.net"};
  req.Body = "x";
  EXPECT_EQ(SendSecure(*app_, req).error().text(), kLocked);
  setUp();

  struct Case {
    std::string name;
    std::function<void(SecureSendRequest&)> change;
    std::string want;
  } cases[] = {
      {"no recipient", [](auto& r) { r.To = {" "}; }, "protect: a secure message needs a recipient"},
      {"bad bcc", [](auto& r) { r.Bcc = {"nobody"}; },
       "protect: \"nobody\" is not an e-mail address"},
      {"files too large",
       [](auto& r) {
         r.Attachments = {{"a", "", Bytes(6000000, 1)}, {"b", "", Bytes(4000001, 1)}};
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
  EXPECT_TRUE(loadSecureSent(sentPath()).empty());
  EXPECT_EQ(RevokeSecure(*app_, std::string(64, 'a')).error().text(), unreachable());
}

TEST(SecureSendRequestTest, MembersIgnoreCase) {
  auto v = ParseJSON(R"({"TO":["a@example.org"],"Cc":["b@example.org"],"bcc":null,
      "Subject":"s","BODY":"b","Passphrase":"p","Days":7,
      "Attachments":[{"Name":"f.txt","TYPE":"text/plain","data":"aGk="}]})");
  auto r = SecureSendRequest::FromJSON(v->as_object());
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->To, std::vector<std::string>{"a@example.org"});
  EXPECT_EQ(r->Cc, std::vector<std::string>{"b@example.org"});
  EXPECT_TRUE(r->Bcc.empty());
  EXPECT_EQ(r->Days, 7);
  ASSERT_EQ(r->Attachments.size(), 1u);
  EXPECT_EQ(r->Attachments[0].Name, "f.txt");
  EXPECT_EQ(ToString(r->Attachments[0].Data), "hi");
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
