// Mail settings discovery against real servers on loopback: HTTP servers playing the three
// autoconfig sources and dnsmasq playing the DNS.
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "app/discovery/discovery.h"
#include "base/mutex.h"
#include "net/dns_srv.h"
#include "net/test_http_server.h"
#include "process.h"

namespace {

using corvane::Mutex;
using corvane::MutexLock;
using corvane::app::DiscoverSettings;
using corvane::app::DiscoveryContext;
using corvane::app::DiscoverySources;
using corvane::app::HandleDiscover;
using corvane::net::internal::TestHTTPServer;
using corvane::net::internal::TestReply;
using corvane::net::internal::TestRequest;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

std::string Doc(const std::string& name, const std::string& host, int port,
                const std::string& socket_type) {
  return "<?xml version=\"1.0\"?><clientConfig version=\"1.1\"><emailProvider id=\"x\">"
         "<displayName>" + name + "</displayName>"
         "<incomingServer type=\"imap\"><hostname>imap." + host + "</hostname><port>993</port>"
         "<socketType>SSL</socketType></incomingServer>"
         "<outgoingServer type=\"smtp\"><hostname>" + host + "</hostname><port>" +
         std::to_string(port) + "</port><socketType>" + socket_type +
         "</socketType></outgoingServer></emailProvider></clientConfig>";
}

const char kErrorPage[] =
    "<!DOCTYPE html><html><head><title>500 Internal Server Error</title></head><body>"
    "<h1>Internal Server Error</h1><p>Something broke.<br><hr></body></html>";

std::string BillionLaughs() {
  std::string s = "<?xml version=\"1.0\"?><!DOCTYPE lolz [<!ENTITY lol \"lol\">";
  std::string prev = "lol";
  for (int i = 1; i <= 9; ++i) {
    std::string name = "lol" + std::to_string(i);
    s += "<!ENTITY " + name + " \"";
    for (int j = 0; j < 10; ++j) s += "&" + prev + ";";
    s += "\">";
    prev = name;
  }
  return s + "]><clientConfig><emailProvider><displayName>&lol9;</displayName>"
             "</emailProvider></clientConfig>";
}

std::string DeepNesting() {
  std::string s = "<clientConfig><emailProvider>";
  for (int i = 0; i < 200000; ++i) s += "<x>";
  return s;
}

// One HTTP server answers for all three sources; the path says which source and which domain.
class Sources {
 public:
  Sources()
      : server_([this](const TestRequest& r) { return answer(r); }) {}

  // path ("/a/<domain>", "/w/<domain>", "/i/<domain>") -> reply
  void Set(const std::string& path, TestReply reply) {
    MutexLock lock(mu_);
    replies_[path] = std::move(reply);
  }
  int Hits(const std::string& path) {
    MutexLock lock(mu_);
    return hits_[path];
  }
  std::vector<std::pair<std::string, Clock::time_point>> Log() {
    MutexLock lock(mu_);
    return log_;
  }
  DiscoverySources With(const std::string& nameserver) const {
    DiscoverySources s;
    s.autoconfig_url = server_.base() + "/a/{domain}";
    s.well_known_url = server_.base() + "/w/{domain}";
    s.ispdb_url = server_.base() + "/i/{domain}";
    s.nameserver = nameserver;
    return s;
  }
  void Stop() { server_.Stop(); }

 private:
  TestReply answer(const TestRequest& r) {
    MutexLock lock(mu_);
    ++hits_[r.target];
    log_.emplace_back(r.target, Clock::now());
    auto it = replies_.find(r.target);
    if (it == replies_.end()) return TestReply{404, {{"Content-Type", "text/html"}}, kErrorPage};
    return it->second;
  }

