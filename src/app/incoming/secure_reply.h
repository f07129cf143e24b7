// Replies written in the secure viewer arrive as a reply notice mailed by the gateway. This
// proves the notice is the one the recording gateway sent for a reply to a message this user
// sent, and opens it; or says in a short reason why it could not, and leaves the verdict to the
// ordinary check.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/phrase.h"
#include "protect/secure_message.h"
#include "protect/secure_reply.h"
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

// What the notice mail's check and the list of a link's replies (secure_replies.h) share.

void AddSignal(protect::Verdict& v, std::string_view name, std::string_view status,
               std::string sentence);
// Whether `message` was sealed for the gateway that relayed `reply`.
bool SealedForGateway(const protect::SecureMessage& message, const protect::SecureReply& reply);

// A reply opened with the sender's keys: what it says and the author the gateway recorded.
struct OpenedReplyText {
  protect::ReplyContent content;
  std::string author;
};
// None when either part does not open with `keys`.
std::optional<OpenedReplyText> OpenReplyText(const protect::SecureReply& reply, const Keys& keys);
// When the opened text names another author or conversation than `reply` records, marks `v` as
// tampered and says true. `came` says how the reply came ("reached you as a reply from").
bool MarkIfPassedOff(protect::Verdict& v, const OpenedReplyText& opened,
                     const protect::SecureReply& reply, std::string_view came);
// The "content", "thread" and "identity" signals of a reply that opened and names what the
// gateway recorded; `content` and `thread` are their sentences.
void AddConfirmedSignals(protect::Verdict& v, const std::string& author, std::string content,
                         std::string thread);
// The "files" warning of a reply whose files do not open.
void AddFilesNotOpened(protect::Verdict& v);
// The files' names, each in curly quotes, joined by ", ".
std::string QuotedFileNames(const std::vector<protect::SecureAttachment>& files);

// `from` is the mail's sender, already trimmed and lower-cased; `body` the mail's text.
SecureReplyCheck CheckSecureReply(const App& app, std::string_view id, std::string_view from,
                                  std::string_view body);

}  // namespace corvane::app
