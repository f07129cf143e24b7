#include "app/discovery/autoconfig.h"

#include <gtest/gtest.h>

#include <string>

namespace corvane::app {
namespace {

std::string Doc(const std::string& provider_body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
         "<clientConfig version=\"1.1\"><emailProvider id=\"example.org\">" +
         provider_body + "</emailProvider></clientConfig>";
}

const char kSubmission[] =
    "<outgoingServer type=\"smtp\"><hostname>smtp.example.org</hostname><port>587</port>"
    "<socketType>STARTTLS</socketType></outgoingServer>";

TEST(ParseAutoconfigTest, ReadsTheFirstOutgoingAndTheFirstIMAPServer) {
  const std::string xml =
      Doc("<domain>example.org</domain><displayName>Example Mail</displayName>"
          "<incomingServer type=\"pop3\"><hostname>pop.example.org</hostname><port>995</port>"
          "</incomingServer>"
          "<incomingServer type=\"IMAP\"><hostname>imap.example.org</hostname><port> 993 </port>"
          "<socketType>SSL</socketType></incomingServer>"
          "<incomingServer type=\"imap\"><hostname>imap2.example.org</hostname><port>143</port>"
          "</incomingServer>"
          "<outgoingServer type=\"smtp\"><hostname>smtp.example.org</hostname><port>465</port>"
          "<socketType>ssl</socketType></outgoingServer>"
          "<outgoingServer type=\"smtp\"><hostname>smtp2.example.org</hostname><port>587</port>"
          "<socketType>STARTTLS</socketType></outgoingServer>");
  auto s = ParseAutoconfig(xml, "example.org");
  ASSERT_TRUE(s.ok()) << s.error().text();
  MailSettings want;
  want.provider = "Example Mail";
  want.smtp_host = "smtp.example.org";
  want.smtp_port = 465;
  want.implicit_tls = true;
  want.imap_host = "imap.example.org";
  want.imap_port = 993;
  want.source = "autoconfig";
  EXPECT_EQ(*s, want);
}

TEST(ParseAutoconfigTest, FieldRules) {
  struct Case {
    const char* name;
    std::string body;
    std::string provider;
    bool implicit_tls;
    std::string imap_host;
    std::string smtp_host = "smtp.example.org";
  };
  const Case cases[] = {
      {"blank name gives the domain", "<displayName> \t\n</displayName>" + std::string(kSubmission),
       "example.org", false, ""},
      {"missing name gives the domain", kSubmission, "example.org", false, ""},
      {"name kept untrimmed", "<displayName>  Ex  </displayName>" + std::string(kSubmission),
       "  Ex  ", false, ""},
      {"STARTTLS is not implicit", kSubmission, "example.org", false, ""},
      {"SSL in any case is implicit",
       "<outgoingServer><hostname>smtp.example.org</hostname><port>465</port>"
       "<socketType>sSl</socketType></outgoingServer>",
       "example.org", true, ""},
      {"plain is not implicit",
       "<outgoingServer><hostname>smtp.example.org</hostname><port>25</port>"
       "<socketType>plain</socketType></outgoingServer>",
       "example.org", false, ""},
      {"IMAP without a port is left out",
       std::string(kSubmission) + "<incomingServer type=\"imap\"><hostname>i</hostname>"
                                  "</incomingServer>",
       "example.org", false, ""},
      {"domain placeholder",
       "<outgoingServer><hostname>mail.%EMAILDOMAIN%</hostname><port>587</port>"
       "</outgoingServer><incomingServer type=\"imap\"><hostname>%EMAILDOMAIN%</hostname>"
       "<port>993</port></incomingServer>",
       "example.org", false, "example.org", "mail.example.org"},
  };
  for (const Case& c : cases) {
    auto s = ParseAutoconfig(Doc(c.body), "example.org");
    ASSERT_TRUE(s.ok()) << c.name << ": " << s.error().text();
    EXPECT_EQ(s->provider, c.provider) << c.name;
    EXPECT_EQ(s->implicit_tls, c.implicit_tls) << c.name;
    EXPECT_EQ(s->imap_host, c.imap_host) << c.name;
    EXPECT_EQ(s->smtp_host, c.smtp_host) << c.name;
  }
}

TEST(ParseAutoconfigTest, RefusesDocumentsWithoutAUsableOutgoingServer) {
  const struct {
    const char* name;
    std::string xml;
    const char* reason_part;
  } cases[] = {
      {"HTML error page",
       "<!DOCTYPE html><html><head><title>404</title></head><body><p>Not found<br></body>"
       "</html>",
       "not XML"},
      {"well-formed HTML", "<html><body><p>Not found</p></body></html>", "no emailProvider"},
      {"empty", "", "not XML"},
      {"no outgoing server",
       Doc("<incomingServer type=\"imap\"><hostname>i</hostname><port>993</port>"
           "</incomingServer>"),
       "no outgoing server"},
      {"no host", Doc("<outgoingServer><port>587</port></outgoingServer>"), "no host"},
      {"port not a number",
       Doc("<outgoingServer><hostname>h</hostname><port>5x87</port></outgoingServer>"), "port"},
      {"port out of range",
       Doc("<outgoingServer><hostname>h</hostname><port>65536</port></outgoingServer>"), "port"},
      {"too large", Doc(std::string(kSubmission) + std::string(kMaxAutoconfigBytes, ' ')),
       "too large"},
  };
  for (const auto& c : cases) {
    auto s = ParseAutoconfig(c.xml, "example.org");
    ASSERT_FALSE(s.ok()) << c.name;
    EXPECT_NE(s.error().text().find(c.reason_part), std::string::npos)
        << c.name << ": " << s.error().text();
  }
}

TEST(ParseAutoconfigTest, HostileDocuments) {
  // Entities are never expanded: a "billion laughs" document reads as text with references.
  std::string laughs =
      "<?xml version=\"1.0\"?><!DOCTYPE clientConfig [<!ENTITY lol \"lol\">"
      "<!ENTITY lol2 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">"
      "<!ENTITY lol3 \"&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;\">"
      "<!ENTITY lol9 \"&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;&lol3;\">]>"
      "<clientConfig><emailProvider><displayName>&lol9;</displayName>" +
      std::string(kSubmission) + "</emailProvider></clientConfig>";
  auto s = ParseAutoconfig(laughs, "example.org");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_LT(s->provider.size(), 16u) << s->provider;

  // An external entity is not fetched nor read.
  std::string external =
      "<?xml version=\"1.0\"?><!DOCTYPE c [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<c><emailProvider><displayName>&x;</displayName>" + std::string(kSubmission) +
      "</emailProvider></c>";
  s = ParseAutoconfig(external, "example.org");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->provider.find("root"), std::string::npos);

  // Deep nesting, inside and outside the provider, within the size bound.
  const int depth = 35000;
  std::string deep = "<c><emailProvider>" + std::string(kSubmission);
  for (int i = 0; i < depth; ++i) deep += "<a>";
  for (int i = 0; i < depth; ++i) deep += "</a>";
  deep += "</emailProvider></c>";
  ASSERT_LE(deep.size(), kMaxAutoconfigBytes);
  s = ParseAutoconfig(deep, "example.org");
  EXPECT_TRUE(s.ok());

  std::string unclosed;
  while (unclosed.size() + 3 <= kMaxAutoconfigBytes) unclosed += "<a>";
  EXPECT_FALSE(ParseAutoconfig(unclosed, "example.org").ok());

  // Nested DOCTYPE groups.
  std::string groups = "<!DOCTYPE a [";
  for (int i = 0; i < 40000; ++i) groups += "<![";
  EXPECT_FALSE(ParseAutoconfig(groups, "example.org").ok());
}

}  // namespace
}  // namespace corvane::app