  Mutex mu_;
  std::map<std::string, TestReply> replies_ GUARDED_BY(mu_);
  std::map<std::string, int> hits_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, Clock::time_point>> log_ GUARDED_BY(mu_);
  TestHTTPServer server_;  // last: stopped before the maps go
};

// dnsmasq on a loopback port, answering only from its own records; every other name under
// ".test" is NXDOMAIN and nothing is forwarded.
class DNS {
 public:
  // Retries on a fresh port when the chosen one (TCP or UDP) was taken before dnsmasq bound it;
  // dnsmasq says "started" once its sockets are bound.
  explicit DNS(const std::vector<std::string>& srv_hosts) {
    auto started = e2e::StartOnFreePort(
        [&](int port) {
          std::vector<std::string> argv = {
              "/usr/sbin/dnsmasq", "--port=" + std::to_string(port), "--listen-address=127.0.0.1",
              "--bind-interfaces", "--no-resolv", "--no-hosts", "--no-daemon",
              "--conf-file=/dev/null", "--pid-file", "--local=/test/", "--log-queries"};
          for (const auto& s : srv_hosts) argv.push_back("--srv-host=" + s);
          return std::make_unique<e2e::Process>(argv);
        },
        "dnsmasq: started", {"Address already in use"});
    port_ = started.port;
    proc_ = std::move(started.proc);
  }
  ~DNS() {
    if (proc_->pid() > 0) {
      proc_->Signal(SIGTERM);
      proc_->Wait(5s);
    }
  }
  std::string nameserver() const { return "127.0.0.1:" + std::to_string(port_); }
  // Waits until the server answers a name it holds.
  bool Ready(const std::string& probe_domain) {
    for (auto end = Clock::now() + 10s; Clock::now() < end;) {
      corvane::net::ResolverOptions o;
      o.nameserver = nameserver();
      o.deadline = Clock::now() + 1s;
      auto r = corvane::net::LookupSRV("submissions", "tcp", probe_domain, o);
      if (r && !r->empty()) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  std::string Output() { return proc_->Err() + proc_->Out(); }

 private:
  int port_ = 0;
  std::unique_ptr<e2e::Process> proc_;
};

class DiscoveryE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                          "ALL_PROXY"}) {
      unsetenv(v);
    }
    ASSERT_EQ(access("/usr/sbin/dnsmasq", X_OK), 0) << "dnsmasq (dnsmasq-base) is needed";
    dns_ = new DNS({
        "_submissions._tcp.tls-only.test,mail.tls-only.test.,465,0,0",
        "_submission._tcp.both.test,backup.both.test,2587,20,0",
        "_submission._tcp.both.test,main.both.test,587,10,0",
        "_submissions._tcp.both.test,tls.both.test,465,0,0",
        "_submission._tcp.refused.test",  // target "." : no submission here
        "_submissions._tcp.refused.test,tls.refused.test,465,0,0",
    });
    ASSERT_TRUE(dns_->Ready("tls-only.test")) << dns_->Output();
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }

  DiscoveryContext context(const Sources& sources, std::chrono::seconds limit = 12s) {
    return DiscoveryContext{Clock::now() + limit, sources.With(dns_->nameserver())};
  }

  static DNS* dns_;
};

DNS* DiscoveryE2E::dns_ = nullptr;

TEST_F(DiscoveryE2E, ErrorPageAtTheFirstSourceThenTheSecondIsUsed) {
  Sources src;
  src.Set("/a/mixed.test", TestReply{500, {{"Content-Type", "text/html"}}, kErrorPage});
  src.Set("/w/mixed.test",
          TestReply{200, {}, Doc("Second Source", "smtp.mixed.test", 587, "STARTTLS")});
  src.Set("/i/mixed.test", TestReply{200, {}, Doc("Third", "wrong.mixed.test", 25, "plain")});

  auto answer = HandleDiscover({{"email", "Someone@Mixed.Test"}}, src.With(dns_->nameserver()));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(corvane::ToJSON(*answer),
            "{\"found\":true,\"settings\":{\"provider\":\"Second Source\",\"smtp_host\":"
            "\"smtp.mixed.test\",\"smtp_port\":587,\"implicit_tls\":false,\"imap_host\":"
            "\"imap.smtp.mixed.test\",\"imap_port\":993,\"source\":\"autoconfig\"}}");
  EXPECT_EQ(src.Hits("/a/mixed.test"), 1);
  EXPECT_EQ(src.Hits("/i/mixed.test"), 0);
}

