#include "app/discovery/discovery.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <set>

#include "net/test_http_server.h"

namespace corvane::app {
namespace {

using net::internal::TestHTTPServer;
using net::internal::TestReply;
using net::internal::TestRequest;
using namespace std::chrono_literals;

int ClosedPort(int type) {
  int fd = ::socket(AF_INET, type, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  ::close(fd);
  return ntohs(sin.sin_port);
}

// Every source on loopback ports where nothing listens: nothing can leave this machine.
DiscoverySources Nowhere() {
  const std::string base = "http://127.0.0.1:" + std::to_string(ClosedPort(SOCK_STREAM));
  DiscoverySources s;
  s.autoconfig_url = base + "/a/{domain}";
  s.well_known_url = base + "/w/{domain}";
  s.ispdb_url = base + "/i/{domain}";
  s.nameserver = "127.0.0.1:" + std::to_string(ClosedPort(SOCK_DGRAM));
  return s;
}

DiscoveryContext Context(DiscoverySources sources) {
  return DiscoveryContext{std::chrono::steady_clock::now() + 5s, std::move(sources)};
}

class DiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY"}) {
      unsetenv(v);
    }
  }
};

TEST_F(DiscoveryTest, TableHoldsThirteenEntriesUnderSixteenDomains) {
  const auto domains = BuiltinDomains();
  EXPECT_EQ(domains.size(), 16u);
  std::set<std::string> entries;
  for (const std::string& d : domains) {
    auto s = BuiltinSettings(d);
    ASSERT_TRUE(s.has_value()) << d;
    EXPECT_EQ(s->source, "builtin") << d;
    EXPECT_FALSE(s->smtp_host.empty()) << d;
    entries.insert(ToJSON(EncodeMailSettings(*s)));
  }
  EXPECT_EQ(entries.size(), 13u);

  auto gmail = BuiltinSettings("gmail.com");
  EXPECT_EQ(*gmail, *BuiltinSettings("googlemail.com"));
  EXPECT_EQ(gmail->smtp_port, 587);
  EXPECT_EQ(gmail->imap_port, 993);
  EXPECT_FALSE(gmail->help_url.empty());
  auto outlook = BuiltinSettings("outlook.com");
  EXPECT_EQ(outlook->imap_host, BuiltinSettings("office365.com")->imap_host);
  EXPECT_TRUE(BuiltinSettings("kpnmail.nl")->implicit_tls);
  EXPECT_EQ(BuiltinSettings("xs4all.nl")->smtp_port, 465);
  EXPECT_EQ(BuiltinSettings("icloud.com")->app_password_note,
            BuiltinSettings("me.com")->app_password_note);
  EXPECT_TRUE(BuiltinSettings("me.com")->help_url.empty());
  EXPECT_FALSE(BuiltinSettings("GMAIL.COM").has_value());  // callers lower-case first
}

TEST_F(DiscoveryTest, AnswersFromTheTableWithoutNetwork) {
  const struct {
    const char* email;
    const char* provider;
  } cases[] = {
      {"someone@gmail.com", "Gmail"},
      {"Some.One@  GMAIL.COM \t", "Gmail"},
      {"odd\"@name@hotmail.com", "Outlook.com"},  // the last at sign counts
      {"x@yahoo.com@ZOHO.COM", "Zoho"},
      {"me@XS4ALL.nl", "XS4ALL"},
  };
  auto ctx = Context(Nowhere());
  for (const auto& c : cases) {
    auto s = DiscoverSettings(ctx, c.email);
    ASSERT_TRUE(s.ok()) << c.email << ": " << s.error().text();
    EXPECT_EQ(s->provider, c.provider) << c.email;
    EXPECT_EQ(s->source, "builtin");
  }
}

TEST_F(DiscoveryTest, ProtonMailIsTheLocalBridgeWithoutIMAP) {
  auto answer = HandleDiscover({{"email", "me@proton.me"}}, Nowhere());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(ToJSON(*answer),
            "{\"found\":true,\"settings\":{\"provider\":\"Proton Mail\",\"smtp_host\":"
            "\"127.0.0.1\",\"smtp_port\":1025,\"implicit_tls\":false,\"source\":\"builtin\","
            "\"app_password_note\":\"Proton Mail only allows SMTP through Proton Mail Bridge, "
            "which must be running. Point Corvane at the Bridge's own address.\"}}");
  auto second = DiscoverSettings(Context(Nowhere()), "me@protonmail.com");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->smtp_host, "127.0.0.1");
  EXPECT_EQ(second->smtp_port, 1025);
  EXPECT_EQ(second->app_password_note, "Proton Mail only allows SMTP through Proton Mail Bridge.");
}

