#include "app/core/update.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/log.h"
#include "base/mutex.h"

namespace corvane::app {
namespace {

// How often the background task looks at its own stop flag while it waits for the quit event.
constexpr std::chrono::milliseconds kStopSlice{200};

std::vector<std::string_view> Groups(std::string_view v) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t dot = v.find('.');
    out.push_back(v.substr(0, dot));
    if (dot == std::string_view::npos) return out;
    v.remove_prefix(dot + 1);
  }
}

bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Compares two groups as decimal numbers of any length: -1, 0 or 1.
int CompareGroup(std::string_view a, std::string_view b) {
  if (!AllDigits(a)) a = "";
  if (!AllDigits(b)) b = "";
  a.remove_prefix(std::min(a.find_first_not_of('0'), a.size()));
  b.remove_prefix(std::min(b.find_first_not_of('0'), b.size()));
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

bool ValidVersion(std::string_view version) {
  const auto parts = Groups(version);
  if (parts.size() > 4) return false;
  return std::all_of(parts.begin(), parts.end(), [](std::string_view g) {
    return !g.empty() && g.size() <= 4 && AllDigits(g);
  });
}

bool NewerVersion(std::string_view published, std::string_view running) {
  const auto p = Groups(published);
  const auto r = Groups(running);
  for (size_t i = 0; i < std::max(p.size(), r.size()); ++i) {
    const int c = CompareGroup(i < p.size() ? p[i] : "", i < r.size() ? r[i] : "");
    if (c != 0) return c > 0;
  }
  return false;
}

json::value UpdateState::Info::ToJSON() const {
  json::object o;
  o["available"] = available;
  if (!version.empty()) o["version"] = version;
  return o;
}

UpdateState::Info UpdateState::Get() const {
  MutexLock lock(mu_);
  return info_;
}

void UpdateState::Set(Info info) {
  {
    MutexLock lock(mu_);
    info_ = info;
  }
  // Outside the lock: the listener takes its own. Only the checking task sets a result.
  if (on_change_) on_change_(info);
}

VersionFetch NodeVersionFetch(std::shared_ptr<const NodeClient> node) {
  return [node = std::move(node)]() -> Result<json::value> {
    json::value doc;
    if (auto st = node->fetch(kVersionDocument, /*fresh=*/false, &doc); !st) return st.error();
    return doc;
  };
}

Result<UpdateState::Info> CheckForUpdate(std::string_view running, const VersionFetch& fetch,
                                         UpdateState& state) {
  auto doc = fetch();
  if (!doc) return doc.error();
  const json::value* desktop = doc->is_object() ? doc->as_object().if_contains("desktop") : nullptr;
  if (desktop == nullptr || !desktop->is_string()) return Error(kNoCurrentVersion);
  const std::string published(desktop->as_string());
  if (!ValidVersion(published)) return Error(kNoCurrentVersion);

  UpdateState::Info info;
  info.available = ValidVersion(running) && NewerVersion(published, running);
  if (info.available) info.version = published;
  state.Set(info);
  return info;
}

void UpdateWatch::Stop() {
  if (stop_) stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

UpdateWatch WatchForUpdates(std::string running, const OneShotEvent& quit, VersionFetch fetch,
                            UpdateState& state, UpdateSchedule schedule) {
  UpdateWatch watch;
  watch.stop_ = std::make_unique<std::atomic<bool>>(false);
  const std::atomic<bool>* stop = watch.stop_.get();
  watch.thread_ = std::thread(
      [running = std::move(running), &quit, fetch = std::move(fetch), &state, schedule, stop] {
        // True when the task is to end before `delay` has passed.
        auto ended = [&](std::chrono::milliseconds delay) {
          const auto deadline = std::chrono::steady_clock::now() + delay;
          for (;;) {
            if (stop->load()) return true;
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero()) return false;
            if (quit.WaitFor(std::min<std::chrono::steady_clock::duration>(left, kStopSlice)))
              return true;
          }
        };
        for (auto delay = schedule.first; !ended(delay); delay = schedule.every) {
          auto found = CheckForUpdate(running, fetch, state);
          if (!found) {
            LogDebug("update check failed", {{"reason", found.error().text()}});
          } else if (found->available) {
            LogInfo("a newer version is available", {{"version", found->version}});
          }
        }
      });
  return watch;
}

}  // namespace corvane::app
