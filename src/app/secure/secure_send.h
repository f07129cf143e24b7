// Sending secure links: build a SecureMessage for the gateways the validators authorised,
// publish it, keep it in secure-sent.json and give back the notice with its link; list what was
// sent with its replies, and withdraw a message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/time.h"
#include "protect/secure_message.h"

namespace corvane::app {

class App;

inline constexpr char kSecureSentFile[] = "secure-sent.json";
inline constexpr size_t kSecureSentKept = 500;
inline constexpr size_t kSecureMaxAttachmentBytes = 10000000;

inline constexpr char kSecureFilesTooLarge[] =
    "the attachments are too large for a secure link (at most 10 MB together)";
inline constexpr char kSecureUnproven[] =
    "confirm your mailbox first: a secure link shows its recipient who sent it, so your address "
    "has to be proven";
inline constexpr char kSecureNoGateway[] =
    "no gateway can open secure messages right now; try again later";

struct SecureSendRequest {
  std::vector<std::string> to, cc, bcc;
  std::string subject;
  std::string body;
  std::vector<protect::SecureAttachment> attachments;
  std::string passphrase;
  int64_t days = 0;  // 0 means 30

  // Members matched without regard to case.
  static Result<SecureSendRequest> FromJSON(const json::object& o);
};

// One entry of secure-sent.json.
struct SecureSent {
  std::string id;
  std::vector<std::string> to;  // visible, then blind-copied
  TimePoint created;
  TimePoint expires;
  std::string subject;  // left out when empty
  bool withdrawn = false;

  json::value ToJSON() const;
  static Result<SecureSent> FromJSON(const json::value& v);
};

struct SecureSentStatus {
  SecureSent sent;
  std::string state;  // "waiting", "withdrawn" or "expired"
  int64_t replies = 0;
  json::value ToJSON() const;
};

struct SecureSendResult {
  std::string notice;
  SecureSent sent;
};

// The list in `path`, oldest first; a missing or unreadable file is the empty list.
std::vector<SecureSent> LoadSecureSent(const std::string& path);
// Keeps the 500 newest entries; written atomically with mode 0600.
Status SaveSecureSent(const std::string& path, std::vector<SecureSent> list);

// Trusted gateways' viewer keys in the node's order, repeats dropped.
Result<std::vector<protect::ViewerKey>> ViewerKeys(const App& app);

Result<SecureSendResult> SendSecure(const App& app, const SecureSendRequest& req);

// Where secure links point: the viewer of the network the agent was started with. A viewer
// address built under the default network address follows `api` (the -api value); one
// configured elsewhere stays as it is. `default_api` and `viewer` are the built-in ones.
std::string ViewerBaseFor(std::string_view api, std::string_view default_api,
                          std::string_view viewer);
std::string ViewerBaseFor(std::string_view api);
Status RevokeSecure(const App& app, std::string_view id);
// Newest first; reply counts are asked only for waiting entries.
std::vector<SecureSentStatus> SecureSentList(const App& app);

// The routes' handlers.
Result<json::value> HandleSecureSend(const App& app, const json::object& req);
Result<json::value> HandleSecureList(const App& app);
Result<json::value> HandleSecureRevoke(const App& app, const json::object& req);

}  // namespace corvane::app
