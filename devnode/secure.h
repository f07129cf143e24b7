// Secure links on the development node: the gateway's viewer key, the secure-message and reply
// endpoints of the node service, and the loopback-only endpoints that act as the secure viewer
// (open a message with its link key, write a reply as a recipient) for tests and the browser
// viewer.
//
//   GET  /api/protect/secure/gateways          {"gateways": [ViewerKey]}
//   POST /api/protect/secure/publish           SecureMessage -> {"ok", "error"}
//   GET  /api/protect/secure/message?id=       {"found", "message"}; withdrawn or expired: not found
//   POST /api/protect/secure/revoke            SecureRevocation -> {"ok", "withdrawn", "error"}
//   GET  /api/protect/secure/replies?thread=   {"replies": [SecureReply]}
//   GET  /api/protect/secure/reply?id=         {"found", "reply"}
//   POST /dev/secure/open                      {"id", "link_key", "passphrase"} -> the opened message
//   POST /dev/secure/reply                     {"thread", "from", "text", "files", "link_key"}
//                                              -> {"id", "reply", "notice", "mail_from", "mail_to"}
// Replies are anchored in the epochs as kind "secure-reply" (Epochs::Close).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "devnode/http_server.h"
#include "devnode/options.h"
#include "devnode/store.h"
#include "protect/secure_message.h"

namespace corvane::devnode {

// Store kinds; replies are grouped under their thread.
inline constexpr char kSecureMessageKind[] = "secure_message";
inline constexpr char kSecureWithdrawnKind[] = "secure_withdrawn";
inline constexpr char kSecureReplyKind[] = "secure_reply";
inline constexpr char kSecureReplyAnchorKind[] = "secure-reply";
// Beside each message whose gate opens here: its link check (hex), so that a link's
// authenticator is compared before the message is read.
inline constexpr char kSecureLinkCheckKind[] = "secure_link_check";

// The largest stored secure message (its estimated Size).
inline constexpr size_t kMaxSecureStored = 16u << 20;

class SecureLinks {
 public:
  // The published e-mail binding's account address, or none.
  using AddressOf = std::function<std::optional<std::string>(const std::string& email)>;

  // The viewer key's X25519 scalar is kept in data_dir/viewer.seed (none kept when empty).
  static Result<std::unique_ptr<SecureLinks>> New(const Options& options,
                                                  const std::string& data_dir,
                                                  const crypto::Ed25519Key& gateway, Store& store,
                                                  AddressOf address_of);

  // Answers /api/protect/secure/... and /dev/secure/... (the caller checks the loopback peer).
  Response Handle(const Request& r);

  const protect::ViewerKey& viewer_key() const { return viewer_key_; }

  // What the viewer shows after a recipient opened a message with the link key.
  struct Opened {
    protect::SecureMessage message;
    protect::GateSecret secret;
    protect::SecurePayload payload;
  };
  // `link_key` raw; `passphrase` as typed. Fails as the viewer would tell its user.
  Result<Opened> Open(const std::string& id, ByteView link_key,
                      const std::string& passphrase) const;

  struct WrittenReply {
    std::string id;
    json::value reply;
    std::string notice;     // the mail body
    std::string mail_from;  // "secure@" the gateway's domain
    std::string mail_to;    // the message's from_email
    bool mailed = false;    // the notice went out through --smtp
    std::string mail_error; // why it did not, with --smtp
  };
  // Writes, stores and (with --smtp) mails a reply from `author`, who must be a recipient. A
  // notice that cannot be mailed leaves the reply stored (see `mailed`).
  Result<WrittenReply> Reply(const std::string& thread, const std::string& author,
                             const std::string& text,
                             const std::vector<protect::SecureAttachment>& files);

  // Stores `m`, with its link check when its gate opens here. `m` is checked by the caller.
  Status Keep(const protect::SecureMessage& m);
  // The link check stored for message `id`; none when there is none.
  Result<std::optional<std::string>> StoredLinkCheck(const std::string& id) const;

  // The gate secret of `m` sealed for this gateway's viewer key.
  Result<protect::GateSecret> GateSecret(const protect::SecureMessage& m) const;

 private:
  SecureLinks(const Options& options, const crypto::Ed25519Key& gateway, Bytes viewer_scalar,
              Store& store, AddressOf address_of);

  Result<std::optional<protect::SecureMessage>> LiveMessage(const std::string& id) const;
  // Stores the link checks of messages kept before link checks were.
  Status AddMissingLinkChecks();

  Response publish(const json::value& body);
  Response message(const Request& r);
  Response revoke(const json::value& body);
  Response replies(const Request& r);
  Response reply(const Request& r);
  Response DevOpen(const json::value& body);
  Response DevReply(const json::value& body);

  const Options options_;
  const crypto::Ed25519Key& gateway_;
  const Bytes viewer_scalar_;
  protect::ViewerKey viewer_key_;  // set once in New
  Store& store_;
  const AddressOf address_of_;
};

}  // namespace corvane::devnode