TEST_F(DiscoveryE2E, LowerCaseSSLFromThePublicDatabaseIsImplicitTLS) {
  Sources src;
  src.Set("/i/ssl.test", TestReply{200, {}, Doc("", "smtp.ssl.test", 465, "ssl")});
  auto s = DiscoverSettings(context(src), "a@ssl.test");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_TRUE(s->implicit_tls);
  EXPECT_EQ(s->provider, "ssl.test");
  EXPECT_EQ(s->smtp_port, 465);
  EXPECT_EQ(s->source, "autoconfig");
}

TEST_F(DiscoveryE2E, HostileDocumentsAreSkipped) {
  Sources src;
  // More than the reading bound, an entity bomb, and nesting that never closes.
  src.Set("/a/hostile.test", TestReply{200, {}, std::string(20 << 20, '<')});
  src.Set("/w/hostile.test", TestReply{200, {}, BillionLaughs()});
  src.Set("/i/hostile.test", TestReply{200, {}, DeepNesting()});
  auto s = DiscoverSettings(context(src), "a@hostile.test");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "could not work out the settings for hostile.test automatically");
  for (const char* p : {"/a/hostile.test", "/w/hostile.test", "/i/hostile.test"}) {
    EXPECT_EQ(src.Hits(p), 1) << p;
  }

  // After an oversized answer the next source is still read.
  src.Set(
      "/a/big.test",
      TestReply{200, {}, Doc("Big", "smtp.big.test", 587, "STARTTLS") + std::string(1 << 20, ' ')});
  src.Set("/w/big.test", TestReply{200, {}, Doc("Small", "smtp.big.test", 587, "STARTTLS")});
  auto big = DiscoverSettings(context(src), "a@big.test");
  ASSERT_TRUE(big.ok()) << big.error().text();
  EXPECT_EQ(big->provider, "Small");
}

// The domain's own autoconfig servers are the attacker's to choose: their redirects lead
// nowhere but http and https, and a loop ends after ten hops; discovery then moves on.
TEST_F(DiscoveryE2E, RedirectsOfTheSourcesAreBounded) {
  Sources src;
  src.Set("/a/redirect.test", TestReply{302, {{"Location", "file:///etc/passwd"}}, ""});
  src.Set("/w/redirect.test", TestReply{302, {{"Location", "/w/redirect.test"}}, ""});
  src.Set("/i/redirect.test", TestReply{301, {{"Location", "/moved/redirect.test"}}, ""});
  src.Set("/moved/redirect.test",
          TestReply{200, {}, Doc("Moved", "smtp.redirect.test", 587, "STARTTLS")});
  auto s = DiscoverSettings(context(src), "a@redirect.test");
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->provider, "Moved");
  EXPECT_EQ(s->smtp_host, "smtp.redirect.test");
  EXPECT_EQ(src.Hits("/a/redirect.test"), 1);
  EXPECT_EQ(src.Hits("/w/redirect.test"), 11);  // the first request and ten redirects
  EXPECT_EQ(src.Hits("/moved/redirect.test"), 1);
}

