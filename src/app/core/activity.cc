#include "app/core/activity.h"

#include "app/core/data_dir.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"

namespace corvane::app {
namespace {

constexpr char kFileName[] = "activity.json";

std::string pathOrEmpty() {
  auto p = DataPath(kFileName);
  if (!p) {
    LogWarning("no data folder: recent activity is kept in memory only",
               {{"reason", p.error().text()}});
    return "";
  }
  return *p;
}

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string cut(std::string s, size_t max = kMaxActivityText) {
  if (s.size() <= max) return s;
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string timeText(int64_t ns) {
  TimePoint t;
  t.unix_seconds = ns / 1000000000;
  t.nanos = static_cast<int32_t>(ns % 1000000000);
  if (t.nanos < 0) {
    t.nanos += 1000000000;
    --t.unix_seconds;
  }
  return FormatRFC3339(t);
}

bool text(const json::object& o, const char* key, std::string& out, bool required) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return !required;
  if (!v->is_string()) return false;
  out = cut(std::string(v->as_string()));
  return true;
}

bool time(const json::object& o, int64_t& out) {
  std::string s;
  if (!text(o, "time", s, true)) return false;
  auto t = ParseRFC3339(s);
  if (!t) return false;
  out = t->UnixNano();
  return true;
}

bool shapeOK(const json::value& v) {
  if (!v.is_object()) return false;
  for (const char* k : {"outgoing", "incoming"}) {
    const json::value* a = v.as_object().if_contains(k);
    if (a != nullptr && !a->is_array()) return false;
  }
  return true;
}

template <typename Entry>
void trim(std::deque<Entry>& d) {
  while (d.size() > kMaxActivity) d.pop_back();
}

}  // namespace

json::value OutgoingActivity::ToJSON() const {
  json::array to;
  for (const auto& t : To) to.emplace_back(t);
  json::object o{{"time", timeText(Time)},
                 {"to", std::move(to)},
                 {"subject", Subject},
                 {"protection", Protection}};
  if (!Reason.empty()) o["reason"] = Reason;
  return o;
}

json::value IncomingActivity::ToJSON() const {
  json::object o{{"time", timeText(Time)}, {"from", From}, {"subject", Subject}, {"outcome", Outcome}};
  if (!Why.empty()) o["why"] = Why;
  return o;
}

Activity::Activity() : file_("", "recent activity", kActivityFileLimit) {}

Activity::Activity(std::string path) : file_(std::move(path), "recent activity", kActivityFileLimit) {
  load();
  file_.SetSource([this] { return snapshot(); });
}

Activity::~Activity() { file_.Close(); }

void Activity::load() {
  auto doc = file_.Load(shapeOK);
  if (!doc) return;
  // Only the constructor loads; the lock keeps the analysis whole.
  MutexLock lock(mu_);
  const json::object& root = doc->as_object();
  size_t skipped = 0;
  if (const json::value* a = root.if_contains("outgoing")) {
    for (const auto& e : a->as_array()) {
      OutgoingActivity x;
      bool ok = e.is_object();
      if (ok) {
        const json::object& o = e.as_object();
        const json::value* to = o.if_contains("to");
        ok = time(o, x.Time) && text(o, "subject", x.Subject, false) &&
             text(o, "protection", x.Protection, true) && text(o, "reason", x.Reason, false) &&
             to != nullptr && to->is_array();
        if (ok)
          for (const auto& t : to->as_array()) {
            if (!t.is_string()) {
              ok = false;
              break;
            }
            if (x.To.size() < kMaxActivityTo) x.To.push_back(cut(std::string(t.as_string())));
          }
      }
      if (ok) outgoing_.push_back(std::move(x));
      else ++skipped;
    }
  }
  if (const json::value* a = root.if_contains("incoming")) {
    for (const auto& e : a->as_array()) {
      IncomingActivity x;
      bool ok = e.is_object();
      if (ok) {
        const json::object& o = e.as_object();
        ok = time(o, x.Time) && text(o, "from", x.From, false) &&
             text(o, "subject", x.Subject, false) && text(o, "outcome", x.Outcome, true) &&
             text(o, "why", x.Why, false);
      }
      if (ok) incoming_.push_back(std::move(x));
      else ++skipped;
    }
  }
  // Saving would drop what was skipped, so the file goes aside first.
  if (skipped > 0) file_.SetAside(std::to_string(skipped) + " entries are not activity records");
  trim(outgoing_);
  trim(incoming_);
}

void Activity::RecordOutgoing(OutgoingActivity e) {
  if (e.Time == 0) e.Time = NowUnixNano();
  if (e.To.size() > kMaxActivityTo) e.To.resize(kMaxActivityTo);
  for (auto& t : e.To) t = cut(std::move(t));
  e.Subject = cut(std::move(e.Subject));
  e.Reason = cut(std::move(e.Reason));
  {
    MutexLock l(mu_);
    // A held message is waiting: when the mail program tries it again, that try takes its place.
    std::erase_if(outgoing_, [&](const OutgoingActivity& o) {
      return o.Protection == kActivityHeld && o.To == e.To && o.Subject == e.Subject;
    });
    outgoing_.push_front(std::move(e));
    trim(outgoing_);
    ++changes_;
  }
  file_.Changed();
}

void Activity::RecordIncoming(IncomingActivity e) {
  if (e.Time == 0) e.Time = NowUnixNano();
  e.From = cut(std::move(e.From));
  e.Subject = cut(std::move(e.Subject));
  e.Outcome = cut(std::move(e.Outcome));
  e.Why = cut(std::move(e.Why));
  {
    MutexLock l(mu_);
    incoming_.push_front(std::move(e));
    trim(incoming_);
    ++changes_;
  }
  file_.Changed();
}

std::vector<OutgoingActivity> Activity::Outgoing() const {
  MutexLock l(mu_);
  return {outgoing_.begin(), outgoing_.end()};
}

std::vector<IncomingActivity> Activity::Incoming() const {
  MutexLock l(mu_);
  return {incoming_.begin(), incoming_.end()};
}

json::value Activity::ToJSON() const {
  MutexLock l(mu_);
  return toJSONLocked();
}

json::value Activity::toJSONLocked() const {
  json::array out, in;
  out.reserve(outgoing_.size());
  in.reserve(incoming_.size());
  for (const auto& e : outgoing_) out.push_back(e.ToJSON());
  for (const auto& e : incoming_) in.push_back(e.ToJSON());
  return json::object{{"outgoing", std::move(out)}, {"incoming", std::move(in)}};
}

std::pair<std::string, uint64_t> Activity::snapshot() const {
  MutexLock l(mu_);
  return {corvane::ToJSON(toJSONLocked()), changes_};
}

Activity& DefaultActivity() {
  // Never destroyed: request and mail threads may still use it while the process exits.
  static Activity* const store = new Activity(pathOrEmpty());
  return *store;
}

}  // namespace corvane::app
