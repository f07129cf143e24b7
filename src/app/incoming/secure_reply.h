// Replies written in the secure viewer arrive as a reply notice mailed by the gateway. This
// proves the notice is the one the recording gateway sent for a reply to a message this user
// sent, and opens it; or says in a short reason why it could not, and leaves the verdict to the
// ordinary check.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "protect/verdict.h"

namespace corvane::app {

class App;

inline constexpr std::string_view kSecureReplyAnchorKind = "secure-reply";

struct SecureReplyCheck {
  std::optional<protect::Verdict> verdict;  // set exactly when reason is empty
  std::string text;                         // the reply's text, when it was opened
  std::string reason;  // completes "It claims to be a reply written in the Corvane secure viewer, but "
};

// The "anchored" signal of reply `id` when the node holds an anchor of it that the validators
// settled; none otherwise.
std::optional<protect::Signal> SecureReplyAnchoredSignal(const App& app, std::string_view id);

// `from` is the mail's sender, already trimmed and lower-cased; `body` the mail's text.
SecureReplyCheck CheckSecureReply(const App& app, std::string_view id, std::string_view from,
                                  std::string_view body);

}  // namespace corvane::app
