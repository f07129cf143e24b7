// The check pipeline's stores (who is familiar, who usually signs, what mail went through, what
// was already checked) and its anchor-check hook. The process's shared stores serve unless a
// test or the start-up put others in; all of them are set before requests are served and fixed
// from then on, so this part has no lock. Each store keeps its own.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "app/core/activity.h"
#include "app/core/familiar.h"
#include "app/core/seen.h"
#include "app/core/signers.h"
#include "base/error.h"
#include "base/time.h"

namespace corvane::anchor {
struct Anchor;
}  // namespace corvane::anchor

namespace corvane::app {

// A settled anchor of a record: the time by which the network fixed it, and how many validators
// of the built-in set signed the epoch.
struct AttestationAnchor {
  TimePoint by;
  int signers = 0;
};
// Checks an anchor of the record `id`.
using AnchorCheck =
    std::function<Result<AttestationAnchor>(const anchor::Anchor& anchor, std::string_view id)>;

class CheckStores {
 public:
  // The familiar-correspondent store.
  Familiar* familiar() const { return familiar_ ? familiar_.get() : &DefaultFamiliar(); }
  void SetFamiliar(std::shared_ptr<Familiar> store) { familiar_ = std::move(store); }
  // Who usually signs.
  Signers* signers() const { return signers_ ? signers_.get() : &DefaultSigners(); }
  void SetSigners(std::shared_ptr<Signers> store) { signers_ = std::move(store); }
  // What recent mail went through and how.
  Activity* activity() const { return activity_ ? activity_.get() : &DefaultActivity(); }
  void SetActivity(std::shared_ptr<Activity> store) { activity_ = std::move(store); }
  // Messages already checked.
  SeenMessages* seen() const { return seen_ ? seen_.get() : &DefaultSeen(); }
  void SetSeen(std::shared_ptr<SeenMessages> store) { seen_ = std::move(store); }
  // The anchor-check hook; empty means the check pipeline's own check.
  const AnchorCheck& anchor_check() const { return anchor_check_; }
  void SetAnchorCheck(AnchorCheck check) { anchor_check_ = std::move(check); }

 private:
  std::shared_ptr<Familiar> familiar_;
  std::shared_ptr<Signers> signers_;
  std::shared_ptr<Activity> activity_;
  std::shared_ptr<SeenMessages> seen_;
  AnchorCheck anchor_check_;
};

}  // namespace corvane::app
