/*
 * Sends the signed binding of the account and its mailbox verification requests to the node, and
 * publishes again when a look-up shows that the network lacks the current keys. PublishBinding
 * does the signing, and both RepairPublication and Republish go through it. A post counts as done
 * only when the transport succeeded and the answer's "error" text is empty. Where a post may have
 * changed the binding, the watcher's kept look-up is dropped before the result is examined.
 */
#include "app/core/publisher.h"

#include "app/core/identity.h"
#include "app/core/identity_watch.h"
#include "app/core/network.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "protect/identity.h"

namespace corvane::app {
namespace {

// The network's refusal inside an answer object.
Result<std::string> AnswerError(const json::value& answer) {
  // Tested before any field is read; RequestVerification relies on it too when it takes another
  // field from the same answer.
  if (!answer.is_object()) return Error("the network's answer is not a JSON object");
  // An empty text means the node accepted. A failed Result means the answer could not be read, so
  // callers test the two separately.
  return GetString(answer.as_object(), "error");
}

}  // namespace

Publisher::Publisher(const Identity& identity, const Network& network, IdentityWatch& watch)
    : identity_(identity), network_(network), watch_(watch) {}

corvane::Status Publisher::PublishBinding() const {
  auto cur = identity_.current();
  if (!cur) return cur.error();
  if (auto st = identity_.DeviceRule(); !st) return st;
  const std::string display = identity_.Display();
  const Keys& k = *cur->keys;
  // Read once, because the signed time and the one sent in the body must be the same number.
  const int64_t ts = network_.Now();
  Bytes signable =
      protect::BindingSignable(cur->email, k.address, display, k.ed_pub, k.enc_pub, ts);
  Bytes signature = k.signing.Sign(signable);
  // Carries the same values that were signed above, so a field changed in one place has to change
  // in the other. The time goes as a decimal string, since many JSON readers lose digits in
  // integers above 2^53.
  json::object body{{"email", cur->email},
                    {"address", k.address},
                    {"display", display},
                    {"ed_pub", Base64Encode(k.ed_pub)},
                    {"enc_pub", Base64Encode(k.enc_pub)},
                    {"ts_nano", std::to_string(ts)},
                    {"signature", Base64Encode(signature)}};
  json::value answer;
  auto posted = network_.node().post("/api/protect/publish", body, &answer);
  watch_.DropOwnLookup();  // taken or not, the node may hold another binding now
  if (!posted) return posted;
  auto err = AnswerError(answer);
  if (!err) return err.error();
  if (!err->empty()) return Error(*err);
  return Ok();
}

Result<int64_t> Publisher::RequestVerification() const {
  auto cur = identity_.current();
  if (!cur) return cur.error();
  if (auto st = identity_.DeviceRule(); !st) return st.error();
  json::value answer;
  // Both verification steps use the same path: a body with the address asks for a code, one with a
  // code confirms it.
  json::object body{{"email", cur->email}, {"address", cur->keys->address}};
  if (auto st = network_.node().post("/api/protect/verify", body, &answer); !st) return st.error();
  auto err = AnswerError(answer);
  if (!err) return err.error();
  if (!err->empty()) return Error(*err);
  auto minutes = GetInt(answer.as_object(), "expires_in_minutes");
  if (!minutes) return minutes.error();
  return *minutes;
}

corvane::Status Publisher::ConfirmVerification(std::string_view code) const {
  auto cur = identity_.current();
  if (!cur) return cur.error();
  if (auto st = identity_.DeviceRule(); !st) return st;
  json::value answer;
  json::object body{{"email", cur->email}, {"code", code}};
  auto posted = network_.node().post("/api/protect/verify", body, &answer);
  // Done even when the post failed, as the node may have acted on the request and only its answer
  // was lost.
  watch_.DropOwnLookup();
  if (!posted) return posted;
  auto err = AnswerError(answer);
  if (!err) return err.error();
  if (!err->empty()) return Error(*err);
  watch_.NudgeMonitor();
  return Ok();
}

corvane::Status Publisher::RepairPublication() const {
  auto cur = identity_.current();
  if (!cur) return cur.error();
  // Not an error here, unlike in the other calls: a device has no publication to repair.
  if (identity_.IsDevice()) return Ok();
  auto remote = network_.identity(cur->email, true);
  if (!remote) {
    LogWarning("could not look up the published binding; it is checked again at the next unlock",
               {{"reason", remote.error().text()}});
    return remote.error();
  }
  if (remote->found) {
    if (EqualFold(remote->address, cur->keys->address)) return Ok();
    // Stays false when there are no past keys, so a vault without earlier keys does not publish
    // over a different one.
    bool ours = false;
    for (const auto& k : identity_.PastKeys())
      ours = ours || EqualFold(remote->address, k->address);
    if (!ours) {
      LogInfo("the network holds a key this computer does not know; it is left as it is",
              {{"address", remote->address}});
      return Ok();
    }
  }
  LogInfo("publishing the binding again", {{"address", cur->keys->address}});
  auto published = PublishBinding();
  if (published) watch_.NudgeMonitor();  // the alert about the unpublished key can end now
  return published;
}

Result<int64_t> Publisher::Republish(std::string* verify_error) const {
  if (auto st = PublishBinding(); !st) return st.error();
  auto minutes = RequestVerification();
  // The binding is published by this point, so the monitor is told whether or not a code could be
  // asked for.
  watch_.NudgeMonitor();
  if (!minutes) {
    // An error result is kept for a failed publication; here the caller gets 0 and, if it passed a
    // string, the reason.
    if (verify_error) *verify_error = minutes.error().text();
    return int64_t{0};
  }
  return *minutes;
}

}  // namespace corvane::app
