// The update check: once a day the node service's version document says which version of this
// program is current, and the interface can tell the user that a newer one exists. Nothing is
// ever downloaded or installed.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "app/node/node_client.h"
#include "base/error.h"
#include "base/event.h"
#include "base/json.h"
#include "base/mutex.h"

namespace corvane::app {

inline constexpr char kNoCurrentVersion[] = "the website did not say which version is current";
inline constexpr char kVersionDocument[] = "/version.json";

// One to four groups of one to four ASCII digits, separated by dots.
bool ValidVersion(std::string_view version);

// Compares the dot-separated groups from the left as decimal numbers, a missing group counting
// as 0: true at the first pair where the published group is larger, false when all are equal.
// Meant for versions that pass ValidVersion; a group with anything but digits counts as 0.
bool NewerVersion(std::string_view published, std::string_view running);

// The result of the latest successful check, safe to read and write from any thread. It starts
// as not available and changes only when a check succeeds. Whoever shows it (the application
// core's status) either owns one and reads it, or hears of every change through `on_change`,
// which runs on the checking thread after the new result is stored.
class UpdateState {
 public:
  struct Info {
    bool available = false;
    std::string version;  // the published version when available, else empty
    // {"available": ..., "version": ...}; the version left out when empty.
    json::value ToJSON() const;
    bool operator==(const Info&) const = default;
  };

  explicit UpdateState(std::function<void(const Info&)> on_change = nullptr)
      : on_change_(std::move(on_change)) {}

  Info Get() const;
  void Set(Info info);

 private:
  const std::function<void(const Info&)> on_change_;
  mutable Mutex mu_;
  Info info_ GUARDED_BY(mu_);
};

// Fetches the version document: a JSON object whose "desktop" member names the current version.
using VersionFetch = std::function<Result<json::value>()>;

// GET "/version.json" on the node client's ordinary client (not forced fresh).
VersionFetch NodeVersionFetch(std::shared_ptr<const NodeClient> node);

// Fetches the document and stores {available, version} in `state`. A fetch error, or a
// "desktop" member that is not a valid version ("the website did not say which version is
// current"), is returned and leaves `state` as it was. A running version that is not valid
// never has an update.
Result<UpdateState::Info> CheckForUpdate(std::string_view running, const VersionFetch& fetch,
                                         UpdateState& state);

struct UpdateSchedule {
  std::chrono::milliseconds first = std::chrono::seconds(10);
  std::chrono::milliseconds every = std::chrono::hours(24);
};

// The background check started by WatchForUpdates. It ends when the quit event is raised, or
// when this handle is stopped or destroyed (which waits for it, at most for a fetch under way).
class UpdateWatch {
 public:
  UpdateWatch() = default;
  UpdateWatch(UpdateWatch&&) = default;
  UpdateWatch& operator=(UpdateWatch&&) = delete;
  ~UpdateWatch() { Stop(); }

  void Stop();

 private:
  friend UpdateWatch WatchForUpdates(std::string, const OneShotEvent&, VersionFetch, UpdateState&,
                                     UpdateSchedule);
  std::unique_ptr<std::atomic<bool>> stop_;
  std::thread thread_;
};

// Starts the background check and returns at once: the first check after `schedule.first`,
// then one every `schedule.every`; errors are dropped. `quit` and `state` must outlive the
// returned handle.
[[nodiscard]] UpdateWatch WatchForUpdates(std::string running, const OneShotEvent& quit,
                                          VersionFetch fetch, UpdateState& state,
                                          UpdateSchedule schedule = {});

}  // namespace corvane::app
