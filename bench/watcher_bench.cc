// The IMAP watcher over a mailbox of 1,000 signed, encrypted, anchored messages in a local
// Dovecot, with a development node on loopback (HTTPS, in this process, records in memory).
// Prints, one figure a line:
//   - messages checked and tagged per second by the watcher (its own thread, 200 per search);
//   - the same work taken apart: IMAP alone (search, 1,000 FETCH of ENVELOPE and BODY.PEEK[],
//     1,000 STORE), the node's requests alone (the identity and attestation look-ups each check
//     makes, their answers parsed but no signature checked), and the check pipeline (which
//     includes those requests); the agent's share is the check pipeline without the node's
//     requests;
//   - the delay from LMTP delivery to "CVNChecked" being visible to another IMAP client, median
//     of 20, with the watcher waiting in IDLE: from the delivering program's end (a lower bound:
//     the watcher may have started before that program exited) and from its start (an upper
//     bound: it includes starting the program).
// Needs Dovecot (dovecot-imapd, dovecot-lmtpd) and python3, as the end-to-end tests do.
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/core/identity_lookup.h"
#include "app/core/network.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/incoming/watcher.h"
#include "app/node/node_client.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/protect_text.h"
#include "mail_world.h"
#include "net/imap_client.h"
#include "protect/extract.h"
#include "running_node.h"
#include "support/mail_text.h"

using namespace corvane;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kMessages = 1000;
constexpr int kLatencyRuns = 20;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

[[noreturn]] void Fail(const std::string& why) {
  std::fprintf(stderr, "watcher_bench: %s\n", why.c_str());
  std::exit(1);
}

std::vector<std::string> g_homes;

std::string MIME(const std::string& to, const std::string& subject, const std::string& text) {
  return "From: Alice <alice@example.test>\r\nTo: " + to + "\r\nSubject: " + subject +
         "\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + test::CRLF(text);
}

void Append(e2e::MailPeers& peers, const std::string& user, const std::string& dir) {
  std::string why;
  if (!peers.Append(user, dir, &why)) Fail("append failed: " + why);
}

std::unique_ptr<net::IMAPClient> Login(const e2e::MailPeers& peers, const std::string& user) {
  auto c = net::IMAPClient::Dial(bench::IMAPSOf(peers));
  if (!c) Fail(c.error().text());
  if (auto st = (*c)->Login(user, peers.password(user)); !st) Fail(st.error().text());
  if (auto st = (*c)->Select("INBOX"); !st) Fail(st.error().text());
  return std::move(*c);
}

}  // namespace

