#include "app/discovery/mail_settings.h"

#include <map>

namespace corvane::app {
namespace {

using Table = std::map<std::string, MailSettings, std::less<>>;

MailSettings Entry(std::string provider, std::string smtp_host, int smtp_port, bool implicit_tls,
                   std::string imap_host, int imap_port, std::string note = "",
                   std::string help = "") {
  MailSettings s;
  s.provider = std::move(provider);
  s.smtp_host = std::move(smtp_host);
  s.smtp_port = smtp_port;
  s.implicit_tls = implicit_tls;
  s.imap_host = std::move(imap_host);
  s.imap_port = imap_port;
  s.source = "builtin";
  s.app_password_note = std::move(note);
  s.help_url = std::move(help);
  return s;
}

// Built once, read-only afterwards; callers only ever get copies.
const Table& BuiltInTable() {
  static const Table kT = [] {
    Table built;
    Table* m = &built;
    const MailSettings gmail = Entry(
        "Gmail", "smtp.gmail.com", 587, false, "imap.gmail.com", 993,
        "Gmail does not accept your normal password here. Create an App Password in your Google "
        "account and use that instead.",
        "https://support.google.com/accounts/answer/185833");
    (*m)["gmail.com"] = gmail;
    (*m)["googlemail.com"] = gmail;

    const MailSettings outlook =
        Entry("Outlook.com", "smtp-mail.outlook.com", 587, false, "outlook.office365.com", 993);
    (*m)["outlook.com"] = outlook;
    (*m)["hotmail.com"] = outlook;
    (*m)["live.com"] = outlook;

    (*m)["office365.com"] =
        Entry("Microsoft 365", "smtp.office365.com", 587, false, "outlook.office365.com", 993);

    const std::string icloud_note =
        "iCloud requires an app-specific password, not your Apple ID password.";
    (*m)["icloud.com"] = Entry("iCloud", "smtp.mail.me.com", 587, false, "imap.mail.me.com", 993,
                               icloud_note, "https://support.apple.com/en-us/102654");
    (*m)["me.com"] =
        Entry("iCloud", "smtp.mail.me.com", 587, false, "imap.mail.me.com", 993, icloud_note);

    (*m)["yahoo.com"] = Entry("Yahoo", "smtp.mail.yahoo.com", 587, false, "imap.mail.yahoo.com",
                              993, "Yahoo requires an app password.");

    // Proton Mail only speaks SMTP through its Bridge on the user's own computer.
    (*m)["proton.me"] = Entry("Proton Mail", "127.0.0.1", 1025, false, "", 0,
                              "Proton Mail only allows SMTP through Proton Mail Bridge, which "
                              "must be running. Point Corvane at the Bridge's own address.");
    (*m)["protonmail.com"] = Entry("Proton Mail", "127.0.0.1", 1025, false, "", 0,
                                   "Proton Mail only allows SMTP through Proton Mail Bridge.");

    (*m)["zoho.com"] = Entry("Zoho", "smtp.zoho.com", 587, false, "imap.zoho.com", 993);
    (*m)["fastmail.com"] = Entry("Fastmail", "smtp.fastmail.com", 587, false, "imap.fastmail.com",
                                 993, "Fastmail requires an app password.");
    (*m)["ziggo.nl"] = Entry("Ziggo", "smtp.ziggo.nl", 587, false, "imap.ziggo.nl", 993);
    (*m)["kpnmail.nl"] = Entry("KPN", "smtp.kpnmail.nl", 465, true, "imap.kpnmail.nl", 993);
    (*m)["xs4all.nl"] = Entry("XS4ALL", "smtp.xs4all.nl", 465, true, "imap.xs4all.nl", 993);
    return built;
  }();
  return kT;
}

}  // namespace

json::object EncodeMailSettings(const MailSettings& s) {
  json::object o;
  o["provider"] = s.provider;
  o["smtp_host"] = s.smtp_host;
  o["smtp_port"] = s.smtp_port;
  o["implicit_tls"] = s.implicit_tls;
  if (!s.imap_host.empty()) o["imap_host"] = s.imap_host;
  if (s.imap_port != 0) o["imap_port"] = s.imap_port;
  o["source"] = s.source;
  if (!s.app_password_note.empty()) o["app_password_note"] = s.app_password_note;
  if (!s.help_url.empty()) o["help_url"] = s.help_url;
  return o;
}

std::optional<MailSettings> BuiltinSettings(std::string_view domain) {
  const Table& t = BuiltInTable();
  auto it = t.find(domain);
  if (it == t.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> BuiltinDomains() {
  std::vector<std::string> out;
  for (const auto& [d, s] : BuiltInTable()) out.push_back(d);
  return out;
}

}  // namespace corvane::app
