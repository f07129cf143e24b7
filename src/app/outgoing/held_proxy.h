// What the outgoing (SMTP) and incoming (IMAP) proxies' holders share: the one running proxy,
// replaced under one lock, and the start request's members.
#pragma once

#include <memory>
#include <string>

#include "app/core/vault.h"
#include "base/error.h"
#include "base/json.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/thread_annotations.h"

namespace corvane::app {

// One running proxy of type P (Start(port) -> "ip:port", Close()) at a time.
template <typename P>
class HeldProxy {
 public:
  std::shared_ptr<P> Get() {
    MutexLock lock(mu_);
    return held_;
  }

  // Holds `p` in place of the running proxy and starts it on `listen`. The old proxy is closed
  // first, under the lock: it must have let go of its port before the new one listens.
  Result<std::string> Replace(const std::shared_ptr<P>& p, int listen) {
    std::shared_ptr<P> old;
    Result<std::string> addr = Error("");
    {
      MutexLock lock(mu_);
      old = std::move(held_);
      if (old) old->Close();
      held_ = p;
      addr = p->Start(listen);
    }
    old.reset();
    return addr;
  }

  // Starts `p` on `listen` and, once it listens, holds it in place of the one before, which is
  // closed. `what` names the proxy in the log ("incoming", "outgoing").
  void Resume(const std::shared_ptr<P>& p, int listen, const std::string& what,
              const std::string& upstream) {
    auto addr = p->Start(listen);
    if (!addr) {
      LogWarning("could not resume the " + what + " proxy", {{"error", addr.error().text()}});
      return;
    }
    std::shared_ptr<P> old;
    {
      MutexLock lock(mu_);
      old = std::move(held_);
      held_ = p;
    }
    if (old) old->Close();
    LogInfo(what + " proxy resumed", {{"listen", std::to_string(listen)}, {"upstream", upstream}});
  }

  // Closes the running proxy, if any; none is held afterwards.
  void Close() {
    std::shared_ptr<P> p;
    {
      MutexLock lock(mu_);
      p = std::move(held_);
    }
    if (p) p->Close();
  }

 private:
  Mutex mu_;
  std::shared_ptr<P> held_ GUARDED_BY(mu_);
};

// The members "host", "port", "implicittls" and "listenport" (0: `default_listen`) of a start
// request, read into `s` without judging them; the members named are required.
Status ReadProxyStart(const json::object& req, int default_listen, OutgoingSettings& s);

// An upstream host and port and a listening port that a proxy can start with; `missing` and
// `bad_port` are the texts for a missing server and an upstream port out of range.
Status CheckProxySettings(const OutgoingSettings& s, const char* missing, const char* bad_port);

}  // namespace corvane::app
