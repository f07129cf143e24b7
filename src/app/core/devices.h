// Device linking as the interface sees it: the new device's progress, the account computer's list
// of open requests and the list of the account's devices, plus the local routes that serve them.
// The protocol itself runs in App (devices.cc): the device commits to its keys and a secret, an
// account computer answers with a nonce, the device reveals the secret, and both show the same
// six-digit code, which the user types on the account computer before it certifies the device.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"

namespace corvane::app {

class App;

inline constexpr char kDefaultDeviceName[] = "Computer";  // the device's own fallback
inline constexpr char kDefaultCertName[] = "Device";      // the certificate's fallback
// A device certificate's name holds at most this many bytes (and so at most as many characters).
inline constexpr size_t kMaxDeviceName = 60;
// The account computer forgets an answer it gave this long ago (15 minutes).
inline constexpr int64_t kLinkAnswerLifetime = 900LL * 1000000000LL;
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
struct linkState {
  std::string id;       // the node service's request identifier
  std::string account;  // the account address asked to join
  Bytes r;              // the committed secret
  std::optional<Bytes> nonce;  // the answering account computer's nonce, once revealed to
};

// The account computer's answer to one request (memory only).
struct linkAnswer {
  Bytes nonce;
  int tries = 0;    // wrong codes entered so far
  int64_t at = 0;   // when this computer last answered, nanoseconds since 1970
};

// "/api/link/status"; every member is left out when false or empty.
struct LinkStatus {
  bool Paired = false;
  bool Waiting = false;
  std::string Code;
  bool Ended = false;
  std::string Error;
  json::value ToJSON() const;
};

// One open request as the account computer shows it.
struct LinkRequest {
  std::string ID;
  std::string Name;
  bool Answered = false;
  bool Ready = false;
  bool Elsewhere = false;
  json::value ToJSON() const;
};

// One entry of the account's device list.
struct Device {
  std::string Name;
  std::string EdPub;  // 64 lower-case hex
  int64_t Since = 0;  // the certificate's time, nanoseconds since 1970
  bool Revoked = false;
  json::value ToJSON() const;
};

// Trimmed, then shortened a character at a time until it fits a certificate (at most 60 bytes,
// so never more than 60 characters); `fallback` when nothing is left.
std::string deviceName(std::string_view name, std::string_view fallback);

// The routes "/api/setup-device", "/api/link/...", "/api/devices" and "/api/devices/revoke".
Result<json::value> HandleSetupDevice(App& app, const json::object& req);
json::value HandleLinkStatus(App& app);
Result<json::value> HandleLinkRestart(App& app);
Result<json::value> HandleLinkRequests(App& app);
Result<json::value> HandleLinkAnswer(App& app, const json::object& req);
Result<json::value> HandleLinkRefuse(App& app, const json::object& req);
// Answers its failures itself: {"error", "retry"}.
Result<json::value> HandleLinkConfirm(App& app, const json::object& req);
Result<json::value> HandleDevices(App& app);
Result<json::value> HandleRevokeDevice(App& app, const json::object& req);

}  // namespace corvane::app
