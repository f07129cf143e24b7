// corvane: the desktop agent's entry. Parses the options, starts the local server, prints where
// the interface is, opens it, and waits for a signal or the interface's Quit.
#include <malloc.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "app/core/app.h"
#include "app/core/data_dir.h"
#include "app/core/kept_file.h"
#include "app/core/status_notes.h"
#include "app/core/update.h"
#include "app/platform/platform.h"
#include "app/server/local_client.h"
#include "app/server/server.h"
#include "base/log.h"
#include "corvane_config.h"
#include "options.h"

#ifdef CORVANE_COVERAGE
extern "C" void __gcov_dump(void);  // GCC's coverage run-time
#endif

using namespace corvane;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseOutcome parsed = ParseOptions(args, config::kDefaultAPI);
  if (parsed.kind == ParseOutcome::kHelp) {
    std::cerr << Usage(config::kDefaultAPI);
    return 0;
  }
  if (parsed.kind == ParseOutcome::kBad) {
    std::cerr << parsed.message << "\n" << Usage(config::kDefaultAPI);
    return 2;
  }
  const Options& opt = parsed.options;
  if (opt.version) {
    std::cout << "Corvane " << kVersion << "\n";
    return 0;
  }

  // Two malloc arenas for all threads instead of one per thread: most threads here wait, and
  // each arena of its own kept the pages it once used.
  ::mallopt(M_ARENA_MAX, 2);

  // Signals go to sigtimedwait below; block them before any thread starts so none receives them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto app = app::App::New(opt.api, opt.insecure_node);
  app::Server server(app, app::NewSessionToken());
  auto base = server.Start(opt.port);
  if (!base) {
    // This path waits on no signal: an interrupt during the look-up ends the process at once.
    pthread_sigmask(SIG_UNBLOCK, &sigs, nullptr);
    std::string running = app::RunningInstance(opt.port);
    if (!running.empty()) {
      if (!opt.no_browser) (void)app::platform::OpenBrowser(app::InstanceOpenURL(running));
      // A code of its own: the one the browser was given opens one session only.
      std::cout << "Corvane is already running at " << app::InstanceOpenURL(running) << "\n";
      return 0;
    }
    LogPlain("Corvane could not start: " + base.error().text());
    return 1;
  }

  server.AutoUnlock();

  // The daily check for a newer version; its result shows in the status.
  app::UpdateState updates([&app](const app::UpdateState::Info& i) {
    app->notes().SetUpdate({i.available, i.version});
  });
  auto update_watch = app::WatchForUpdates(
      kVersion, server.QuitChan(),
      app::NodeVersionFetch(std::make_shared<app::NodeClient>(opt.api, opt.insecure_node)),
      updates);

  auto dir = app::DataDir();
  // Each line is its label, one space and the value: the values start in column 15, under the
  // text after "WARNING:".
  std::cout << "Corvane is running.\n"
            << "  Interface: "
            << " " << *base << "/#c=" << server.NewCode() << "\n"
            << "  Identity:  "
            << " " << (dir ? *dir : std::string()) << "\n"
            << "  Network:   "
            << " " << opt.api << "\n";
  if (opt.insecure_node)
    std::cout << "  WARNING:    TLS verification to the node is OFF (-insecure-node).\n";
  std::cout << "\n"
            << "Leave this window open while you use it. Close it, or choose Quit in the "
               "interface, to stop.\n";
  std::cout.flush();

  if (!opt.no_browser) {
    if (!app::platform::OpenBrowser(*base + "/#c=" + server.NewCode())) {
      std::cout << "\nCould not open a browser automatically — open this address yourself:\n"
                << "  " << *base << "/#c=" << server.NewCode() << "\n";
      std::cout.flush();
    }
  }

  const OneShotEvent& quit = server.QuitChan();
  timespec tick{0, 100 * 1000 * 1000};
  // What set-up, an unlock or a large message freed goes back to the system every two seconds
  // instead of staying with the allocator.
  constexpr int kTicksPerTrim = 20;
  for (int ticks = 0;;) {
    if (sigtimedwait(&sigs, nullptr, &tick) > 0) break;
    if (quit.Raised()) break;
    if (++ticks == kTicksPerTrim) {
      ticks = 0;
      ::malloc_trim(0);
    }
  }
  std::cout << "\nStopping.\n";
  std::cout.flush();
  (void)server.Stop();
  // The stores' files are written in the background: what is pending is written now.
  app::FlushKeptFiles();
  // The background tasks (the update check, a handler still in a network call) end with the
  // process: unwinding main would wait for them.
  std::fflush(nullptr);
#ifdef CORVANE_COVERAGE
  __gcov_dump();  // _Exit runs no exit handlers, and so would not write the coverage counters
#endif
  std::_Exit(0);
}
