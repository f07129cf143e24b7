#include "app/secure/secure_replies.h"

#include "app/core/app.h"
#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/incoming/secure_reply.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "protect/secure_reply.h"

namespace corvane::app {
namespace {

constexpr std::string_view kRepliesPath = "/api/protect/secure/replies?thread=";
constexpr std::string_view kMessagePath = "/api/protect/secure/message?id=";

void add(protect::Verdict& v, std::string_view name, std::string_view status, std::string text) {
  v.Signals.push_back(protect::Signal{std::string(name), std::string(status), std::move(text)});
}

// A reply that does not hold together is shown as such, never opened.
OpenedSecureReply refused(std::string id, int64_t ts, std::string why) {
  OpenedSecureReply r;
  r.ID = std::move(id);
  r.TsNano = ts;
  r.Verdict.Outcome = protect::Outcome::kTampered;
  r.Verdict.Risk = protect::Risk::kDanger;
  r.Verdict.Encrypted = true;
  r.Verdict.Headline = "This reply does not check out";
  r.Verdict.Detail = "The network holds a reply to this secure link, but " + why +
                     " Do not act on anything that claims to be this reply.";
  return r;
}

}  // namespace

json::value OpenedSecureReply::ToJSON() const {
  json::array files;
  for (const auto& f : Files)
    files.push_back(json::object{{"name", f.Name},
                                 {"type", f.Type},
                                 {"size", static_cast<int64_t>(f.Data.size())},
                                 {"data", Base64Encode(f.Data)}});
  json::object o{{"id", ID},         {"author", Author}, {"text", Text},
                 {"files", files},   {"verdict", Verdict.ToJSON()}};
  if (TsNano > 0) o["time"] = FormatRFC3339(TimePoint::FromUnixNano(TsNano), 0);
  return o;
}

Result<std::vector<OpenedSecureReply>> OpenSecureReplies(const App& app, std::string_view id) {
  auto cur = app.identity().current();
  if (!cur) return Error("Corvane is locked: unlock it to read replies");
  const Keys& keys = *cur->keys;
  const std::string thread = ToLowerSimple(id);

  // The message answered, as the network holds it, and sent with this user's key.
  json::value answer;
  if (!app.network().node().fetch(std::string(kMessagePath) + urlEscape(thread), false, &answer))
    return Error("the network could not be reached; try again in a moment");
  const json::value* found = answer.is_object() ? answer.as_object().if_contains("message") : nullptr;
  if (found == nullptr || found->is_null())
    return Error("the network no longer holds this secure link, so its replies cannot be read");
  auto message = protect::SecureMessage::FromJSON(*found);
  if (!message || message->ID != thread || !message->Verify())
    return Error("the network's copy of this secure link does not check out");
  auto payload = protect::OpenSecureAsSender(*message, keys.EncScalar, keys.EncPub);
  if (!payload) return Error("this secure link was not sent with your key");

  if (!app.network().node().fetch(std::string(kRepliesPath) + urlEscape(thread), false, &answer))
    return Error("the network could not be reached; try again in a moment");
  const json::value* list = answer.is_object() ? answer.as_object().if_contains("replies") : nullptr;
  std::vector<OpenedSecureReply> out;
  if (list == nullptr || !list->is_array()) return out;
  app.network().refreshGateways();
  gatewayTrust* trust = app.network().gateways();
  for (const json::value& item : list->as_array()) {
    auto reply = protect::SecureReply::FromJSON(item);
    if (!reply || !reply->Verify()) {
      out.push_back(refused(reply ? reply->ID : "", 0, "its record does not check out."));
      continue;
    }
    if (reply->Thread != thread) {
      out.push_back(refused(reply->ID, reply->TsNano, "it answers another message."));
      continue;
    }
    if (trust == nullptr || !trust->trustedPub(reply->GatewayPub)) {
      out.push_back(refused(reply->ID, reply->TsNano,
                            "it was relayed by a gateway the Kelvora validators have not "
                            "authorised."));
      continue;
    }
    bool sealed_for_gateway = false;
    for (const auto& g : message->Gates)
      sealed_for_gateway = sealed_for_gateway || g.GatewayPub == reply->GatewayPub;
    if (!sealed_for_gateway) {
      out.push_back(refused(reply->ID, reply->TsNano,
                            "it was relayed by a gateway the message was not sealed for."));
      continue;
    }
    auto content = protect::OpenReplyAsSender(*reply, keys.EncScalar, keys.EncPub);
    auto author = protect::OpenReplyFrom(*reply, keys.EncScalar, keys.EncPub);
    if (!content || !author) {
      out.push_back(refused(reply->ID, reply->TsNano, "it could not be opened with your key."));
      continue;
    }
    OpenedSecureReply r;
    r.ID = reply->ID;
    r.TsNano = reply->TsNano;
    protect::Verdict& v = r.Verdict;
    v.Outcome = protect::Outcome::kSecureReply;
    v.Encrypted = true;
    if (content->Thread != reply->Thread || content->From != *author) {
      v.Outcome = protect::Outcome::kTampered;
      v.Risk = protect::Risk::kDanger;
      v.Headline = "This reply was passed off as someone else's";
      v.Detail = "It was written as " + content->From +
                 ", for another conversation, but was recorded as a reply from " + *author +
                 ". Do not act on it.";
      add(v, "content", protect::kStatusFail,
          "The reply names another author or message than the gateway recorded.");
      out.push_back(std::move(r));
      continue;
    }
    r.Author = *author;
    r.Text = content->Text;
    const std::string subject_part =
        payload->Subject.empty()
            ? std::string()
            : ", in answer to your message \xE2\x80\x9C" + payload->Subject + "\xE2\x80\x9D,";
    v.Risk = protect::Risk::kGood;
    v.Headline = "Secure reply from " + *author;
    v.Detail = "Written in the Corvane secure viewer" + subject_part +
               " by someone who confirmed control of " + *author +
               " with a one-time code. It was encrypted for you, so nobody else could read it.";
    add(v, "content", protect::kStatusPass,
        "The reply is the one the gateway recorded, opened with your key.");
    add(v, "thread", protect::kStatusPass,
        "It answers this message, through a gateway it was sealed for.");
    add(v, "identity", protect::kStatusPass,
        "The gateway that confirmed " + *author + " is authorised by the Kelvora validators.");
    if (reply->V == 2) {
      auto files = protect::OpenReplyFilesAsSender(*reply, keys.EncScalar, keys.EncPub);
      if (!files) {
        add(v, "files", protect::kStatusWarn,
            "The reply says it carries files, but they could not be opened. Do not trust a copy "
            "of them from elsewhere.");
      } else {
        std::string names;
        for (const auto& f : *files) {
          if (!names.empty()) names += ", ";
          names += "\xE2\x80\x9C" + f.Name + "\xE2\x80\x9D";
        }
        if (!files->empty())
          add(v, "files", protect::kStatusPass,
              "It carries " + std::to_string(files->size()) +
                  (files->size() == 1 ? " file" : " files") + ", checked with the reply: " +
                  names + ".");
        r.Files = std::move(*files);
      }
    }
    if (auto s = SecureReplyAnchoredSignal(app, reply->ID)) v.Signals.push_back(std::move(*s));
    out.push_back(std::move(r));
  }
  return out;
}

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