TEST_F(DiscoveryE2E, SRVRecords) {
  Sources src;  // every autoconfig source answers 404
  auto tls = HandleDiscover({{"email", "x@tls-only.test"}}, src.With(dns_->nameserver()));
  ASSERT_TRUE(tls.ok());
  EXPECT_EQ(corvane::ToJSON(*tls),
            "{\"found\":true,\"settings\":{\"provider\":\"tls-only.test\",\"smtp_host\":"
            "\"mail.tls-only.test\",\"smtp_port\":465,\"implicit_tls\":true,\"source\":\"srv\"}}");

  // Submission wins over submissions; the lower priority number comes first.
  auto both = DiscoverSettings(context(src), "x@both.test");
  ASSERT_TRUE(both.ok()) << both.error().text();
  EXPECT_EQ(both->smtp_host, "main.both.test");
  EXPECT_EQ(both->smtp_port, 587);
  EXPECT_FALSE(both->implicit_tls);
  EXPECT_TRUE(both->imap_host.empty());

  // A target of "." says there is no submission service; submissions is tried next.
  auto refused = DiscoverSettings(context(src), "x@refused.test");
  ASSERT_TRUE(refused.ok()) << refused.error().text();
  EXPECT_EQ(refused->smtp_host, "tls.refused.test");
  EXPECT_TRUE(refused->implicit_tls);

  auto none = DiscoverSettings(context(src), "x@nothing.test");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().text(), "could not work out the settings for nothing.test automatically");

  // The resolver's own answers, in RFC 2782 order.
  corvane::net::ResolverOptions o;
  o.nameserver = dns_->nameserver();
  o.deadline = Clock::now() + 5s;
  auto recs = corvane::net::LookupSRV("submission", "tcp", "both.test", o);
  ASSERT_TRUE(recs.ok()) << recs.error().text();
  ASSERT_EQ(recs->size(), 2u);
  EXPECT_EQ((*recs)[0].target, "main.both.test.");
  EXPECT_EQ((*recs)[0].priority, 10);
  EXPECT_EQ((*recs)[1].target, "backup.both.test.");
  EXPECT_EQ((*recs)[1].port, 2587);
  auto nx = corvane::net::LookupSRV("submission", "tcp", "nothing.test", o);
  ASSERT_TRUE(nx.ok()) << nx.error().text();
  EXPECT_TRUE(nx->empty());
  // The queries reached dnsmasq (its query log is what the deadline test reads).
  EXPECT_NE(dns_->Output().find("_submissions._tcp.tls-only.test"), std::string::npos);
}

// The only slow test: two sources that never answer use up the whole deadline. What it checks
// is order and outcome, which no slowness of the machine changes: the first silent source is
// given up after its own time (6 s) so the second is asked; the second is cut off by the whole
// deadline (12 s), so the third, which would answer at once, is never asked, and no SRV query
// follows. A shorter time per source would reach the third source; a longer one, or none, would
// never reach the second.
TEST_F(DiscoveryE2E, SilentSourcesAreAbandonedAndTheWholeStopsAtItsDeadline) {
  Sources src;
  TestReply hang;
  hang.hang = true;
  src.Set("/a/silent.test", hang);
  src.Set("/w/silent.test", hang);
  src.Set("/i/silent.test", TestReply{200, {}, Doc("Late", "smtp.silent.test", 587, "")});

  const auto start = Clock::now();
  auto answer = HandleDiscover({{"email", "a@silent.test"}}, src.With(dns_->nameserver()));
  ASSERT_TRUE(answer.ok());
  EXPECT_EQ(corvane::ToJSON(*answer),
            "{\"found\":false,\"reason\":\"could not work out the settings for silent.test "
            "automatically\"}");
  EXPECT_LT(Clock::now() - start, 60s);  // a hang guard only

  auto log = src.Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].first, "/a/silent.test");
  EXPECT_EQ(log[1].first, "/w/silent.test");
  EXPECT_EQ(src.Hits("/i/silent.test"), 0);
  src.Stop();
  // No SRV query went out once the deadline had passed.
  EXPECT_EQ(dns_->Output().find("silent.test"), std::string::npos) << dns_->Output();
}

// A whole deadline shorter than one source's own time cuts that source short: the next source,
// which would answer at once, is never asked.
TEST_F(DiscoveryE2E, TheWholeDeadlineCutsASilentSourceShort) {
  Sources src;
  TestReply hang;
  hang.hang = true;
  src.Set("/a/short.test", hang);
  src.Set("/w/short.test", TestReply{200, {}, Doc("Quick", "smtp.short.test", 587, "STARTTLS")});
  auto s = DiscoverSettings(context(src, 2s), "a@short.test");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().text(), "could not work out the settings for short.test automatically");
  auto log = src.Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].first, "/a/short.test");
  EXPECT_EQ(src.Hits("/w/short.test"), 0);
  src.Stop();
}

}  // namespace