int main() {
  app::SetVaultKDFParamsForTest({1, 64, 4, 1000});
  std::string why;
  bench::Mailboxes world = bench::BobsMailboxes();
  auto& peers = world.peers;
  auto& node = world.node;
  auto alice = bench::ConfirmedAgent(*node, "alice@example.test", g_homes);
  auto bob = bench::ConfirmedAgent(*node, "bob@example.test", g_homes);

  // 1,000 messages, each signed, encrypted for Bob and anchored.
  const std::string dir = peers->dir() + "/bench-msgs";
  std::filesystem::create_directories(dir);
  for (int i = 0; i < kMessages; ++i) {
    const std::string subject = "Report " + std::to_string(i);
    auto p = app::Protect(*alice, "bob@example.test", subject,
                          "Figures for week " + std::to_string(i) + ".\n", true, true);
    if (!p.ok()) Fail(p.error().text());
    char name[32];
    std::snprintf(name, sizeof name, "/%05d.eml", i);
    std::ofstream(dir + name, std::ios::binary) << MIME("bob@example.test", subject, p->text);
  }
  app::NodeClient dev(node->base, true);
  if (!dev.post("/dev/close-epoch", json::object{}, nullptr).ok()) Fail("no epoch");
  Append(*peers, "bob@example.test", dir);
  Append(*peers, "bob2@example.test", dir);

  // IMAP alone, on bob2's copy: what the watcher's session asks of the server.
  std::vector<net::IMAPMessage> fetched;
  auto t0 = Clock::now();
  {
    auto c = Login(*peers, "bob2@example.test");
    auto uids = c->SearchUnkeyword("CVNChecked");
    if (!uids || uids->size() != kMessages) Fail("search");
    for (uint32_t uid : *uids) {
      auto m = c->FetchMessage(uid);
      if (!m || !*m) Fail("fetch");
      fetched.push_back(std::move(**m));
      if (!c->AddKeywords(uid, {"BenchSeen"}).ok()) Fail("store");
    }
    (void)c->Logout();
  }
  const double t_imap = Seconds(Clock::now() - t0);

  // The node's requests alone, and the check pipeline that makes them.
  std::vector<std::string> texts;
  for (auto& m : fetched) texts.push_back(app::ReadableText(*m.body));
  t0 = Clock::now();
  // The requests as the check makes them, answers parsed, but no signature checked: those are
  // the agent's work.
  const std::string identity_path = app::IdentityPath("alice@example.test");
  for (size_t i = 0; i < texts.size(); ++i) {
    json::value answer;
    if (!bob->network().node().fetch(identity_path, false, &answer)) Fail("identity request");
    auto id = app::ExtractSignature(texts[i]);
    if (id && !bob->network().node().fetch("/api/protect/attestation?id=" + app::URLEscape(*id),
                                           false, &answer))
      Fail("attestation request");
  }
  const double t_node = Seconds(Clock::now() - t0);
  int verified = 0;
  t0 = Clock::now();
  for (size_t i = 0; i < texts.size(); ++i) {
    auto r = app::Check(*bob, "alice@example.test", fetched[i].envelope.subject, texts[i], {},
                        {"bob@example.test"});
    verified += r.verdict.outcome == corvane::protect::Outcome::kVerified;
  }
  const double t_check = Seconds(Clock::now() - t0);
  if (verified != kMessages) Fail("only " + std::to_string(verified) + " verified");

  // The watcher itself over bob's copy: a short IDLE cycle so that the 200-message batches
  // follow each other without new mail.
  app::WatcherOptions wo;
  wo.ca_file = peers->ca_file();
  wo.idle_cycle = std::chrono::milliseconds(20);
  app::IMAPConfig cfg{"127.0.0.1", peers->imaps_port(), "bob@example.test", "bob-pw", "INBOX"};
  auto w = app::IMAPWatcher::Create(bob, cfg, wo);
  t0 = Clock::now();
  if (auto st = w->Start(); !st) Fail(st.error().text());
  while (w->Stats().checked < kMessages) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const double t_watch = Seconds(Clock::now() - t0);
  const auto stats = w->Stats();
  w->Stop();
  w->WaitEnded(std::chrono::seconds(30));

  // Delivery to visible keyword, with a watcher in its ordinary 20-minute IDLE.
  app::WatcherOptions lo;
  lo.ca_file = peers->ca_file();
  app::IMAPConfig lcfg{"127.0.0.1", peers->imaps_port(), "bob3@example.test", "bob3-pw", "INBOX"};
  auto lw = app::IMAPWatcher::Create(bob, lcfg, lo);
  if (auto st = lw->Start(); !st) Fail(st.error().text());
  auto observer = Login(*peers, "bob3@example.test");
  std::vector<double> delays, spans;
  const std::string one =
      MIME("bob3@example.test", "Report 0", std::string(app::ReadableText(*fetched[0].body)));
  for (int i = 0; i < kLatencyRuns; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // back in IDLE
    auto s0 = Clock::now();
    if (!peers->Deliver("bob3@example.test", one, &why)) Fail(why);
    auto d0 = Clock::now();
    for (;;) {
      auto left = observer->SearchUnkeyword("CVNChecked");
      if (!left) Fail(left.error().text());
      if (left->empty()) break;
    }
    delays.push_back(Seconds(Clock::now() - d0) * 1000);
    spans.push_back(Seconds(Clock::now() - s0) * 1000);
  }
  lw->Stop();
  std::sort(delays.begin(), delays.end());
  std::sort(spans.begin(), spans.end());

  std::printf("messages: %d signed, encrypted, anchored; verified by the watcher: %lld\n",
              kMessages, static_cast<long long>(stats.verified));
  std::printf("watcher: %.2f s for %d messages = %.0f messages checked and tagged per second\n",
              t_watch, kMessages, kMessages / t_watch);
  std::printf("IMAP alone (search, fetch, store): %.2f s (%.0f%% of the watcher's time)\n",
              t_imap, 100 * t_imap / t_watch);
  std::printf("node requests alone (identity, attestation; no signature checked): %.2f s (%.0f%%)\n", t_node,
              100 * t_node / t_watch);
  std::printf("check pipeline: %.2f s, of which agent work %.2f s (%.0f%%)\n", t_check,
              t_check - t_node, 100 * (t_check - t_node) / t_watch);
  std::printf("delivery to visible keyword: median %.0f ms (min %.0f, max %.0f, %d runs)\n",
              delays[delays.size() / 2], delays.front(), delays.back(), kLatencyRuns);
  // The delivering program's own start and exit are inside this one: an upper bound.
  std::printf("start of delivery to visible keyword: median %.0f ms (min %.0f, max %.0f)\n",
              spans[spans.size() / 2], spans.front(), spans.back());
  for (const auto& h : g_homes) std::filesystem::remove_all(h);
  return 0;
}
