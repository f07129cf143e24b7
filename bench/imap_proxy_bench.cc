// The IMAP proxy against a local Dovecot, with a development node in this process. Every figure
// comes from interleaved rounds (direct and through the proxy alternating, a fresh connection
// each time), as medians; the machine's load is printed beside them:
//   - listing 2,000 messages as mail programs ask for them (their header fields, or ENVELOPE and
//     BODYSTRUCTURE), directly from Dovecot over TLS and through the proxy: a mailbox of plain
//     mail only, and one where 100 of the 2,000 are encrypted and signed. Through the proxy those
//     100 are answered from their opened copies: "warm" as a mail program finds them on its next
//     start or sync, "cold" with the copies dropped first (a whole fetch and a check each);
//   - opening a 10 MB encrypted message (9 MB of text, sealed) through the proxy, cold and warm,
//     against the direct fetch of the stored message plus its decryption alone;
//   - the peak memory of opening it (IMAPProxy::Open), beyond the process's size before, per
//     byte of the stored message.
// The lines starting "= " are for bench/ratios; --rounds N sets the rounds (7; the 10 MB message
// takes at most 5). Needs Dovecot (dovecot-imapd, dovecot-lmtpd) and
// python3, as the end-to-end tests do.
#include <stdlib.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/identity_lookup.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/incoming/imap_proxy.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/protect_text.h"
#include "mail_world.h"
#include "net/imap_client.h"
#include "net/imap_parser.h"
#include "net/imap_server_message.h"
#include "protect/extract.h"
#include "running_node.h"
#include "support/mail_text.h"
#include "support/raw_socket.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 2000;
constexpr int kProtected = 100;
int g_rounds = 7;  // --rounds N
// As mutt and Thunderbird list a mailbox, and as clients that show structure first do.
constexpr char kHeaderList[] =
    "UID FETCH 1:* (UID FLAGS RFC822.SIZE BODY.PEEK[HEADER.FIELDS (FROM TO CC SUBJECT DATE "
    "MESSAGE-ID REFERENCES IN-REPLY-TO CONTENT-TYPE)])";
constexpr char kStructureList[] =
    "UID FETCH 1:* (UID FLAGS INTERNALDATE RFC822.SIZE ENVELOPE BODYSTRUCTURE)";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "imap_proxy_bench: %s\n", why.c_str());
  std::exit(1);
}

std::vector<std::string> g_homes;

std::string MIME(int i, const std::string& subject, const std::string& text) {
  return "From: Alice <alice@example.test>\r\nTo: bob@example.test\r\nSubject: " + subject +
         "\r\nDate: Tue, 29 Dec 2026 10:00:00 +0000\r\nMessage-ID: <m" + std::to_string(i) +
         "@example.test>\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" +
         test::CRLF(text);
}

void Append(e2e::MailPeers& peers, const std::string& user, const std::string& dir) {
  std::string why;
  if (!peers.Append(user, dir, &why)) Fail("append failed: " + why);
}

// One command's answers, to the tagged one; the bytes of the answers in all.
struct Conversation {
  // Direct: the IMAP client's TLS connection. Proxy: a plain socket.
  std::unique_ptr<net::IMAPClient> client;
  int fd = -1;
  net::IMAPResponseAssembler assembler{net::IMAPLimits{}};
  std::string buf;
  size_t off = 0;
  int seq = 0;

  ~Conversation() {
    if (fd >= 0) ::close(fd);
  }
  std::optional<net::IMAPRawResponse> next() {
    if (client) {
      auto r = client->ReadRaw(std::chrono::seconds(120));
      if (!r || !*r) return std::nullopt;
      return std::move(**r);
    }
    for (;;) {
      if (off < buf.size()) {
        auto used = assembler.Feed(std::string_view(buf).substr(off));
        if (!used) return std::nullopt;
        off += *used;
        if (assembler.Ready()) return assembler.Take();
        continue;
      }
      buf.resize(1 << 16);
      ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
      if (n <= 0) return std::nullopt;
      buf.resize(static_cast<size_t>(n));
      off = 0;
    }
  }
  // Literal bytes of all the answers.
  size_t run(const std::string& command) {
    const std::string tag = "b" + std::to_string(++seq);
    const std::string line = tag + " " + command + "\r\n";
    if (client ? !client->SendRaw(line).ok() : !test::SendAll(fd, line)) Fail("send");
    size_t bytes = 0;
    for (;;) {
      auto r = next();
      if (!r) Fail("no answer to " + command);
      for (const auto& l : r->literals) bytes += l.size();
      if (r->text.rfind(tag + " ", 0) == 0) {
        if (r->text.find(" OK") == std::string::npos) Fail(command + ": " + r->text);
        return bytes;
      }
    }
  }
};

std::unique_ptr<Conversation> Direct(const e2e::MailPeers& peers, const std::string& user) {
  auto c = net::IMAPClient::Dial(bench::IMAPSOf(peers));
  if (!c) Fail(c.error().text());
  if (!(*c)->Login(user, peers.password(user))) Fail("login");
  auto conv = std::make_unique<Conversation>();
  conv->client = std::move(*c);
  conv->run("SELECT INBOX");
  return conv;
}

