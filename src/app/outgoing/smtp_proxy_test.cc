// Which messages the proxy may protect: a mail program that did not log in to a server elsewhere
// gets nothing signed and no secure link made (a secure link fails closed instead of going out
// as ordinary mail); on a loopback upstream, or after a login, both go ahead.
#include "app/outgoing/smtp_proxy.h"

#include <gtest/gtest.h>

#include "support/offline_app.h"

namespace corvane::app {
namespace {

class ProxyProtectTest : public test::OfflineAppTest {};

TEST_F(ProxyProtectTest, WithoutALoginToAServerElsewhereNothingIsProtected) {
  SetUpIdentity();
  struct Case {
    const char* name;
    std::string host;
    bool logged_in, secure;
    std::string mode, error;  // of the outcome
    bool made;                // the secure link was made
  };
  const std::string no_login =
      "your mail program did not log in to the outgoing server; set it to log in (with your "
      "address and password) to send secure links";
  const std::vector<Case> cases = {
      {"[secure], no login, server elsewhere", "smtp.example.org", false, true, kModeSecureFailed,
       no_login, false},
      {"[secure], no login, the server on this computer", "127.0.0.1", false, true, kModeSecure, "",
       true},
      {"[secure], logged in, server elsewhere", "smtp.example.org", true, true, kModeSecure, "",
       true},
      {"ordinary, no login, server elsewhere", "smtp.example.org", false, false, "",
       kNoLoginNothingSigned, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto proxy = SMTPProxy::New(app_, UpstreamConfig{c.host, 587, false});
    int made = 0;
    proxy->SetSecureLinks(SecureLinkHooks{
        [&](std::string_view) { return c.secure; },
        [&](App&, std::string_view, const std::string&, const std::vector<std::string>&)
            -> Result<std::string> {
          ++made;
          return std::string("the secure link's notice");
        }});
    ProtectOutcome out = proxy->protect("Subject: [secure] s\r\n\r\ntext\r\n", kEmail,
                                        {"bob@example.net"}, c.logged_in);
    EXPECT_EQ(out.mode, c.mode);
    EXPECT_EQ(out.error ? out.error->text() : "", c.error);
    EXPECT_EQ(made, c.made ? 1 : 0);
    if (c.made) {
      EXPECT_EQ(out.message, "the secure link's notice");
    }
    if (!c.error.empty()) {
      EXPECT_EQ(out.message, "");
    }
  }
}

}  // namespace
}  // namespace corvane::app
