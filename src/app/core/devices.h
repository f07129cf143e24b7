// Device linking: the new device's side and the account computer's, the account's list of
// devices, and the local routes that serve them. The device commits to its keys and a secret, an
// account computer answers with a nonce, the device reveals the secret, and both show the same
// six-digit code, which the user types on the account computer before it certifies the device.
//
// Locks: mu_ guards the link state below and is held only to read or change it: never across a
// call to the node, and never while calling Identity or Network (which take no lock of this
// part's either).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/phrase.h"
#include "app/core/vault.h"
#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "base/mutex.h"
#include "mail/envelope.h"
#include "protect/pairing.h"

namespace corvane::app {

class Identity;
class Network;

inline constexpr char kDefaultDeviceName[] = "Computer";  // the device's own fallback
inline constexpr char kDefaultCertName[] = "Device";      // the certificate's fallback
// A device certificate's name holds at most this many bytes (and so at most as many characters).
inline constexpr size_t kMaxDeviceName = 60;
// The account computer forgets an answer it gave this long ago.
inline constexpr std::chrono::minutes kLinkAnswerLifetime{15};
inline constexpr int kMaxLinkTries = 3;

inline constexpr char kAlreadySetUp[] =
    "Corvane is already set up on this computer: unlock it instead";
inline constexpr char kNoRandomDevice[] = "could not make the device's key: no randomness available";
inline constexpr char kNoRandomness[] = "no randomness available";
inline constexpr char kNeedsNoLinking[] =
    "this computer holds the recovery phrase; it needs no linking";
inline constexpr char kNoAccountYet[] =
    "there is no Corvane account for this address yet. Set it up on your first device, then link "
    "this one";
inline constexpr char kNetworkSilent[] = "the network did not answer";
inline constexpr char kStartAgainList[] = "start again: choose the device in the list";
inline constexpr char kRequestEnded[] = "this request has ended. Start again on the new device";
inline constexpr char kNoCodeYet[] =
    "the new device has not shown its code yet. Keep it open and try again";
inline constexpr char kChangedOnTheWay[] =
    "this request was changed on the way. Nothing was linked; start again on the new device";
inline constexpr char kWrongCode[] =
    "that is not the code the new device shows. Check it and try again";
inline constexpr char kCodesDidNotMatch[] =
    "the codes did not match. Nothing was linked; start again on the new device";
inline constexpr char kNotPairingCode[] = "that is not a device's pairing code";
inline constexpr char kNotDeviceKey[] = "that is not a device key";

// The new device's side of a link (memory only; kept across a lock, lost when the program ends).
struct LinkState {
  std::string id;       // the node service's request identifier
  std::string account;  // the account address asked to join
  Bytes r;              // the committed secret
  std::optional<Bytes> nonce;  // the answering account computer's nonce, once revealed to
};

// The account computer's answer to one request (memory only).
struct LinkAnswerState {
  Bytes nonce;
  int tries = 0;    // wrong codes entered so far
  int64_t at = 0;   // when this computer last answered, nanoseconds since 1970
};

// "/api/link/status"; every member is left out when false or empty.
struct LinkStatus {
  bool paired = false;
  bool waiting = false;
  std::string code;
  bool ended = false;
  std::string error;
  json::value ToJSON() const;
};

// One open request as the account computer shows it.
struct LinkRequest {
  std::string id;
  std::string name;
  bool answered = false;
  bool ready = false;
  bool elsewhere = false;
  json::value ToJSON() const;
};

// One entry of the account's device list.
struct Device {
  std::string name;
  std::string ed_pub;  // 64 lower-case hex
  int64_t since = 0;   // the certificate's time, nanoseconds since 1970
  bool revoked = false;
  json::value ToJSON() const;
};

// Trimmed, then shortened a character at a time until it fits a certificate (at most 60 bytes,
// so never more than 60 characters); `fallback` when nothing is left.
std::string DeviceName(std::string_view name, std::string_view fallback);

class DeviceLinks {
 public:
  // Both outlive this part.
  DeviceLinks(Identity& identity, const Network& network);
  DeviceLinks(const DeviceLinks&) = delete;
  DeviceLinks& operator=(const DeviceLinks&) = delete;

  // --- the new device ---
  // Makes this computer a device of the account of `email`: a fresh device key in a new vault.
  corvane::Status SetupDevice(std::string_view email, std::string_view passphrase,
                              std::string_view name);
  // The new device asks the account to take it in (replacing any earlier link).
  corvane::Status StartLink();
  LinkStatus LinkProgress();
  // This computer is a linked device that the account has certified and not withdrawn.
  bool DevicePaired() const;
  // The readers of the user's own copy: these keys, and on a linked device also the account.
  std::vector<mail::Reader> OwnReaders(const Keys& keys, std::string_view email) const;

  // --- the account computer ---
  Result<std::vector<LinkRequest>> LinkRequests();
  corvane::Status LinkAnswer(std::string_view id);
  corvane::Status LinkRefuse(std::string_view id);
  // The device's name on success; on failure `*retry` says whether the same request can still be
  // confirmed.
  // On a wrong code that may be typed again, *retry is set and *tries_left says how often.
  Result<std::string> LinkConfirm(std::string_view id, std::string_view code, bool* retry,
                                  int* tries_left = nullptr);
  corvane::Status CertifyDevice(std::string_view ed_hex, std::string_view enc_hex,
                                std::string_view name);
  corvane::Status RevokeDevice(std::string_view ed_hex);
  Result<std::vector<Device>> Devices() const;

 private:
  protect::PairSigned SignedPair(const Keys& keys, std::string_view id, ByteView nonce,
                                 const std::function<Bytes(int64_t)>& signable) const;
  Result<std::vector<protect::PairRequest>> PendingLinks(const Keys& keys) const;
  // The held answers, those older than 15 minutes removed first.
  std::map<std::string, LinkAnswerState>& AnswersLocked() REQUIRES(mu_);
  corvane::Status PostRecord(std::string_view path, const json::value& record) const;

  Identity& identity_;
  const Network& network_;

  Mutex mu_;
  std::optional<LinkState> link_ GUARDED_BY(mu_);  // the new device's link
  std::map<std::string, LinkAnswerState> link_answers_ GUARDED_BY(mu_);  // by request id
};

// The routes "/api/setup-device", "/api/link/...", "/api/devices" and "/api/devices/revoke".
Result<json::value> HandleSetupDevice(DeviceLinks& links, const json::object& req);
json::value HandleLinkStatus(DeviceLinks& links);
Result<json::value> HandleLinkRestart(DeviceLinks& links);
Result<json::value> HandleLinkRequests(DeviceLinks& links);
Result<json::value> HandleLinkAnswer(DeviceLinks& links, const json::object& req);
Result<json::value> HandleLinkRefuse(DeviceLinks& links, const json::object& req);
// Answers its failures itself: {"error", "retry"}.
Result<json::value> HandleLinkConfirm(DeviceLinks& links, const json::object& req);
Result<json::value> HandleDevices(DeviceLinks& links);
Result<json::value> HandleRevokeDevice(DeviceLinks& links, const json::object& req);

}  // namespace corvane::app
