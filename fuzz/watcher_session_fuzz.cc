// The watcher's whole IMAP session against a hostile server: the fuzzer plays the server, over
// TLS on loopback, through the watcher's connection test and its first session (LOGIN, SELECT,
// SEARCH, FETCH, the check of each message, STORE, IDLE). The input is the server's answers,
// separated by "\n@@\n": the first is the greeting, each later one answers the client's next
// line, with "$T" standing for that line's tag. When they run out, the server closes.
// Checked: the watcher only ever adds keywords (no "-FLAGS", no flag change without .SILENT, no
// \Deleted, no EXPUNGE, nothing but CVN keywords); its counts agree with each other; it stops
// and its thread ends when asked, whatever the server did. Hangs are libFuzzer's -timeout.
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/familiar.h"
#include "app/core/vault.h"
#include "app/incoming/watcher.h"
#include "net/imap_test_server.h"
#include "support/ports.h"
#include "support/temp_dir.h"

using namespace corvane;
using namespace corvane::app;
using corvane::net::internal::TestCert;
using corvane::net::internal::TestIMAPPeer;
using corvane::net::internal::TestIMAPServer;

namespace {

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

const TestCert& Cert() {
  static TestCert* c = new TestCert();
  return *c;
}

std::shared_ptr<App> OfflineApp() {
  static std::shared_ptr<App> app = [] {
    static const std::string kHome = corvane::test::MakeTempDir("corvane-watcher-fuzz");
    setenv("HOME", kHome.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    SetVaultKDFParamsForTest({1, 64, 4, 1000});
    static corvane::test::ClosedPort nobody;  // every look-up fails at once
    auto a = App::New(nobody.http(), false);
    a->stores().SetFamiliar(std::make_shared<Familiar>());
    (void)a->Setup("", "fuzz passphrase", "bob@example.test", "");
    return a;
  }();
  return app;
}

std::vector<std::string> Answers(std::string_view in) {
  std::vector<std::string> out;
  for (;;) {
    size_t at = in.find("\n@@\n");
    out.emplace_back(in.substr(0, at));
    if (at == std::string_view::npos) break;
    in.remove_prefix(at + 4);
  }
  return out;
}

// What the client may change in the mailbox: keywords added, and nothing else.
void CheckCommand(const std::string& line) {
  std::string up = line;
  for (char& c : up) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Require(up.find("EXPUNGE") == std::string::npos);
  Require(up.find("\\DELETED") == std::string::npos);
  const size_t store = up.find(" STORE ");
  if (store == std::string::npos) return;
  Require(up.find(" +FLAGS.SILENT (", store) != std::string::npos);
  const size_t open = up.find('(', store), close = up.find(')', open);
  Require(close != std::string::npos);
  std::string_view list(up.data() + open + 1, close - open - 1);
  while (!list.empty()) {
    const size_t sp = list.find(' ');
    Require(list.substr(0, sp).starts_with("CVN"));
    if (sp == std::string_view::npos) break;
    list.remove_prefix(sp + 1);
  }
}

struct Ended {
  std::mutex mu;
  std::condition_variable cv;
  bool backed_off = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string> script =
      Answers(std::string_view(reinterpret_cast<const char*>(data), size));
  TestIMAPServer server(Cert(), true, [&](TestIMAPPeer& p) {
    if (!p.Send(script[0])) return;
    std::string tag;
    for (size_t i = 1; i < script.size(); ++i) {
      auto line = p.ReadLine();
      if (!line) return;
      CheckCommand(*line);
      std::string a = script[i];
      if (*line != "DONE") tag = TestIMAPPeer::Tag(*line);  // DONE ends the IDLE's command
      for (size_t at = a.find("$T"); at != std::string::npos; at = a.find("$T", at + tag.size()))
        a.replace(at, 2, tag);
      if (!p.Send(a)) return;
    }
  });

  auto ended = std::make_shared<Ended>();
  WatcherOptions o;
  o.ca_file = Cert().cert();
  o.step_timeout = std::chrono::milliseconds(250);  // loopback answers come at once, or never
  o.idle_cycle = std::chrono::milliseconds(50);
  // The first back-off ends the run: the session is over, however it ended.
  o.backoff_wait = [ended](std::chrono::seconds, const RunContext& ctx) {
    {
      std::lock_guard<std::mutex> l(ended->mu);
      ended->backed_off = true;
    }
    ended->cv.notify_all();
    ctx.WaitFor(std::chrono::minutes(5));
  };
  auto app = OfflineApp();
  auto watcher = IMAPWatcher::Create(
      app, IMAPConfig{"127.0.0.1", server.port(), "bob@example.test", "pw", ""}, o);
  const bool started = watcher->Start().ok();  // the connection test, then the thread
  if (started) {
    std::unique_lock<std::mutex> l(ended->mu);
    ended->cv.wait_for(l, std::chrono::seconds(20), [&] { return ended->backed_off; });
  }
  const WatcherStats s = watcher->Stats();
  Require(s.checked >= 0 && s.verified >= 0 && s.signed_mail >= 0 && s.tampered >= 0 &&
          s.suspicious >= 0);
  Require(s.verified + s.signed_mail + s.tampered + s.suspicious <= s.checked);
  watcher->Stop();
  if (started) Require(watcher->WaitEnded(std::chrono::seconds(20)));
  server.Stop();
  return 0;
}
