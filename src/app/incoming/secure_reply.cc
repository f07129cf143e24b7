#include "app/incoming/secure_reply.h"

#include "anchor/validators.h"
#include "anchor/verify.h"
#include "anchor/wire.h"
#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/incoming/check.h"
#include "base/text.h"
#include "mail/sealed_block.h"
#include "protect/email.h"
#include "protect/extract.h"
#include "protect/secure_message.h"
#include "protect/secure_open.h"
#include "protect/secure_reply.h"

namespace corvane::app {
namespace {

constexpr std::string_view kReplyPath = "/api/protect/secure/reply?id=";
constexpr std::string_view kMessagePath = "/api/protect/secure/message?id=";
constexpr std::string_view kAnchorPath = "/api/protect/anchor?kind=secure-reply&id=";

constexpr char kUnreachable[] = "the network could not be reached to check it.";

SecureReplyCheck GiveUp(std::string reason) { return {std::nullopt, "", std::move(reason)}; }

// The record under `member` of a found answer, or none.
const json::value* FoundRecord(const json::value& answer, std::string_view member) {
  if (!answer.is_object()) return nullptr;
  const json::object& o = answer.as_object();
  const json::value* found = o.if_contains("found");
  if (found == nullptr || !found->is_bool() || !found->as_bool()) return nullptr;
  const json::value* r = o.if_contains(member);
  return r == nullptr || r->is_null() ? nullptr : r;
}

}  // namespace

std::optional<protect::Signal> SecureReplyAnchoredSignal(const App& app, std::string_view id) {
  json::value answer;
  if (!app.network().node().fetch(std::string(kAnchorPath) + URLEscape(id), false, &answer))
    return {};
  const json::value* record = FoundRecord(answer, "anchor");
  if (record == nullptr) return {};
  auto a = anchor::AnchorFromJSON(*record);
  if (!a) return {};
  const std::vector<std::string>& validators = anchor::BuiltinValidators();
  auto settled = anchor::VerifyAnchor(&*a, kSecureReplyAnchorKind, id, validators);
  if (!settled) return {};
  const anchor::CommitCount votes = anchor::VerifyCommit(
      a->anchor ? &*a->anchor : nullptr, validators, anchor::VotesNeeded(validators.size()));
  return protect::Signal{
      "anchored", std::string(protect::kStatusPass),
      "Written no later than " + FormatAnchorTime(anchor::SettledBy(*settled)) +
          " \xE2\x80\x94 fixed by the Kelvora network and confirmed by " +
          std::to_string(votes.count) + " of " + std::to_string(validators.size()) +
          " validators."};
}

void AddSignal(protect::Verdict& v, std::string_view name, std::string_view status,
               std::string sentence) {
  v.signals.push_back(protect::Signal{std::string(name), std::string(status), std::move(sentence)});
}

bool SealedForGateway(const protect::SecureMessage& message, const protect::SecureReply& reply) {
  for (const auto& g : message.gates) {
    if (g.gateway_pub == reply.gateway_pub) return true;
  }
  return false;
}

std::optional<OpenedReplyText> OpenReplyText(const protect::SecureReply& reply, const Keys& keys) {
  auto content = protect::OpenReplyAsSender(reply, keys.enc_scalar, keys.enc_pub);
  auto author = protect::OpenReplyFrom(reply, keys.enc_scalar, keys.enc_pub);
  if (!content || !author) return std::nullopt;
  return OpenedReplyText{std::move(*content), std::move(*author)};
}

bool MarkIfPassedOff(protect::Verdict& v, const OpenedReplyText& opened,
                     const protect::SecureReply& reply, std::string_view came) {
  if (opened.content.thread == reply.thread && opened.content.from == opened.author) return false;
  v.outcome = protect::Outcome::kTampered;
  v.risk = protect::Risk::kDanger;
  v.headline = "This reply was passed off as someone else's";
  v.detail = "It was written as " + opened.content.from + ", for another conversation, but " +
             std::string(came) + " " + opened.author + ". Do not act on it.";
  AddSignal(v, "content", protect::kStatusFail,
            "The reply names another author or message than the gateway recorded.");
  return true;
}

void AddConfirmedSignals(protect::Verdict& v, const std::string& author, std::string content,
                         std::string thread) {
  AddSignal(v, "content", protect::kStatusPass, std::move(content));
  AddSignal(v, "thread", protect::kStatusPass, std::move(thread));
  AddSignal(v, "identity", protect::kStatusPass,
            "The gateway that confirmed " + author + " is authorised by the Kelvora validators.");
}

void AddFilesNotOpened(protect::Verdict& v) {
  AddSignal(v, "files", protect::kStatusWarn,
            "The reply says it carries files, but they could not be opened. Do not trust a copy of "
            "them from elsewhere.");
}

std::string QuotedFileNames(const std::vector<protect::SecureAttachment>& files) {
  std::string names;
  for (const auto& f : files) {
    if (!names.empty()) names += ", ";
    names += "\xE2\x80\x9C" + f.name + "\xE2\x80\x9D";
  }
  return names;
}

SecureReplyCheck CheckSecureReply(const App& app, std::string_view id, std::string_view from,
                                  std::string_view body) {
  // 1. The keys, read once.
  auto cur = app.identity().current();
  if (!cur) return GiveUp("Corvane is locked, so the reply could not be checked.");
  const Keys& keys = *cur->keys;

  // 2-3. The reply record, as the node holds it.
  json::value answer;
  if (!app.network().node().fetch(std::string(kReplyPath) + URLEscape(id), false, &answer))
    return GiveUp(kUnreachable);
  const json::value* record = FoundRecord(answer, "reply");
  if (record == nullptr)
    return GiveUp("it points to a reply the network does not have (it may have expired).");
  auto reply = protect::SecureReply::FromJSON(*record);
  if (!reply || !reply->Verify() || reply->id != id)
    return GiveUp("the reply it points to does not check out.");

  // 4-5. Recorded by an authorised gateway, and mailed from its address.
  app.network().RefreshGateways();
  GatewayTrust* trust = app.network().gateways();
  if (trust == nullptr || !trust->TrustedPub(reply->gateway_pub))
    return GiveUp(
        "the reply it points to was relayed by a gateway the Kelvora validators have not "
        "authorised.");
  const std::string sender = protect::NormalizeEmail(from);
  const size_t at = sender.rfind('@');
  if (at != 6 || std::string_view(sender).substr(0, 6) != "secure" ||
      !trust->SendsFrom(reply->gateway_pub, sender.substr(at + 1)))
    return GiveUp("it was not sent from the gateway's address.");

  // 6. Nothing around the notice.
  if (!protect::IsReplyMail(body, id))
    return GiveUp("it carries text around the reply that the gateway did not write.");

  // 7-8. The message it answers, sealed for the recording gateway.
  if (!app.network().node().fetch(std::string(kMessagePath) + URLEscape(reply->thread), false,
                                  &answer))
    return GiveUp(kUnreachable);
  const json::value* message_json = FoundRecord(answer, "message");
  std::optional<protect::SecureMessage> message;
  if (message_json != nullptr) {
    if (auto m = protect::SecureMessage::FromJSON(*message_json);
        m && m->id == reply->thread && m->Verify())
      message = std::move(*m);
  }
  if (!message) return GiveUp("the message it answers is no longer on the network.");
  if (!SealedForGateway(*message, *reply))
    return GiveUp("it was relayed by a gateway the message was not sealed for.");

  // 9. From here the verdict stands.
  protect::Verdict v;
  v.outcome = protect::Outcome::kSecureReply;
  v.encrypted = true;
  const std::string envelope = protect::ExtractEncrypted(body).value_or("");

  // 10. For this user: sealed for this key, answering a message this user sent.
  if (!mail::SealedFor(envelope, keys.address) || !EqualFold(message->sender, keys.address) ||
      protect::NormalizeEmail(message->from_email) != protect::NormalizeEmail(cur->email)) {
    v.outcome = protect::Outcome::kSuspicious;
    v.risk = protect::Risk::kCaution;
    v.headline = "This reply is for someone else";
    v.detail =
        "It answers a secure link someone else sent, and is sealed for their key, not yours.";
    AddSignal(v, "reply", protect::kStatusInfo, "Not sealed for your key.");
    return {std::move(v), "", ""};
  }

  // 11. The sealed block is the recorded reply.
  if (!protect::ReplyMatchesEnvelope(*reply, envelope, keys.address)) {
    v.outcome = protect::Outcome::kTampered;
    v.risk = protect::Risk::kDanger;
    v.headline = "This reply was altered after it was sent";
    v.detail =
        "The sealed text in this message is not the reply the gateway recorded. Do not act on it.";
    AddSignal(v, "content", protect::kStatusFail,
              "The sealed block does NOT match the recorded reply.");
    return {std::move(v), "", ""};
  }

  // 12-13. Open it; the text must name the author and the conversation the gateway recorded.
  auto opened = OpenReplyText(*reply, keys);
  if (!opened) return GiveUp("it could not be opened with your key.");
  if (MarkIfPassedOff(v, *opened, *reply, "reached you as a reply from"))
    return {std::move(v), "", ""};
  const std::string& author = opened->author;

  // 14-16. Confirmed.
  std::string subject_part;
  if (auto payload = protect::OpenSecureAsSender(*message, keys.enc_scalar, keys.enc_pub);
      payload && !payload->subject.empty())
    subject_part = ", in answer to your message \xE2\x80\x9C" + payload->subject + "\xE2\x80\x9D,";
  v.risk = protect::Risk::kGood;
  v.headline = "Secure reply from " + author;
  v.detail = "Written in the Corvane secure viewer" + subject_part +
             " by someone who confirmed control of " + author +
             " with a one-time code. It was encrypted for you, so your mail provider could not "
             "read it.";
  AddConfirmedSignals(v, author,
                      "The reply matches what the gateway recorded and opened with your key.",
                      "It answers a message you sent, through a gateway it was sealed for.");

  // 17. Files, version 2 only.
  if (reply->v == 2) {
    auto files = protect::OpenReplyFilesAsSender(*reply, keys.enc_scalar, keys.enc_pub);
    if (!files) {
      AddFilesNotOpened(v);
    } else {
      const std::string names = QuotedFileNames(*files);
      AddSignal(v, "files", protect::kStatusPass,
                "It carries " + std::to_string(files->size()) +
                    " file(s), checked with the reply: " + names +
                    ". Save them from the Corvane plugin or the secure viewer.");
    }
  }

  // 18. Anchor: only adds a signal.
  if (auto s = SecureReplyAnchoredSignal(app, id)) v.signals.push_back(std::move(*s));
  return {std::move(v), std::move(opened->content.text), ""};
}

}  // namespace corvane::app