TEST_F(DiscoveryTest, FullEntryKeyOrder) {
  EXPECT_EQ(ToJSON(EncodeMailSettings(*BuiltinSettings("gmail.com"))),
            "{\"provider\":\"Gmail\",\"smtp_host\":\"smtp.gmail.com\",\"smtp_port\":587,"
            "\"implicit_tls\":false,\"imap_host\":\"imap.gmail.com\",\"imap_port\":993,"
            "\"source\":\"builtin\",\"app_password_note\":\"Gmail does not accept your normal "
            "password here. Create an App Password in your Google account and use that "
            "instead.\",\"help_url\":\"https://support.google.com/accounts/answer/185833\"}");
}

TEST_F(DiscoveryTest, AnswersAreCopies) {
  auto ctx = Context(Nowhere());
  auto first = DiscoverSettings(ctx, "a@gmail.com");
  ASSERT_TRUE(first.ok());
  first->smtp_host = "evil.example";
  first->app_password_note.clear();
  auto again = DiscoverSettings(ctx, "a@gmail.com");
  EXPECT_EQ(again->smtp_host, "smtp.gmail.com");
  EXPECT_FALSE(again->app_password_note.empty());
}

TEST_F(DiscoveryTest, NotAnAddress) {
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"no at sign here", "\"no at sign here\" is not an e-mail address"},
      {"say \"hi\"\\\n\t\x01\x7f", "\"say \\\"hi\\\"\\\\\\n\\t\\x01\\x7f\" is not an e-mail address"},
      {"", "\"\" is not an e-mail address"},
      {"caf\xc3\xa9\xc2\xa0\xff\xe2\x82", "\"caf\xc3\xa9\\u00a0\\xff\\xe2\\x82\" is not an e-mail address"},
      {"\xf0\x9f\x98\x80\xee\x80\x80", "\"\xf0\x9f\x98\x80\\ue000\" is not an e-mail address"},
  };
  for (const auto& c : cases) {
    auto answer = HandleDiscover({{"email", c.text}}, Nowhere());
    ASSERT_TRUE(answer.ok());
    const json::object& o = answer->as_object();
    EXPECT_EQ(o.at("found"), false);
    EXPECT_EQ(o.at("reason").as_string(), c.reason);
    EXPECT_EQ(o.size(), 2u);
  }
}

TEST_F(DiscoveryTest, RequestDecoding) {
  // Members match without regard to case; a missing one is an empty text.
  auto upper = HandleDiscover({{"EMAIL", "a@Gmail.com"}}, Nowhere());
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(upper->as_object().at("found"), true);
  auto missing = HandleDiscover({}, Nowhere());
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->as_object().at("reason").as_string(), "\"\" is not an e-mail address");
  auto wrong = HandleDiscover({{"email", 5}}, Nowhere());
  EXPECT_FALSE(wrong.ok());
}

TEST_F(DiscoveryTest, NothingFoundWhenNoSourceAnswers) {
  auto answer = HandleDiscover({{"email", "a@Example.ORG"}}, Nowhere());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(ToJSON(*answer),
            "{\"found\":false,\"reason\":\"could not work out the settings for example.org "
            "automatically\"}");
  // Only a text without an at sign is no address; an empty domain is merely not found.
  answer = HandleDiscover({{"email", "user@  "}}, Nowhere());
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(ToJSON(*answer),
            "{\"found\":false,\"reason\":\"could not work out the settings for  "
            "automatically\"}");
}

// A domain that is no host name must not steer a request anywhere.
TEST_F(DiscoveryTest, DomainsThatAreNoHostNamesAreNotLookedUp) {
  TestHTTPServer server([](const TestRequest&) { return TestReply{}; });
  DiscoverySources s = Nowhere();
  s.autoconfig_url = server.base() + "/a/{domain}";
  s.well_known_url = server.base() + "/w/{domain}";
  s.ispdb_url = server.base() + "/i/{domain}";
  for (const char* email : {"a@b.org/../x", "a@b.org:80", "a@b.org?x", "a@b.org#x", "a@b c.org",
                            "a@b\\c.org", "a@.org", "a@b..org", "a@b%2forg"}) {
    auto got = DiscoverSettings(Context(s), email);
    ASSERT_FALSE(got.ok()) << email;
    EXPECT_TRUE(got.error().text().starts_with("could not work out the settings for "))
        << got.error().text();
  }
  EXPECT_EQ(server.requests(), 0);

  // A proper name reaches all three addresses, with the domain in each.
  std::vector<std::string> seen;
  std::mutex mu;
  TestHTTPServer recorder([&](const TestRequest& r) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(r.target);
    return TestReply{404, {}, "<html>no</html>"};
  });
  s.autoconfig_url = recorder.base() + "/a/{domain}";
  s.well_known_url = recorder.base() + "/w/{domain}";
  s.ispdb_url = recorder.base() + "/i/{domain}";
  EXPECT_FALSE(DiscoverSettings(Context(s), "a@sub.example-1.org").ok());
  EXPECT_EQ(seen, (std::vector<std::string>{"/a/sub.example-1.org", "/w/sub.example-1.org",
                                            "/i/sub.example-1.org"}));
}

}  // namespace
}  // namespace corvane::app
