#include "app/discovery/discovery.h"

#include <cstdio>

#include "app/discovery/autoconfig.h"
#include "base/log.h"
#include "base/text.h"
#include "net/dns_srv.h"
#include "net/http_client.h"

namespace corvane::app {
namespace {

using Clock = std::chrono::steady_clock;

// Only names that can be a DNS host name go into addresses and queries, so that the address a
// user types cannot change the host, port or path of a request.
bool UsableDomain(std::string_view d) {
  if (d.empty() || d.size() > 254 || d.front() == '.' || d.find("..") != std::string_view::npos ||
      !ValidUTF8(d)) {
    return false;
  }
  for (unsigned char c : d) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '-' || c == '.' || c == '_' || c >= 0x80;
    if (!ok) return false;
  }
  return true;
}

std::string PercentEncodePath(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      char buf[4];
      std::snprintf(buf, sizeof(buf), "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

std::string Fill(std::string_view tmpl, std::string_view domain) {
  std::string out(tmpl);
  static constexpr std::string_view kSlot = "{domain}";
  for (size_t at = out.find(kSlot); at != std::string::npos;
       at = out.find(kSlot, at + domain.size())) {
    out.replace(at, kSlot.size(), domain);
  }
  return out;
}

const net::HTTPClient& AutoconfigClient() {
  static const net::HTTPClient kClient([] {
    net::HTTPClientOptions o;
    o.timeout = kAutoconfigTimeout;
    o.max_body_bytes = kMaxAutoconfigBytes;
    o.user_agent = "Corvane";
    return o;
  }());
  return kClient;
}

std::optional<MailSettings> FromSRVService(const DiscoveryContext& ctx, std::string_view domain,
                                           std::string_view service, bool implicit_tls) {
  // As for the autoconfig sources: nothing is asked once the deadline has passed.
  if (Clock::now() >= ctx.deadline) return std::nullopt;
  net::ResolverOptions opts;
  opts.nameserver = ctx.sources.nameserver;
  opts.deadline = ctx.deadline;
  auto records = net::LookupSRV(service, "tcp", domain, opts);
  if (!records) {
    LogDebug("discovery: SRV look-up failed",
             {{"service", service}, {"domain", domain}, {"reason", records.error().text()}});
    return std::nullopt;
  }
  if (records->empty()) return std::nullopt;
  const net::SRVRecord& first = records->front();
  std::string host = first.target;
  if (!host.empty() && host.back() == '.') host.pop_back();
  // A target of "." says the service is not offered at this domain.
  if (host.empty() || first.port == 0) return std::nullopt;
  MailSettings s;
  s.provider = std::string(domain);
  s.smtp_host = std::move(host);
  s.smtp_port = first.port;
  s.implicit_tls = implicit_tls;
  s.source = "srv";
  return s;
}

}  // namespace

std::optional<MailSettings> FromAutoconfig(const DiscoveryContext& ctx, std::string_view domain) {
  const std::string addresses[] = {
      Fill(ctx.sources.autoconfig_url, domain),
      Fill(ctx.sources.well_known_url, domain),
      Fill(ctx.sources.ispdb_url, PercentEncodePath(domain)),
  };
  for (const std::string& url : addresses) {
    if (Clock::now() >= ctx.deadline) return std::nullopt;
    net::HTTPRequest req;
    req.url = url;
    req.deadline = ctx.deadline;
    net::HTTPResult got = AutoconfigClient().Do(req);
    if (!got.ok()) {
      LogDebug("discovery: autoconfig request failed", {{"url", url}, {"reason", got.error_text}});
      continue;
    }
    // The status is not looked at: a document is a document.
    auto settings = ParseAutoconfig(got.response.body, domain);
    if (!settings) {
      LogDebug("discovery: autoconfig document not usable",
               {{"url", url}, {"reason", settings.error().text()}});
      continue;
    }
    return std::move(settings).value();
  }
  return std::nullopt;
}

std::optional<MailSettings> FromSRV(const DiscoveryContext& ctx, std::string_view domain) {
  if (auto s = FromSRVService(ctx, domain, "submission", false)) return s;
  return FromSRVService(ctx, domain, "submissions", true);
}

Result<MailSettings> DiscoverSettings(const DiscoveryContext& ctx, std::string_view email) {
  const size_t at = email.rfind('@');
  if (at == std::string_view::npos) return Error(QuoteText(email) + " is not an e-mail address");
  const std::string domain = ToLowerSimple(TrimSpace(email.substr(at + 1)));

  if (auto s = BuiltinSettings(domain)) return *s;
  if (UsableDomain(domain)) {
    if (auto s = FromAutoconfig(ctx, domain)) return *s;
    if (auto s = FromSRV(ctx, domain)) return *s;
  }
  return Error("could not work out the settings for " + domain + " automatically");
}

Result<json::value> HandleDiscover(const json::object& request,
                                   const DiscoverySources& sources) {
  auto email = GetString(request, "email", /*fold=*/true);
  if (!email) return email.error();
  DiscoveryContext ctx;
  ctx.deadline = Clock::now() + kDiscoveryDeadline;
  ctx.sources = sources;
  auto found = DiscoverSettings(ctx, *email);
  json::object answer;
  if (found) {
    answer["found"] = true;
    answer["settings"] = EncodeMailSettings(*found);
  } else {
    answer["found"] = false;
    answer["reason"] = found.error().text();
  }
  return json::value(std::move(answer));
}

}  // namespace corvane::app
