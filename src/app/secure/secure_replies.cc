/*
 * Fetches the replies to one sent secure link and turns each into an entry the page can show. The
 * sent message is fetched and opened first, because the replies are judged against it: its id, the
 * gateways it was sealed for and its subject. Each reply then passes a fixed series of checks
 * before its text is opened. A reply that fails one stays in the list as a refused entry, while a
 * failure around the message itself ends the whole request with an error.
 */
#include "app/secure/secure_replies.h"

#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/incoming/secure_reply.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "protect/secure_open.h"
#include "protect/secure_reply.h"

namespace corvane::app {
namespace {

constexpr std::string_view kRepliesPath = "/api/protect/secure/replies?thread=";
constexpr std::string_view kMessagePath = "/api/protect/secure/message?id=";

// A reply that does not hold together is shown as such, never opened.
OpenedSecureReply Refused(std::string id, int64_t ts, std::string why) {
  // Author, text and files stay empty, so nothing from the reply's content reaches the page. `why`
  // continues the sentence after "but" and must bring its own full stop.
  OpenedSecureReply r;
  r.id = std::move(id);
  r.ts_nano = ts;
  r.verdict.outcome = protect::Outcome::kTampered;
  r.verdict.risk = protect::Risk::kDanger;
  r.verdict.encrypted = true;
  r.verdict.headline = "This reply does not check out";
  r.verdict.detail = "The network holds a reply to this secure link, but " + why +
                     " Do not act on anything that claims to be this reply.";
  return r;
}

}  // namespace

json::value OpenedSecureReply::ToJSON() const {
  json::array file_list;
  for (const auto& f : files)
    file_list.push_back(json::object{{"name", f.name},
                                     {"type", f.type},
                                     {"size", static_cast<int64_t>(f.data.size())},
                                     {"data", Base64Encode(f.data)}});
  json::object o{{"id", id},
                 {"author", author},
                 {"text", text},
                 {"files", file_list},
                 {"verdict", verdict.ToJSON()}};
  // A time of 0 means that no verified time is known, and the key is then left out.
  if (ts_nano > 0) o["time"] = FormatRFC3339(TimePoint::FromUnixNano(ts_nano), 0);
  return o;
}

// Works in two stages: the message is fetched, checked and opened with the user's key, then the
// replies are fetched and checked one by one. Errors are returned only before the loop; inside it
// a bad reply becomes an entry and the rest go on.
Result<std::vector<OpenedSecureReply>> OpenSecureReplies(const App& app, std::string_view id) {
  auto cur = app.identity().current();
  if (!cur) return Error("Corvane is locked: unlock it to read replies");
  const Keys& keys = *cur->keys;
  // The id is compared exactly with the ids in the records below, so "AB12" has to become "ab12"
  // first.
  const std::string thread = ToLowerSimple(id);

  // The message answered, as the network holds it, and sent with this user's key.
  json::value answer;
  if (!app.network().node().fetch(std::string(kMessagePath) + URLEscape(thread), false, &answer))
    return Error("the network could not be reached; try again in a moment");
  const json::value* found = answer.is_object() ? answer.as_object().if_contains("message") : nullptr;
  if (found == nullptr || found->is_null())
    return Error("the network no longer holds this secure link, so its replies cannot be read");
  auto message = protect::SecureMessage::FromJSON(*found);
  // The id is compared as well as verified, because a genuine record of some other message would
  // pass Verify alone.
  if (!message || message->id != thread || !message->Verify())
    return Error("the network's copy of this secure link does not check out");
  // Opening as the sender serves twice: it shows that the message was sent with this key, and it
  // yields the subject quoted in the verdict.
  auto payload = protect::OpenSecureAsSender(*message, keys.enc_scalar, keys.enc_pub);
  if (!payload) return Error("this secure link was not sent with your key");

  if (!app.network().node().fetch(std::string(kRepliesPath) + URLEscape(thread), false, &answer))
    return Error("the network could not be reached; try again in a moment");
  const json::value* list = answer.is_object() ? answer.as_object().if_contains("replies") : nullptr;
  std::vector<OpenedSecureReply> out;
  // An answer without a list counts as no replies, not as an error.
  if (list == nullptr || !list->is_array()) return out;
  app.network().RefreshGateways();
  // Taken after the refresh, so the check below uses the current gateways. If there is no trust
  // data, every reply that gets that far is refused.
  GatewayTrust* trust = app.network().gateways();
  for (const json::value& item : list->as_array()) {
    auto reply = protect::SecureReply::FromJSON(item);
    // Comes first, since the later checks rely on the thread, gateway and time that the record
    // states. Here the time is passed as 0, so an unverified one is not shown.
    if (!reply || !reply->Verify()) {
      out.push_back(Refused(reply ? reply->id : "", 0, "its record does not check out."));
      continue;
    }
    // A reply can be valid in itself and still belong to another message.
    if (reply->thread != thread) {
      out.push_back(Refused(reply->id, reply->ts_nano, "it answers another message."));
      continue;
    }
    if (trust == nullptr || !trust->TrustedPub(reply->gateway_pub)) {
      out.push_back(Refused(reply->id, reply->ts_nano,
                            "it was relayed by a gateway the Kelvora validators have not "
                            "authorised."));
      continue;
    }
    // Authorisation alone is not enough: the gateway must also be one that this very message was
    // sealed for.
    if (!SealedForGateway(*message, *reply)) {
      out.push_back(Refused(reply->id, reply->ts_nano,
                            "it was relayed by a gateway the message was not sealed for."));
      continue;
    }
    auto opened = OpenReplyText(*reply, keys);
    if (!opened) {
      out.push_back(Refused(reply->id, reply->ts_nano, "it could not be opened with your key."));
      continue;
    }
    OpenedSecureReply r;
    r.id = reply->id;
    r.ts_nano = reply->ts_nano;
    protect::Verdict& v = r.verdict;
    v.outcome = protect::Outcome::kSecureReply;
    v.encrypted = true;
    // When this returns true the entry leaves with its verdict but without author or text, which
    // are filled in only further down.
    if (MarkIfPassedOff(v, *opened, *reply, "was recorded as a reply from")) {
      out.push_back(std::move(r));
      continue;
    }
    const std::string& author = opened->author;
    r.author = author;
    r.text = opened->content.text;
    // With the subject "Q3" the sentence reads "Written in the Corvane secure viewer, in answer to
    // your message “Q3”, by someone who…"; without a subject both commas go too.
    const std::string subject_part =
        payload->subject.empty()
            ? std::string()
            : ", in answer to your message \xE2\x80\x9C" + payload->subject + "\xE2\x80\x9D,";
    v.risk = protect::Risk::kGood;
    v.headline = "Secure reply from " + author;
    v.detail = "Written in the Corvane secure viewer" + subject_part +
               " by someone who confirmed control of " + author +
               " with a one-time code. It was encrypted for you, so nobody else could read it.";
    AddConfirmedSignals(v, author,
                        "The reply is the one the gateway recorded, opened with your key.",
                        "It answers this message, through a gateway it was sealed for.");
    // Files are looked for only in version 2 replies. If they cannot be opened, the text is still
    // shown and the verdict says so.
    if (reply->v == 2) {
      auto files = protect::OpenReplyFilesAsSender(*reply, keys.enc_scalar, keys.enc_pub);
      if (!files) {
        AddFilesNotOpened(v);
      } else {
        // The names are collected before the files are moved into the entry.
        const std::string names = QuotedFileNames(*files);
        if (!files->empty())
          AddSignal(v, "files", protect::kStatusPass,
                    "It carries " + std::to_string(files->size()) +
                        (files->size() == 1 ? " file" : " files") +
                        ", checked with the reply: " + names + ".");
        r.files = std::move(*files);
      }
    }
    // The anchoring signal is optional; without it the verdict stands as built above.
    if (auto s = SecureReplyAnchoredSignal(app, reply->id)) v.signals.push_back(std::move(*s));
    out.push_back(std::move(r));
  }
  return out;
}

// Refused replies are part of a normal answer here; an error is returned only when the id cannot
// be read or the list as a whole cannot be made.
Result<json::value> HandleSecureReplies(const App& app, const json::object& req) {
  auto id = GetString(req, "id", true);
  if (!id) return id.error();
  auto replies = OpenSecureReplies(app, *id);
  if (!replies) return replies.error();
  json::array list;
  for (const auto& r : *replies) list.push_back(r.ToJSON());
  return json::object{{"replies", std::move(list)}};
}

}  // namespace corvane::app
