#include "devnode/secure.h"

#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "devnode/dev_keys.h"
#include "devnode/smtp_mailer.h"
#include "keywrap/keywrap.h"
#include "protect/email.h"
#include "protect/record_codec.h"
#include "protect/secure_keys.h"
#include "protect/secure_open.h"
#include "protect/secure_reply.h"
#include "protect/secure_reply_build.h"

namespace corvane::devnode {
namespace {

Response JSONAnswer(const json::value& v, int status = 200) {
  Response r;
  r.status = status;
  r.body = ToJSON(v);
  return r;
}

Response NotFound() { return JSONAnswer(json::object{{"found", false}}, 404); }

Response Refusal(const std::string& text, int status = 400) {
  return JSONAnswer(json::object{{"ok", false}, {"error", text}}, status);
}

Response StoreFailed(const Error& e) {
  LogWarning("devnode: store failed", {{"reason", e.text()}});
  return ErrorResponse(500, "the development node could not store this: " + e.text());
}

std::string IDOf(const Request& r, const std::string& key) {
  return ASCIILower(TrimSpace(r.Query(key)));
}

std::string TextMember(const json::object& o, std::string_view key) {
  auto s = GetString(o, key, /*fold=*/true);
  return s.ok() ? *s : std::string();
}

// A link key given raw as URL-safe base64, or as the whole link (the part after "#").
Result<Bytes> LinkKeyOf(std::string text) {
  if (size_t hash = text.rfind('#'); hash != std::string::npos) text = text.substr(hash + 1);
  auto key = Base64URLDecode(TrimSpace(text));
  if (!key.ok() || key->size() != 32) return Error("the link is not complete");
  return std::move(*key);
}

}  // namespace

SecureLinks::SecureLinks(const Options& options, const crypto::Ed25519Key& gateway,
                         Bytes viewer_scalar, Store& store, AddressOf address_of)
    : options_(options),
      gateway_(gateway),
      viewer_scalar_(std::move(viewer_scalar)),
      store_(store),
      address_of_(std::move(address_of)) {}

Result<std::unique_ptr<SecureLinks>> SecureLinks::New(const Options& options,
                                                      const std::string& data_dir,
                                                      const crypto::Ed25519Key& gateway,
                                                      Store& store, AddressOf address_of) {
  // The viewer's X25519 scalar is 32 random bytes kept like a node seed.
  auto seed = LoadOrMakeNodeKey(data_dir.empty() ? "" : data_dir + "/viewer.seed");
  if (!seed.ok()) return seed.error();
  Bytes scalar = seed->Seed();
  auto pub = crypto::X25519PublicFromScalar(scalar);
  if (!pub.ok()) return pub.error();
  std::unique_ptr<SecureLinks> s(
      new SecureLinks(options, gateway, std::move(scalar), store, std::move(address_of)));
  protect::ViewerKey& vk = s->viewer_key_;
  vk.gateway_pub = gateway.Public();
  vk.viewer_pub = std::move(*pub);
  vk.domain = options.gateway_domains.empty() ? "localhost" : options.gateway_domains.front();
  vk.ts_nano = NowUnixNano();
  vk.signature = gateway.Sign(vk.Signable());
  if (auto st = s->AddMissingLinkChecks(); !st.ok()) return st.error();
  return s;
}

Status SecureLinks::Keep(const protect::SecureMessage& m) {
  auto secret = GateSecret(m);
  const int64_t now = NowUnixNano();
  return store_.Run([&](Txn& tx) -> Status {
    if (auto st = tx.Put(kSecureMessageKind, m.sender, m.id, ToJSON(m.ToJSON()), now); !st.ok())
      return st;
    if (!secret.ok()) return tx.Delete(kSecureLinkCheckKind, m.id);
    return tx.Put(kSecureLinkCheckKind, m.sender, m.id, secret->link_check, now);
  });
}

Result<std::optional<std::string>> SecureLinks::StoredLinkCheck(const std::string& id) const {
  return store_.Get(kSecureLinkCheckKind, id);
}

Status SecureLinks::AddMissingLinkChecks() {
  std::vector<std::string> ids;
  Status st = store_.Run([&](Txn& tx) -> Status {
    auto r = tx.IdsWithout(kSecureMessageKind, kSecureLinkCheckKind);
    if (!r.ok()) return r.error();
    ids = std::move(*r);
    return Ok();
  });
  if (!st.ok()) return st;
  for (const std::string& id : ids) {
    auto text = store_.Get(kSecureMessageKind, id);
    if (!text.ok()) return text.error();
    if (!*text) continue;
    auto m = protect::DecodeRecord<protect::SecureMessage>(**text);
    if (!m.ok() || !m->Verify().ok() || m->id != id) continue;  // stays unknown to the viewer
    auto secret = GateSecret(*m);
    if (!secret.ok()) continue;
    const int64_t now = NowUnixNano();
    st = store_.Run([&](Txn& tx) {
      return tx.Put(kSecureLinkCheckKind, m->sender, id, secret->link_check, now);
    });
    if (!st.ok()) return st;
  }
  return Ok();
}

Response SecureLinks::Handle(const Request& r) {
  const bool get = r.method == "GET";
  if (get) {
    if (r.path == "/api/protect/secure/gateways")
      return JSONAnswer(json::object{{"gateways", json::array{viewer_key_.ToJSON()}}});
    if (r.path == "/api/protect/secure/message") return message(r);
    if (r.path == "/api/protect/secure/replies") return replies(r);
    if (r.path == "/api/protect/secure/reply") return reply(r);
    return ErrorResponse(404, "no such endpoint: GET " + r.path);
  }
  if (r.method != "POST") return ErrorResponse(405, "use GET or POST");
  auto body = ParseJSON(r.body);
  if (!body.ok())
    return ErrorResponse(400, "the request is not valid JSON: " + body.error().text());
  if (!body->is_object()) return ErrorResponse(400, "the request must be a JSON object");
  if (r.path == "/api/protect/secure/publish") return publish(*body);
  if (r.path == "/api/protect/secure/revoke") return revoke(*body);
  if (r.path == "/dev/secure/open") return DevOpen(*body);
  if (r.path == "/dev/secure/reply") return DevReply(*body);
  return ErrorResponse(404, "no such endpoint: POST " + r.path);
}

Result<std::optional<protect::SecureMessage>> SecureLinks::LiveMessage(
    const std::string& id) const {
  auto withdrawn = store_.Get(kSecureWithdrawnKind, id);
  if (!withdrawn.ok()) return withdrawn.error();
  if (*withdrawn) return std::optional<protect::SecureMessage>();
  auto text = store_.Get(kSecureMessageKind, id);
  if (!text.ok()) return text.error();
  if (!*text) return std::optional<protect::SecureMessage>();
  auto m = protect::DecodeRecord<protect::SecureMessage>(**text);
  if (!m.ok()) return m.error();
  if (m->expires_nano <= NowUnixNano()) return std::optional<protect::SecureMessage>();
  return std::optional<protect::SecureMessage>(std::move(*m));
}

Result<protect::GateSecret> SecureLinks::GateSecret(const protect::SecureMessage& m) const {
  for (const auto& g : m.gates) {
    if (g.gateway_pub != gateway_.Public()) continue;
    auto plain = keywrap::Open(AsBytes(protect::kSecureGateTag), g.box, viewer_scalar_,
                               viewer_key_.viewer_pub);
    if (!plain.ok()) return Error("the gate of this gateway does not open");
    auto v = ParseJSON(AsString(*plain));
    SecureWipe(*plain);
    if (!v.ok()) return Error("the gate secret is not readable");
    auto s = protect::GateSecret::FromJSON(*v);
    if (!s.ok()) return s.error();
    if (s->record != HexEncode(m.RecordHash()))
      return Error("the gate secret belongs to another message");
    return s;
  }
  return Error("the message is not sealed for this gateway");
}

Response SecureLinks::publish(const json::value& body) {
  auto m = protect::SecureMessage::FromJSON(body);
  if (!m.ok()) return Refusal(m.error().text());
  if (auto st = m->Verify(); !st.ok()) return Refusal(st.error().text());
  if (m->expires_nano <= NowUnixNano()) return Refusal("the message has already expired");
  if (m->Size() > kMaxSecureStored) return Refusal("the message is too large for the network");
  auto bound = address_of_(m->from_email);
  if (!bound || !ASCIIEqualFold(*bound, m->sender))
    return Refusal("the sender's address is not bound to this key on the network");
  bool ours = false;
  for (const auto& g : m->gates) ours = ours || g.gateway_pub == gateway_.Public();
  if (!ours) return Refusal("the message is not sealed for any gateway of this network");
  if (Status st = Keep(*m); !st.ok()) return StoreFailed(st.error());
  return JSONAnswer(json::object{{"ok", true}, {"id", m->id}});
}

Response SecureLinks::message(const Request& r) {
  auto m = LiveMessage(IDOf(r, "id"));
  if (!m.ok()) return StoreFailed(m.error());
  if (!*m) return NotFound();
  return JSONAnswer(json::object{{"found", true}, {"message", (*m)->ToJSON()}});
}

Response SecureLinks::revoke(const json::value& body) {
  auto rev = protect::SecureRevocation::FromJSON(body);
  if (!rev.ok()) return Refusal(rev.error().text());
  auto text = store_.Get(kSecureMessageKind, rev->id);
  if (!text.ok()) return StoreFailed(text.error());
  if (!*text) return Refusal("the network has no secure message " + rev->id, 404);
  auto m = protect::DecodeRecord<protect::SecureMessage>(**text);
  if (!m.ok()) return StoreFailed(m.error());
  if (rev->ts_nano <= 0 || rev->sender_pub != m->sender_pub ||
      rev->sender != protect::AddressOf(rev->sender_pub) ||
      !crypto::Verify(rev->Signable(), rev->signature, rev->sender_pub))
    return Refusal("the withdrawal is not signed by the message's sender", 403);
  const int64_t now = NowUnixNano();
  Status st = store_.Run([&](Txn& tx) -> Status {
    return tx.Put(kSecureWithdrawnKind, m->sender, m->id, ToJSON(rev->ToJSON()), now);
  });
  if (!st.ok()) return StoreFailed(st.error());
  return JSONAnswer(json::object{{"ok", true}, {"withdrawn", true}});
}

Response SecureLinks::replies(const Request& r) {
  auto rows = store_.List(kSecureReplyKind, IDOf(r, "thread"));
  if (!rows.ok()) return StoreFailed(rows.error());
  json::array list;
  for (const auto& row : *rows) {
    auto v = ParseJSON(row.body);
    if (v.ok()) list.push_back(std::move(*v));
  }
  return JSONAnswer(json::object{{"replies", std::move(list)}});
}

Response SecureLinks::reply(const Request& r) {
  auto text = store_.Get(kSecureReplyKind, IDOf(r, "id"));
  if (!text.ok()) return StoreFailed(text.error());
  if (!*text) return NotFound();
  auto v = ParseJSON(**text);
  if (!v.ok()) return StoreFailed(v.error());
  return JSONAnswer(json::object{{"found", true}, {"reply", std::move(*v)}});
}

Result<SecureLinks::Opened> SecureLinks::Open(const std::string& id, ByteView link_key,
                                              const std::string& passphrase) const {
  auto m = LiveMessage(ASCIILower(TrimSpace(id)));
  if (!m.ok()) return m.error();
  if (!*m)
    return Error("this message is not available: it expired, was withdrawn or never existed");
  auto secret = GateSecret(**m);
  if (!secret.ok()) return secret.error();
  if (protect::LinkCheck(protect::LinkAuthenticator(link_key)) != secret->link_check)
    return Error("the link is not complete");
  const std::string pass = protect::NormalizePassphrase(passphrase);
  if ((*m)->pass && pass.empty()) return Error("this message needs its password");
  auto pass_key = protect::PassKey(pass, protect::ContentHash((*m)->iv, (*m)->ct));
  if (!pass_key.ok()) return pass_key.error();
  Bytes open_key = protect::OpenKey(link_key, secret->k_server, *pass_key);
  const ByteView wrap((*m)->wrap_link);
  auto content_key = keywrap::AESOpen(open_key, wrap.first(12), wrap.subspan(12));
  SecureWipe(open_key);
  if (!content_key.ok()) return Error("the password is not right");
  auto payload = protect::OpenPayload(**m, *content_key);
  SecureWipe(*content_key);
  if (!payload.ok()) return payload.error();
  return Opened{std::move(**m), std::move(*secret), std::move(*payload)};
}

Response SecureLinks::DevOpen(const json::value& body) {
  const json::object& o = body.as_object();
  auto key = LinkKeyOf(TextMember(o, "link_key"));
  if (!key.ok()) return ErrorResponse(400, key.error().text());
  auto opened = Open(TextMember(o, "id"), *key, TextMember(o, "passphrase"));
  if (!opened.ok()) return ErrorResponse(400, opened.error().text());
  json::array to, hidden;
  for (const auto& a : opened->secret.recipients) to.emplace_back(a);
  for (const auto& a : opened->secret.hidden) hidden.emplace_back(a);
  return JSONAnswer(json::object{{"id", opened->message.id},
                                 {"recipients", std::move(to)},
                                 {"hidden", std::move(hidden)},
                                 {"payload", opened->payload.ToJSON()}});
}

Result<SecureLinks::WrittenReply> SecureLinks::Reply(
    const std::string& thread, const std::string& author_in, const std::string& text,
    const std::vector<protect::SecureAttachment>& files) {
  auto m = LiveMessage(ASCIILower(TrimSpace(thread)));
  if (!m.ok()) return m.error();
  if (!*m)
    return Error("this message is not available: it expired, was withdrawn or never existed");
  auto secret = GateSecret(**m);
  if (!secret.ok()) return secret.error();
  const std::string author = protect::NormalizeEmail(author_in);
  bool recipient = false;
  for (const auto& a : secret->recipients) recipient = recipient || a == author;
  for (const auto& a : secret->hidden) recipient = recipient || a == author;
  if (!recipient) return Error("only a recipient of the message can reply to it");
  if (!files.empty()) {
    if (auto st = protect::CheckReplyFiles(files); !st.ok()) return st.error();
  }

  protect::SecureReplyInput in;
  in.thread = (*m)->id;
  in.reply_pub = (*m)->reply_pub;
  in.sender_address = (*m)->sender;
  in.author = author;
  in.text = text;
  in.files = files;
  in.link_wrap_key = secret->k_rcpt;
  in.ts_nano = NowUnixNano();
  auto built = protect::BuildSecureReply(in, gateway_);
  if (!built.ok()) return built.error();
  if (auto st = built->reply.Verify(); !st.ok()) return st.error();

  WrittenReply out;
  out.id = built->reply.id;
  out.reply = built->reply.ToJSON();
  out.notice = protect::ReplyMailBody(built->envelope, out.id);
  out.mail_from = "secure@" + ASCIILower(TrimSpace(viewer_key_.domain));
  out.mail_to = (*m)->from_email;
  Status st = store_.Run([&](Txn& tx) -> Status {
    return tx.Put(kSecureReplyKind, (*m)->id, out.id, ToJSON(out.reply), in.ts_nano);
  });
  if (!st.ok()) return st.error();
  if (!options_.smtp.empty()) {
    MailMessage mail;
    mail.from = out.mail_from;
    mail.to = out.mail_to;
    mail.subject = "A reply to your secure message";
    mail.body = out.notice;
    if (auto sent = SendMail(options_.smtp, mail); sent.ok()) {
      out.mailed = true;
    } else {
      out.mail_error = sent.error().text();
    }
  }
  return out;
}

Response SecureLinks::DevReply(const json::value& body) {
  const json::object& o = body.as_object();
  std::vector<protect::SecureAttachment> files;
  if (const json::value* list = FindFold(o, "files"); list && !list->is_null()) {
    if (!list->is_array()) return ErrorResponse(400, "files must be a list");
    for (const auto& f : list->as_array()) {
      auto a = protect::SecureAttachment::FromJSON(f);
      if (!a.ok()) return ErrorResponse(400, a.error().text());
      files.push_back(std::move(*a));
    }
  }
  // A reply comes from someone who opened the message: with a link key, it must open.
  if (std::string link = TextMember(o, "link_key"); !link.empty()) {
    auto key = LinkKeyOf(link);
    if (!key.ok()) return ErrorResponse(400, key.error().text());
    auto opened = Open(TextMember(o, "thread"), *key, TextMember(o, "passphrase"));
    if (!opened.ok()) return ErrorResponse(400, opened.error().text());
  }
  auto written =
      Reply(TextMember(o, "thread"), TextMember(o, "from"), TextMember(o, "text"), files);
  if (!written.ok()) return ErrorResponse(400, written.error().text());
  if (!written->mail_error.empty())
    return ErrorResponse(
        400, "the reply was kept, but the notice could not be mailed: " + written->mail_error);
  return JSONAnswer(json::object{{"id", written->id},
                                 {"reply", written->reply},
                                 {"notice", written->notice},
                                 {"mail_from", written->mail_from},
                                 {"mail_to", written->mail_to}});
}

}  // namespace corvane::devnode
