// The development node's secure viewer over real HTTP, with its mail going through Postfix into
// Dovecot: the code reaches the recipient's mailbox and nobody else's, the reply notice reaches
// the sender's.
#include <gtest/gtest.h>

#include <regex>

#include "devnode_fixture.h"
#include "mail_peers.h"
#include "protect/secure_build.h"
#include "protect/secure_keys.h"
#include "protect/secure_link.h"
#include "protect/secure_message.h"
#include "protect/secure_reply.h"
#include "support/raw_socket.h"

namespace {

using namespace corvane;

struct HTTPAnswer {
  int status = 0;
  std::string head;  // status line and header fields
  std::string body;
  json::object json() const {
    auto v = ParseJSON(body);
    return v.ok() && v->is_object() ? v->as_object() : json::object{};
  }
  bool HasHeader(const std::string& line) const {
    return head.find("\r\n" + line + "\r\n") != std::string::npos;
  }
};

// One request on its own connection, read to the end. With `announce` the header claims a body
// of that many bytes and none is sent.
HTTPAnswer Request(int port, const std::string& method, const std::string& path,
                   const std::string& body = "", size_t announce = 0) {
  HTTPAnswer out;
  std::string req = method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method == "POST") {
    req += "Content-Type: application/json\r\nContent-Length: " +
           std::to_string(announce ? announce : body.size()) + "\r\n";
  }
  req += "\r\n";
  if (!announce) req += body;
  const std::string all = corvane::test::Exchange(port, req);
  const size_t end = all.find("\r\n\r\n");
  if (all.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return out;
  out.status = std::stoi(all.substr(9, 3));
  out.head = all.substr(0, end + 2);
  out.body = all.substr(end + 4);
  return out;
}

HTTPAnswer Post(int port, const std::string& path, const json::value& body) {
  return Request(port, "POST", path, ToJSON(body));
}

std::string Str(const json::object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

TEST(DevnodeViewerE2ETest, ALinkOpensWithAMailedCodeAndTheReplyReachesTheSender) {
  std::string why;
  e2e::MailPeersOptions mo;
  mo.users = {{"alice@example.test", "alice-pw"},
              {"carol@example.test", "carol-pw"},
              {"bob@example.test", "bob-pw"}};
  auto peers = e2e::MailPeers::Start(mo, &why);
  ASSERT_TRUE(peers) << why;
  e2e::DevnodeOptions o = e2e::DevnodeOptions::InMemory(/*plain=*/true);
  o.extra_args = {"--smtp",
                  "127.0.0.1:" + std::to_string(peers->smtp_port()),
                  "--gateway-domains",
                  "example.test",
                  "--max-body",
                  "1000000"};
  auto node = e2e::Devnode::Start(o, &why);
  ASSERT_NE(node, nullptr) << why;
  const int port = node->port();

  // Alice publishes her identity and a secure message for Carol, sealed for the node's viewer.
  auto alice = e2e::TestAccount::Make("alice@example.test");
  ASSERT_EQ(Post(port, "/api/protect/publish", alice.Binding().ToJSON()).status, 200);
  auto gateways = Request(port, "GET", "/api/protect/secure/gateways").json();
  auto vk = protect::ViewerKey::FromJSON(gateways.at("gateways").as_array().at(0));
  ASSERT_TRUE(vk.ok());
  const Bytes alice_scalar = crypto::RandomOrDie(32);
  const Bytes alice_pub = *crypto::X25519PublicFromScalar(alice_scalar);
  protect::SecureBuildInput in;
  in.signing = alice.key.Seed();
  in.signing.insert(in.signing.end(), alice.key.Public().begin(), alice.key.Public().end());
  in.reply_pub = alice_pub;
  in.from = alice.email;
  protect::SecurePayload payload;
  payload.subject = "Contract";
  payload.body = "Please sign.";
  in.payload = payload;
  in.recipients = {"carol@example.test"};
  in.gateways = {*vk};
  auto built = protect::BuildSecureMessage(in);
  ASSERT_TRUE(built.ok()) << built.error().text();
  auto published = Post(port, "/api/protect/secure/publish", built->message.ToJSON());
  ASSERT_EQ(published.status, 200) << published.body;
  const std::string id = built->message.id;
  const std::string auth = HexEncode(protect::LinkAuthenticator(built->link_key));

  // The page, under the path the link names, with the headers that keep it to itself.
  const std::string link = protect::SecureLink("http://127.0.0.1/view", id, built->link_key);
  const std::string path = link.substr(link.find("/view/"), link.find('#') - link.find("/view/"));
  HTTPAnswer page = Request(port, "GET", path);
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  for (const char* h :
       {"Content-Security-Policy: default-src 'none'; script-src 'self'; style-src 'self'; "
        "img-src 'self' data: blob:; font-src 'self'; connect-src 'self'; form-action 'none'; "
        "frame-ancestors 'none'; base-uri 'none'",
        "X-Content-Type-Options: nosniff", "Referrer-Policy: no-referrer", "X-Frame-Options: DENY",
        "Cache-Control: no-store"})
    EXPECT_TRUE(page.HasHeader(h)) << h << "\n" << page.head;
  EXPECT_EQ(Request(port, "GET", "/view/viewer.js").status, 200);
  EXPECT_EQ(Request(port, "GET", "/view/fonts/InterVariable-latin.woff2").status, 200);

  auto start = Post(port, "/view/api/start", json::object{{"id", id}, {"auth", auth}}).json();
  EXPECT_EQ(Str(start, "state"), "open");
  EXPECT_EQ(Str(start, "from_email"), "alice@example.test");

  // Bob, who is not a recipient, asks first and gets the same answer; only Carol is mailed.
  HTTPAnswer bob = Post(port, "/view/api/code",
                        json::object{{"id", id}, {"auth", auth}, {"email", "bob@example.test"}});
  HTTPAnswer carol =
      Post(port, "/view/api/code",
           json::object{{"id", id}, {"auth", auth}, {"email", "Carol@example.test"}});
  EXPECT_EQ(bob.status, 200);
  EXPECT_EQ(bob.body, carol.body);
  auto mails = peers->WaitForMessages("carol@example.test", 1, std::chrono::seconds(60));
  ASSERT_EQ(mails.size(), 1u);
  std::smatch code;
  ASSERT_TRUE(std::regex_search(mails[0].raw, code, std::regex("Your code: ([0-9]{6})")))
      << mails[0].raw;
  EXPECT_NE(mails[0].raw.find("Subject: Your code to read a secure message"), std::string::npos);
  auto dev = Request(port, "GET", "/dev/viewer/code?id=" + id + "&email=carol%40example.test");
  EXPECT_EQ(Str(dev.json(), "code"), code[1].str());
  EXPECT_EQ(Request(port, "GET", "/dev/viewer/code?id=" + id + "&email=bob%40example.test").status,
            404);

  auto verified =
      Post(
          port, "/view/api/verify",
          json::object{
              {"id", id}, {"auth", auth}, {"email", "carol@example.test"}, {"code", code[1].str()}})
          .json();
  ASSERT_EQ(verified.at("ok").as_bool(), true);
  EXPECT_EQ(Str(verified, "server_key").size(), 44u);

  // Carol replies with a file; the notice reaches Alice's mailbox.
  auto reply =
      Post(port, "/view/api/reply",
           json::object{{"session", Str(verified, "session")},
                        {"text", "Signed, see attached."},
                        {"files", json::array{json::object{
                                      {"name", "signed.pdf"},
                                      {"type", "application/pdf"},
                                      {"data", Base64Encode(AsBytes("%PDF-1.7 signed"))}}}}})
          .json();
  ASSERT_EQ(reply.at("ok").as_bool(), true) << ToJSON(reply);
  EXPECT_EQ(reply.at("mailed").as_bool(), true);
  auto notices = peers->WaitForMessages("alice@example.test", 1, std::chrono::seconds(60));
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(protect::ExtractReplyID(notices[0].raw).value_or(""), Str(reply, "id"));
  EXPECT_NE(notices[0].raw.find("<secure@example.test>"), std::string::npos);

  // Bodies over the viewer's limits are refused before they are read; the reply's limit is
  // above the node's own (--max-body 1000000), as its files need.
  EXPECT_EQ(Request(port, "POST", "/view/api/code", "", 70000).status, 413);
  EXPECT_EQ(Request(port, "POST", "/api/protect/secure/publish", "", 1000001).status, 413);
  EXPECT_EQ(Request(port, "POST", "/view/api/reply", "", 17u << 20).status, 413);
  EXPECT_EQ(
      Post(port, "/view/api/reply",
           json::object{{"session", std::string(64, '0')}, {"text", std::string(1 << 20, 'a')}})
          .status,
      401);

  // Bob's request was queued before Carol's: by now it would have arrived.
  auto bobs = peers->Messages("bob@example.test");
  ASSERT_TRUE(bobs.has_value());
  EXPECT_TRUE(bobs->empty());
}

}  // namespace
