#include "app/discovery/autoconfig.h"

#include <charconv>
#include <new>
#include <pugixml.hpp>
#include <string>

#include "base/text.h"

namespace corvane::app {
namespace {

// Host names may carry the placeholder that stands for the address's domain.
std::string HostName(const pugi::xml_node& server, std::string_view domain) {
  std::string host = TrimSpace(RepairUTF8(server.child("hostname").child_value()));
  static constexpr std::string_view kPlaceholder = "%EMAILDOMAIN%";
  for (size_t at = host.find(kPlaceholder); at != std::string::npos;
       at = host.find(kPlaceholder, at + domain.size())) {
    host.replace(at, kPlaceholder.size(), domain);
  }
  return host;
}

// 1 to 65535 in decimal, white space around allowed; 0 when anything else.
int PortNumber(const pugi::xml_node& server) {
  const std::string text = TrimSpace(server.child("port").child_value());
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 ||
      port > 65535) {
    return 0;
  }
  return port;
}

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

}  // namespace

Result<MailSettings> ParseAutoconfig(std::string_view xml, std::string_view domain) {
  if (xml.size() > kMaxAutoconfigBytes) return Error("the autoconfig document is too large");
  pugi::xml_document doc;
  pugi::xml_parse_result parsed;
  try {
    // No DTD is processed: entity references other than the predefined ones are not expanded.
    parsed = doc.load_buffer(xml.data(), xml.size(), pugi::parse_default, pugi::encoding_auto);
  } catch (const std::bad_alloc&) {
    return Error("the autoconfig document could not be read: out of memory");
  }
  if (!parsed) {
    return Error("the autoconfig document is not XML: " + std::string(parsed.description()) +
                 " at byte " + std::to_string(parsed.offset));
  }
  const pugi::xml_node provider = doc.document_element().child("emailProvider");
  if (!provider) return Error("the autoconfig document has no emailProvider");
  const pugi::xml_node out = provider.child("outgoingServer");
  if (!out) return Error("the autoconfig document names no outgoing server");

  MailSettings s;
  const std::string display = RepairUTF8(provider.child("displayName").child_value());
  s.provider = IsBlank(display) ? std::string(domain) : display;
  s.smtp_host = HostName(out, domain);
  s.smtp_port = PortNumber(out);
  if (s.smtp_host.empty()) return Error("the autoconfig document's outgoing server has no host");
  if (s.smtp_port == 0) {
    return Error("the autoconfig document's outgoing server has no valid port");
  }
  s.implicit_tls = ASCIIEqualFold(TrimSpace(out.child("socketType").child_value()), "SSL");
  s.source = "autoconfig";

  for (pugi::xml_node in = provider.child("incomingServer"); in;
       in = in.next_sibling("incomingServer")) {
    if (!ASCIIEqualFold(in.attribute("type").value(), "imap")) continue;
    std::string host = HostName(in, domain);
    const int port = PortNumber(in);
    // An IMAP entry without a usable host or port tells nothing; leave IMAP out.
    if (!host.empty() && port != 0) {
      s.imap_host = std::move(host);
      s.imap_port = port;
    }
    break;
  }
  return s;
}

}  // namespace corvane::app
