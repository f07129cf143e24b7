/*
 * Gathers the stored records that have no anchor yet, builds one epoch over them and stores its
 * anchors with the new head of the chain. The head is three meta entries, the last height, master
 * hash and end time: a first transaction reads them with the records, a second replaces them, and
 * nothing is written in between. The HTTP answer and the timer thread both go through Close, which
 * runs one at a time so that no two epochs build on the same head.
 */
#include "devnode/epochs.h"

#include <charconv>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "anchor/verify.h"
#include "anchor/wire.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/mutex.h"
#include "base/time.h"
#include "devnode/anchoring.h"
#include "devnode/answers.h"
#include "devnode/attestations.h"
#include "devnode/secure.h"

namespace corvane::devnode {
namespace {

constexpr size_t kEpochBatch = 100000;

// Stored kinds that epochs anchor, with the kind their anchors carry.
constexpr std::pair<const char*, const char*> kAnchoredKinds[] = {
    {kAttestationKind, kAttestationAnchorKind}, {kSecureReplyKind, kSecureReplyAnchorKind}};

// from_chars stops at the first character that is no digit and still reports success, so the end
// is compared too: "12x" is refused, as are empty and overflowing text.
template <typename T>
bool ParseNumber(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

Result<size_t> Epochs::Close() {
  MutexLock close_lock(close_mu_);
  std::vector<StoredRecord> pending;
  std::vector<std::pair<const char*, const char*>> pending_kinds;  // beside each pending record
  // What an empty chain starts from: the first epoch gets height 1 and 64 zero bytes as its
  // previous hash.
  uint64_t height = 0;
  Bytes previous(64, 0);
  int64_t start_ns = 0;
  Status st = store_.Run([&](Txn& tx) -> Status {
    for (const auto& [stored, anchored] : kAnchoredKinds) {
      auto rows = tx.Unanchored(stored, kEpochBatch - pending.size());
      if (!rows.ok()) return rows.error();
      for (auto& row : *rows) {
        pending.push_back(std::move(row));
        pending_kinds.push_back({stored, anchored});
      }
    }
    auto h = tx.GetMeta("epoch_height");
    auto m = tx.GetMeta("epoch_master");
    auto e = tx.GetMeta("epoch_end_ns");
    if (!h.ok()) return h.error();
    if (!m.ok()) return m.error();
    if (!e.ok()) return e.error();
    if (*h && !ParseNumber(**h, height)) return Error("the epoch height is damaged");
    if (*m) {
      auto b = HexDecode(**m);
      if (!b.ok() || b->size() != 64) return Error("the last master hash is damaged");
      previous = std::move(*b);
    }
    if (*e && !ParseNumber(**e, start_ns)) return Error("the last epoch's end is damaged");
    return Ok();
  });
  if (!st.ok()) return st.error();
  // Nothing pending makes no epoch; the stored end stays, so the next epoch's period also covers
  // the idle time.
  if (pending.empty()) return size_t{0};

  EpochInput in;
  in.height = height + 1;
  in.previous_hash = previous;
  int64_t now = NowUnixNano();
  if (start_ns == 0) start_ns = pending.front().created_ns - kNanosPerSecond;
  // A clock that runs back must not give an empty or reversed period: with a last end of 500 and a
  // clock at 480, the epoch ends at 501.
  if (now <= start_ns) now = start_ns + 1;
  in.period_start = TimePoint::FromUnixNano(start_ns);
  in.period_end = TimePoint::FromUnixNano(now);
  for (size_t i = 0; i < pending.size(); ++i)
    in.records.push_back({pending_kinds[i].second, pending[i].id, pending[i].created_ns});
  EpochSigners signers;
  signers.checkpoint = &checkpoint_;
  signers.master = &keys_.validators[0];
  for (const auto& v : keys_.validators) signers.validators.push_back(&v);
  auto out = BuildEpoch(in, signers);
  if (!out.ok()) return out.error();
  // What agents will check, checked first: an epoch whose anchors would not verify is not kept.
  std::vector<std::string> ids;
  for (const auto& v : keys_.validators) ids.push_back(KeyID(v));
  // Anchors and pending records match by position. Only the first and the last are checked; a
  // single record is checked twice.
  for (size_t i : {size_t{0}, pending.size() - 1}) {
    auto a = anchor::AnchorFromJSON(out->anchors[i]);
    if (!a.ok()) return Error("the epoch's anchors do not decode: " + a.error().text());
    auto m = anchor::VerifyAnchor(&*a, pending_kinds[i].second, pending[i].id, ids);
    if (!m.ok()) return Error("the epoch's anchors do not verify: " + m.error().text());
  }

  // Anchors, epoch marks and the new head go in one transaction: a head left behind would let the
  // next close use this height again.
  st = store_.Run([&](Txn& tx) -> Status {
    for (size_t i = 0; i < pending.size(); ++i) {
      const auto& [stored, anchored] = pending_kinds[i];
      if (auto s =
              tx.Put(AnchorStoreKind(anchored), "", pending[i].id, ToJSON(out->anchors[i]), now);
          !s.ok())
        return s;
      if (auto s = tx.SetEpoch(stored, pending[i].id, in.height); !s.ok()) return s;
    }
    if (auto s = tx.PutMeta("epoch_height", std::to_string(in.height)); !s.ok()) return s;
    if (auto s = tx.PutMeta("epoch_master", HexEncode(out->master_hash)); !s.ok()) return s;
    return tx.PutMeta("epoch_end_ns", std::to_string(now));
  });
  if (!st.ok()) return st.error();
  LogDebug("devnode: epoch closed",
           {{"epoch", std::to_string(in.height)}, {"records", std::to_string(pending.size())}});
  return pending.size();
}

Response Epochs::DevClose() {
  auto n = Close();
  if (!n.ok()) return ErrorResponse(500, n.error().text());
  json::object o;
  o["anchored"] = *n;
  return JSONAnswer(o);
}

void Epochs::Start(std::chrono::milliseconds period) {
  thread_ = std::thread([this, period] {
    MutexLock lock(run_mu_);
    while (!run_cv_.wait_for(lock.native(), period,
                             [this]() REQUIRES(run_mu_) { return stopping_; })) {
      // Unlocked while closing, so that Stop can set the flag meanwhile; the next wait tests it
      // before sleeping.
      lock.Unlock();
      auto n = Close();
      if (!n.ok()) LogWarning("devnode: closing an epoch failed", {{"reason", n.error().text()}});
      lock.Lock();
    }
  });
}

// Waits for a close under way to end. A repeated call, or one without Start, finds no thread to
// join.
void Epochs::Stop() {
  {
    MutexLock lock(run_mu_);
    stopping_ = true;
  }
  run_cv_.notify_all();
  if (thread_.joinable()) thread_.join();
}

}  // namespace corvane::devnode
