// Fault injection: switches that make the node misbehave on purpose, for tests of the agent.
//
//   GET|POST /dev/faults   {"reset", "busy", "busy_path", "html_errors", "refuse_v3", "delay_ms",
//                          "drop_gateways", "bad_gateways", "forged_votes", "few_votes"} -> the
//                          switches now (loopback; the caller checks the peer)
#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "base/json.h"
#include "base/mutex.h"
#include "devnode/http_server.h"

namespace corvane::devnode {

struct Faults {
  int busy = 0;                // answer this many POSTs with 503
  std::string busy_path;       // only POSTs to this path (empty: any /api/ POST)
  int html_errors = 0;         // answer this many /api/ requests with 502 and an HTML page
  bool refuse_v3 = false;      // refuse attestations that carry recipient hashes
  int delay_ms = 0;            // hold every /api/ answer this long
  bool drop_gateways = false;  // serve empty gateway lists
  bool bad_gateways = false;   // add forged entries to "more_gateways"
  bool forged_votes = false;   // served anchors: every vote signed by a key outside the validators
  bool few_votes = false;      // served anchors: only the first two votes

  json::value ToJSON() const;
};

// A served anchor as a dishonest node would send it, as `f` asks: its votes re-signed by keys
// outside the validator set, or cut to two, fewer than three of four.
void TamperVotes(json::value& anchor, const Faults& f);

// The node's switches, behind their own lock.
class FaultSwitches {
 public:
  Faults Get() const;
  // Answers GET and POST /dev/faults.
  Response Handle(const Request& r);

  // For an /api/ request: the delay every answer carries, and the 502 or 503 answer that
  // replaces the real one (counted down) when a switch asks for it.
  struct Injected {
    std::chrono::milliseconds delay{0};
    std::optional<Response> answer;
  };
  Injected Inject(const Request& r);

 private:
  mutable Mutex mu_;
  Faults faults_ GUARDED_BY(mu_);
};

}  // namespace corvane::devnode