std::unique_ptr<Conversation> Proxied(int port, const e2e::MailPeers& peers,
                                      const std::string& user) {
  auto conv = std::make_unique<Conversation>();
  conv->fd = test::ConnectLoopback(port, 120);
  if (conv->fd < 0 || !conv->next()) Fail("proxy greeting");
  conv->run("LOGIN " + user + " " + peers.password(user));
  conv->run("SELECT INBOX");
  return conv;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string Load() {
  std::ifstream in("/proc/loadavg");
  std::string a, b, c;
  in >> a >> b >> c;
  return a + " " + b + " " + c;
}

long ProcKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--rounds") g_rounds = std::max(1, std::atoi(argv[i + 1]));
  app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
  bench::Mailboxes world = bench::BobsMailboxes(/*fold_long_lines=*/false);
  auto& peers = world.peers;
  auto& node = world.node;
  auto alice = bench::ConfirmedAgent(*node, "alice@example.test", g_homes);
  auto bob = bench::ConfirmedAgent(*node, "bob@example.test", g_homes);

  // bob: 2,000 plain messages; bob2: the same with every 20th encrypted and signed for Bob.
  const std::string plain_dir = peers->dir() + "/plain", mixed_dir = peers->dir() + "/mixed";
  std::filesystem::create_directories(plain_dir);
  std::filesystem::create_directories(mixed_dir);
  for (int i = 0; i < kMessages; ++i) {
    const std::string subject = "Report " + std::to_string(i);
    const std::string text = "Figures for week " + std::to_string(i) + ".\n" + std::string(1500, 'x') + "\n";
    char name[32];
    std::snprintf(name, sizeof name, "/%05d.eml", i);
    std::ofstream(plain_dir + name, std::ios::binary) << MIME(i, subject, text);
    std::string body = text;
    if (i % (kMessages / kProtected) == 0) {
      auto p = app::Protect(*alice, "bob@example.test", subject, text, true, true);
      if (!p.ok()) Fail(p.error().text());
      body = p->text;
    }
    std::ofstream(mixed_dir + name, std::ios::binary) << MIME(i, subject, body);
  }
  // bob3: one message of 9 MB of text, sealed (about 12 MB stored).
  const std::string big_dir = peers->dir() + "/big";
  std::filesystem::create_directories(big_dir);
  std::string big_text;
  while (big_text.size() < 9'000'000) big_text += "A line of the quarterly report, with its figures: 1234567890.\n";
  auto sealed = app::Protect(*alice, "bob@example.test", "Big report", big_text, true, true);
  if (!sealed.ok()) Fail(sealed.error().text());
  std::ofstream(big_dir + "/big.eml", std::ios::binary) << MIME(0, "Big report", sealed->text);
  app::NodeClient dev(node->base, true);
  if (!dev.post("/dev/close-epoch", json::object{}, nullptr).ok()) Fail("no epoch");
  Append(*peers, "bob@example.test", plain_dir);
  Append(*peers, "bob2@example.test", mixed_dir);
  Append(*peers, "bob3@example.test", big_dir);

  app::IMAPProxy::Options o;
  o.ca_file = peers->ca_file();
  auto proxy = app::IMAPProxy::New(bob, {"127.0.0.1", peers->imaps_port(), true}, o);
  auto addr = proxy->Start(0);
  if (!addr) Fail(addr.error().text());
  const int port = std::stoi(addr->substr(addr->rfind(':') + 1));

  std::printf("load before: %s\n", Load().c_str());
  // One listing over a fresh connection: the milliseconds from connecting to the tagged answer,
  // and the literal bytes of the answers.
  auto listing = [&](const std::string& user, const char* command, bool through) {
    auto t0 = Clock::now();
    auto c = through ? Proxied(port, *peers, user) : Direct(*peers, user);
    const size_t bytes = c->run(command);
    return std::make_pair(Ms(Clock::now() - t0), bytes);
  };
  struct Figure {
    std::string key, what;
    std::vector<double> direct, warm, cold;
  };
  std::vector<Figure> figures = {
      {"plain_headers", "plain mailbox, header fields", {}, {}, {}},
      {"plain_structure", "plain mailbox, ENVELOPE and BODYSTRUCTURE", {}, {}, {}},
      {"protected_headers", "100 of 2,000 protected, header fields", {}, {}, {}},
      {"protected_structure", "100 of 2,000 protected, ENVELOPE and BODYSTRUCTURE", {}, {}, {}},
  };
  for (int round = 0; round < g_rounds; ++round) {
    for (Figure& f : figures) {
      const std::string user =
          f.key.rfind("plain", 0) == 0 ? "bob@example.test" : "bob2@example.test";
      const char* command = f.key.find("headers") != std::string::npos ? kHeaderList : kStructureList;
      // Alternating which side goes first, so that neither always finds the other's caches warm.
      for (int side = 0; side < 3; ++side) {
        const int which = round % 2 == 0 ? side : 2 - side;
        if (which == 0) {
          auto [ms, bytes] = listing(user, command, false);
          f.direct.push_back(ms);
        } else if (which == 1) {
          proxy->DropOpened();
          f.cold.push_back(listing(user, command, true).first);
        } else {
          // Warm: the copies a listing before this one opened.
          (void)listing(user, command, true);
          f.warm.push_back(listing(user, command, true).first);
        }
      }
    }
  }
  // Plain mail passes as it is.
  for (const char* command : {kHeaderList, kStructureList}) {
    if (listing("bob@example.test", command, false).second !=
        listing("bob@example.test", command, true).second)
      Fail("the proxy changed plain mail");
  }

  // The 10 MB message: through the proxy (cold: opened; warm: from its copy), and the direct
  // fetch plus the decryption.
  std::vector<double> cold, warm, fetch_only, decrypt_only, open_only, check_only;
  size_t opened_bytes = 0, stored_bytes = 0;
  double peak_kib = 0;
  auto keys = bob->identity().current();
  if (!keys) Fail("bob is locked");
  auto through = [&] {
    auto t0 = Clock::now();
    auto c = Proxied(port, *peers, "bob3@example.test");
    opened_bytes = c->run("UID FETCH 1 (BODY.PEEK[])");
    return Ms(Clock::now() - t0);
  };
  for (int i = 0; i < std::min(g_rounds, 5); ++i) {
    proxy->DropOpened();
    cold.push_back(through());
    warm.push_back(through());
    auto t0 = Clock::now();
    std::string raw;
    {
      auto c = Direct(*peers, "bob3@example.test");
      auto m = c->client->FetchMessage(1);
      if (!m || !*m || !(*m)->body) Fail("direct fetch");
      raw = std::move(*(*m)->body);
      stored_bytes = raw.size();
    }
    fetch_only.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    {
      auto block = protect::ExtractEncrypted(app::ReadableText(raw));
      if (!block) Fail("no block");
      auto plain = app::OpenSealed(*block, *keys->keys);
      if (!plain) Fail("does not open");
    }
    decrypt_only.push_back(Ms(Clock::now() - t0));
    t0 = Clock::now();
    {
      const std::string text = app::ReadableText(raw);
      (void)app::Check(*bob, "alice@example.test", "Big report", text, {}, {"bob3@example.test"});
    }
    check_only.push_back(Ms(Clock::now() - t0));
    std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
    const long base = ProcKiB("VmRSS:");
    t0 = Clock::now();
    {
      auto opened = proxy->Open(raw, "bob3@example.test");
      open_only.push_back(Ms(Clock::now() - t0));
      net::IMAPMessageView view(std::move(opened.raw));
      peak_kib = std::max(peak_kib, static_cast<double>(ProcKiB("VmHWM:") - base));
    }
  }
  proxy->Close();

  auto line = [](const char* key, const std::string& what, double direct, double proxied,
                 const char* side) {
    std::printf("  %-52s direct %7.1f ms, proxy %-4s %7.1f ms = %.2fx\n", what.c_str(), direct,
                side, proxied, proxied / direct);
    std::printf("= imap %s_%s %.2f %.2f %.3f\n", key, side, direct, proxied, proxied / direct);
  };
  std::printf("listing %d messages (median of %d interleaved rounds, fresh connection each):\n",
              kMessages, g_rounds);
  for (const Figure& f : figures) {
    line(f.key.c_str(), f.what, Median(f.direct), Median(f.warm), "warm");
    line(f.key.c_str(), f.what, Median(f.direct), Median(f.cold), "cold");
  }
  const double floor = Median(fetch_only) + Median(decrypt_only);
  std::printf("opening a sealed message of %.1f MB stored (%.1f MB of text), median of %d:\n",
              stored_bytes / 1e6, opened_bytes / 1e6, std::min(g_rounds, 5));
  std::printf("  direct fetch %.0f ms + decryption %.0f ms = %.0f ms; through the proxy cold %.0f "
              "ms = %.2fx, warm %.0f ms = %.2fx\n",
              Median(fetch_only), Median(decrypt_only), floor, Median(cold), Median(cold) / floor,
              Median(warm), Median(warm) / floor);
  std::printf("= imap big_cold %.2f %.2f %.3f\n", floor, Median(cold), Median(cold) / floor);
  std::printf("= imap big_warm %.2f %.2f %.3f\n", floor, Median(warm), Median(warm) / floor);
  std::printf("  of which opening %.0f ms (the check pipeline alone, with its reading of the text: "
              "%.0f ms)\n",
              Median(open_only), Median(check_only));
  std::printf("  opening's peak memory: %.0f MiB beyond the size before = %.2fx the stored message\n",
              peak_kib / 1024, peak_kib * 1024 / static_cast<double>(stored_bytes));
  std::printf("= imap open_peak %.0f %.0f %.3f\n", stored_bytes / 1024.0, peak_kib,
              peak_kib * 1024 / static_cast<double>(stored_bytes));
  std::printf("load after: %s\n", Load().c_str());
  for (const auto& h : g_homes) std::filesystem::remove_all(h);
  return 0;
}
