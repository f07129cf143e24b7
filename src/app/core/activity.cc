/*
 * Holds two bounded lists, outgoing and incoming, filled from the saved file at construction and
 * by the two Record calls after that. A Record call trims its entry first, then puts it in front
 * under mu_, raises changes_ and notifies file_ once the lock is released. file_ gets the data
 * through snapshot(), which pairs the JSON text with changes_ under one hold of the lock. load()
 * reads the same JSON form back.
 */
#include "app/core/activity.h"

#include "base/mutex.h"
#include "base/time.h"

namespace corvane::app {
namespace {

constexpr char kFileName[] = "activity.json";

// At most `max` bytes, never ending inside a UTF-8 sequence.
std::string Cut(std::string s, size_t max = kMaxActivityText) {
  if (s.size() <= max) return s;
  // s[max] exists here because s is longer than max. If it is a continuation byte, n steps back to
  // that character's first byte, which is dropped too: with a two-byte character at 299 and 300,
  // the result has 299 bytes.
  size_t n = max;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
  return s;
}

std::string TimeText(int64_t ns) { return FormatRFC3339(TimePoint::FromUnixNano(ns)); }

// An absent optional key succeeds and leaves `out` as it was; a value of the wrong type fails even
// when the key is optional.
bool Text(const json::object& o, const char* key, std::string& out, bool required) {
  const json::value* v = o.if_contains(key);
  if (v == nullptr) return !required;
  if (!v->is_string()) return false;
  out = Cut(std::string(v->as_string()));
  return true;
}

bool Time(const json::object& o, int64_t& out) {
  std::string s;
  if (!Text(o, "time", s, true)) return false;
  auto t = ParseRFC3339(s);
  if (!t) return false;
  out = t->UnixNano();
  return true;
}

// A missing list is accepted, but one that is not an array refuses the whole document. load()
// relies on this when it calls as_object() and as_array() without checking.
bool ShapeOK(const json::value& v) {
  if (!v.is_object()) return false;
  for (const char* k : {"outgoing", "incoming"}) {
    const json::value* a = v.as_object().if_contains(k);
    if (a != nullptr && !a->is_array()) return false;
  }
  return true;
}

template <typename Entry>
void Trim(std::deque<Entry>& d) {
  while (d.size() > kMaxActivity) d.pop_back();
}

}  // namespace

json::value OutgoingActivity::ToJSON() const {
  json::array to_list;
  for (const auto& t : to) to_list.emplace_back(t);
  json::object o{{"time", TimeText(time)},
                 {"to", std::move(to_list)},
                 {"subject", subject},
                 {"protection", protection}};
  // load() reads a missing reason back as an empty one, so leaving it out loses nothing.
  if (!reason.empty()) o["reason"] = reason;
  return o;
}

json::value IncomingActivity::ToJSON() const {
  json::object o{
      {"time", TimeText(time)}, {"from", from}, {"subject", subject}, {"outcome", outcome}};
  if (!why.empty()) o["why"] = why;
  return o;
}

Activity::Activity() : KeptStore("", "recent activity", kActivityFileLimit) {}

Activity::Activity(std::string path)
    : KeptStore(std::move(path), "recent activity", kActivityFileLimit) {
  load();
  file_.SetSource([this] { return snapshot(); });
}

// The source lambda reads the deques through `this`, and they are destroyed before the base class,
// so file_ is closed while they still exist.
Activity::~Activity() { file_.Close(); }

void Activity::load() {
  auto doc = file_.Load(ShapeOK);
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
        ok = Time(o, x.time) && Text(o, "subject", x.subject, false) &&
             Text(o, "protection", x.protection, true) && Text(o, "reason", x.reason, false) &&
             to != nullptr && to->is_array();
        if (ok)
          for (const auto& t : to->as_array()) {
            if (!t.is_string()) {
              ok = false;
              break;
            }
            // Recipients past the twentieth are dropped but still checked, so a number in place 25
            // rejects the whole entry.
            if (x.to.size() < kMaxActivityTo) x.to.push_back(Cut(std::string(t.as_string())));
          }
      }
      // The file is newest first too, so appending keeps the order and Trim drops the oldest
      // entries.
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
        ok = Time(o, x.time) && Text(o, "from", x.from, false) &&
             Text(o, "subject", x.subject, false) && Text(o, "outcome", x.outcome, true) &&
             Text(o, "why", x.why, false);
      }
      if (ok) incoming_.push_back(std::move(x));
      else ++skipped;
    }
  }
  // Saving would drop what was skipped, so the file goes aside first.
  if (skipped > 0) file_.SetAside(std::to_string(skipped) + " entries are not activity records");
  Trim(outgoing_);
  Trim(incoming_);
}

void Activity::RecordOutgoing(OutgoingActivity e) {
  if (e.time == 0) e.time = NowUnixNano();
  if (e.to.size() > kMaxActivityTo) e.to.resize(kMaxActivityTo);
  for (auto& t : e.to) t = Cut(std::move(t));
  e.subject = Cut(std::move(e.subject));
  e.reason = Cut(std::move(e.reason));
  {
    MutexLock l(mu_);
    // A held message is waiting: when the mail program tries it again, that try takes its place.
    std::erase_if(outgoing_, [&](const OutgoingActivity& o) {
      // Both sides are already cut here, so a retry with a 600-byte subject still matches the
      // stored 300 bytes. The recipients must be in the same order as well.
      return o.protection == kActivityHeld && o.to == e.to && o.subject == e.subject;
    });
    outgoing_.push_front(std::move(e));
    Trim(outgoing_);
    ++changes_;
  }
  // Called after mu_ is released, because the source, snapshot(), takes mu_ itself.
  file_.Changed();
}

void Activity::RecordIncoming(IncomingActivity e) {
  if (e.time == 0) e.time = NowUnixNano();
  e.from = Cut(std::move(e.from));
  e.subject = Cut(std::move(e.subject));
  e.outcome = Cut(std::move(e.outcome));
  e.why = Cut(std::move(e.why));
  {
    MutexLock l(mu_);
    incoming_.push_front(std::move(e));
    Trim(incoming_);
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
  return ToJSONLocked();
}

// Lets snapshot() build the JSON and read changes_ under a single lock; calling ToJSON() there
// would lock mu_ twice.
json::value Activity::ToJSONLocked() const {
  json::array out, in;
  out.reserve(outgoing_.size());
  in.reserve(incoming_.size());
  for (const auto& e : outgoing_) out.push_back(e.ToJSON());
  for (const auto& e : incoming_) in.push_back(e.ToJSON());
  return json::object{{"outgoing", std::move(out)}, {"incoming", std::move(in)}};
}

std::pair<std::string, uint64_t> Activity::snapshot() const {
  MutexLock l(mu_);
  // The namespace is spelled out because the member ToJSON() hides the free function that turns a
  // value into text.
  return {corvane::ToJSON(ToJSONLocked()), changes_};
}

Activity& DefaultActivity() {
  // Never destroyed: request and mail threads may still use it while the process exits.
  static Activity* const kStore =
      new Activity(KeptPathOrEmpty(kFileName, "recent activity is kept in memory only"));
  return *kStore;
}

}  // namespace corvane::app
