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
#include "protect/secure_reply.h"
#include "protect/secure_reply_build.h"

namespace corvane::devnode {
namespace {

Response jsonAnswer(const json::value& v, int status = 200) {
  Response r;
  r.status = status;
  r.body = ToJSON(v);
  return r;
}

Response notFound() { return jsonAnswer(json::object{{"found", false}}, 404); }

Response refusal(const std::string& text, int status = 400) {
  return jsonAnswer(json::object{{"ok", false}, {"error", text}}, status);
}

Response storeFailed(const Error& e) {
  LogWarning("devnode: store failed", {{"reason", e.text()}});
  return ErrorResponse(500, "the development node could not store this: " + e.text());
}

std::string idOf(const Request& r, const std::string& key) {
  return ASCIILower(TrimSpace(r.Query(key)));
}

std::string textMember(const json::object& o, std::string_view key) {
  auto s = GetString(o, key, /*fold=*/true);
  return s.ok() ? *s : std::string();
}

// A link key given raw as URL-safe base64, or as the whole link (the part after "#").
Result<Bytes> linkKeyOf(std::string text) {
  if (size_t hash = text.rfind('#'); hash != std::string::npos) text = text.substr(hash + 1);
  auto key = Base64URLDecode(TrimSpace(text));
  if (!key.ok() || key->size() != 32) return Error("the link is not complete");
  return std::move(*key);
}

}  // namespace

SecureLinks::SecureLinks(const Options& options, const crypto::Ed25519Key& gateway,
                         Bytes viewer_scalar, Store* store, AddressOf address_of)
    : options_(options),
      gateway_(gateway),
      viewer_scalar_(std::move(viewer_scalar)),
      store_(store),
      address_of_(std::move(address_of)) {}

Result<std::unique_ptr<SecureLinks>> SecureLinks::New(const Options& options,
                                                      const std::string& data_dir,
                                                      const crypto::Ed25519Key& gateway,
                                                      Store* store, AddressOf address_of) {
  // The viewer's X25519 scalar is 32 random bytes kept like a node seed.
  auto seed = LoadOrMakeNodeKey(data_dir.empty() ? "" : data_dir + "/viewer.seed");
  if (!seed.ok()) return seed.error();
  Bytes scalar = seed->Seed();
  auto pub = crypto::X25519PublicFromScalar(scalar);
  if (!pub.ok()) return pub.error();
  std::unique_ptr<SecureLinks> s(
      new SecureLinks(options, gateway, std::move(scalar), store, std::move(address_of)));
  protect::ViewerKey& vk = s->viewer_key_;
  vk.GatewayPub = gateway.Public();
  vk.ViewerPub = std::move(*pub);
  vk.Domain = options.gateway_domains.empty() ? "localhost" : options.gateway_domains.front();
  vk.TsNano = NowUnixNano();
  vk.Signature = gateway.Sign(vk.Signable());
  if (auto st = s->addMissingLinkChecks(); !st.ok()) return st.error();
  return s;
}

Status SecureLinks::Keep(const protect::SecureMessage& m) {
  auto secret = gateSecret(m);
  const int64_t now = NowUnixNano();
  return store_->Run([&](Txn& tx) -> Status {
    if (auto st = tx.Put(kSecureMessageKind, m.Sender, m.ID, ToJSON(m.ToJSON()), now); !st.ok())
      return st;
    if (!secret.ok()) return tx.Delete(kSecureLinkCheckKind, m.ID);
    return tx.Put(kSecureLinkCheckKind, m.Sender, m.ID, secret->LinkCheck, now);
  });
}

Result<std::optional<std::string>> SecureLinks::StoredLinkCheck(const std::string& id) const {
  return store_->Get(kSecureLinkCheckKind, id);
}

Status SecureLinks::addMissingLinkChecks() {
  std::vector<std::string> ids;
  Status st = store_->Run([&](Txn& tx) -> Status {
    auto r = tx.IdsWithout(kSecureMessageKind, kSecureLinkCheckKind);
    if (!r.ok()) return r.error();
    ids = std::move(*r);
    return Ok();
  });
  if (!st.ok()) return st;
  for (const std::string& id : ids) {
    auto text = store_->Get(kSecureMessageKind, id);
    if (!text.ok()) return text.error();
    if (!*text) continue;
    auto m = protect::DecodeRecord<protect::SecureMessage>(**text);
    if (!m.ok() || !m->Verify().ok() || m->ID != id) continue;  // stays unknown to the viewer
    auto secret = gateSecret(*m);
    if (!secret.ok()) continue;
    const int64_t now = NowUnixNano();
    st = store_->Run([&](Txn& tx) {
      return tx.Put(kSecureLinkCheckKind, m->Sender, id, secret->LinkCheck, now);
    });
    if (!st.ok()) return st;
  }
  return Ok();
}

Response SecureLinks::Handle(const Request& r) {
  const bool get = r.method == "GET";
  if (get) {
    if (r.path == "/api/protect/secure/gateways")
      return jsonAnswer(json::object{{"gateways", json::array{viewer_key_.ToJSON()}}});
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
  if (r.path == "/dev/secure/open") return devOpen(*body);
  if (r.path == "/dev/secure/reply") return devReply(*body);
  return ErrorResponse(404, "no such endpoint: POST " + r.path);
}

Result<std::optional<protect::SecureMessage>> SecureLinks::liveMessage(
    const std::string& id) const {
  auto withdrawn = store_->Get(kSecureWithdrawnKind, id);
  if (!withdrawn.ok()) return withdrawn.error();
  if (*withdrawn) return std::optional<protect::SecureMessage>();
  auto text = store_->Get(kSecureMessageKind, id);
  if (!text.ok()) return text.error();
  if (!*text) return std::optional<protect::SecureMessage>();
  auto m = protect::DecodeRecord<protect::SecureMessage>(**text);
  if (!m.ok()) return m.error();
  if (m->ExpiresNano <= NowUnixNano()) return std::optional<protect::SecureMessage>();
  return std::optional<protect::SecureMessage>(std::move(*m));
}

Result<protect::GateSecret> SecureLinks::gateSecret(const protect::SecureMessage& m) const {
  for (const auto& g : m.Gates) {
    if (g.GatewayPub != gateway_.Public()) continue;
    auto plain = keywrap::Open(AsBytes(protect::kSecureGateTag), g.Box, viewer_scalar_,
                               viewer_key_.ViewerPub);
    if (!plain.ok()) return Error("the gate of this gateway does not open");
    auto v = ParseJSON(AsString(*plain));
    SecureWipe(*plain);
    if (!v.ok()) return Error("the gate secret is not readable");
    auto s = protect::GateSecret::FromJSON(*v);
    if (!s.ok()) return s.error();
    if (s->Record != HexEncode(m.RecordHash()))
      return Error("the gate secret belongs to another message");
    return s;
  }
  return Error("the message is not sealed for this gateway");
}

Response SecureLinks::publish(const json::value& body) {
  auto m = protect::SecureMessage::FromJSON(body);
  if (!m.ok()) return refusal(m.error().text());
  if (auto st = m->Verify(); !st.ok()) return refusal(st.error().text());
  if (m->ExpiresNano <= NowUnixNano()) return refusal("the message has already expired");
  if (m->Size() > kMaxSecureStored) return refusal("the message is too large for the network");
  auto bound = address_of_(m->FromEmail);
  if (!bound || !ASCIIEqualFold(*bound, m->Sender))
    return refusal("the sender's address is not bound to this key on the network");
  bool ours = false;
  for (const auto& g : m->Gates) ours = ours || g.GatewayPub == gateway_.Public();
  if (!ours) return refusal("the message is not sealed for any gateway of this network");
  if (Status st = Keep(*m); !st.ok()) return storeFailed(st.error());
  return jsonAnswer(json::object{{"ok", true}, {"id", m->ID}});
}

Response SecureLinks::message(const Request& r) {
  auto m = liveMessage(idOf(r, "id"));
  if (!m.ok()) return storeFailed(m.error());
  if (!*m) return notFound();
  return jsonAnswer(json::object{{"found", true}, {"message", (*m)->ToJSON()}});
}

Response SecureLinks::revoke(const json::value& body) {
  auto rev = protect::SecureRevocation::FromJSON(body);
  if (!rev.ok()) return refusal(rev.error().text());
  auto text = store_->Get(kSecureMessageKind, rev->ID);
  if (!text.ok()) return storeFailed(text.error());
  if (!*text) return refusal("the network has no secure message " + rev->ID, 404);
  auto m = protect::DecodeRecord<protect::SecureMessage>(**text);
  if (!m.ok()) return storeFailed(m.error());
  if (rev->TsNano <= 0 || rev->SenderPub != m->SenderPub ||
      rev->Sender != protect::addressOf(rev->SenderPub) ||
      !crypto::Verify(rev->Signable(), rev->Signature, rev->SenderPub))
    return refusal("the withdrawal is not signed by the message's sender", 403);
  const int64_t now = NowUnixNano();
  Status st = store_->Run([&](Txn& tx) -> Status {
    return tx.Put(kSecureWithdrawnKind, m->Sender, m->ID, ToJSON(rev->ToJSON()), now);
  });
  if (!st.ok()) return storeFailed(st.error());
  return jsonAnswer(json::object{{"ok", true}, {"withdrawn", true}});
}

Response SecureLinks::replies(const Request& r) {
  auto rows = store_->List(kSecureReplyKind, idOf(r, "thread"));
  if (!rows.ok()) return storeFailed(rows.error());
  json::array list;
  for (const auto& row : *rows) {
    auto v = ParseJSON(row.body);
    if (v.ok()) list.push_back(std::move(*v));
  }
  return jsonAnswer(json::object{{"replies", std::move(list)}});
}

Response SecureLinks::reply(const Request& r) {
  auto text = store_->Get(kSecureReplyKind, idOf(r, "id"));
  if (!text.ok()) return storeFailed(text.error());
  if (!*text) return notFound();
  auto v = ParseJSON(**text);
  if (!v.ok()) return storeFailed(v.error());
  return jsonAnswer(json::object{{"found", true}, {"reply", std::move(*v)}});
}

Result<SecureLinks::Opened> SecureLinks::Open(const std::string& id, ByteView link_key,
                                              const std::string& passphrase) const {
  auto m = liveMessage(ASCIILower(TrimSpace(id)));
  if (!m.ok()) return m.error();
  if (!*m)
    return Error("this message is not available: it expired, was withdrawn or never existed");
  auto secret = gateSecret(**m);
  if (!secret.ok()) return secret.error();
  if (protect::LinkCheck(protect::LinkAuthenticator(link_key)) != secret->LinkCheck)
    return Error("the link is not complete");
  const std::string pass = protect::NormalizePassphrase(passphrase);
  if ((*m)->Pass && pass.empty()) return Error("this message needs its password");
  auto pass_key = protect::PassKey(pass, protect::ContentHash((*m)->IV, (*m)->CT));
  if (!pass_key.ok()) return pass_key.error();
  Bytes open_key = protect::OpenKey(link_key, secret->KServer, *pass_key);
  const ByteView wrap((*m)->WrapLink);
  auto content_key = keywrap::AESOpen(open_key, wrap.first(12), wrap.subspan(12));
  SecureWipe(open_key);
  if (!content_key.ok()) return Error("the password is not right");
  auto payload = protect::openPayload(**m, *content_key);
  SecureWipe(*content_key);
  if (!payload.ok()) return payload.error();
  return Opened{std::move(**m), std::move(*secret), std::move(*payload)};
}

Response SecureLinks::devOpen(const json::value& body) {
  const json::object& o = body.as_object();
  auto key = linkKeyOf(textMember(o, "link_key"));
  if (!key.ok()) return ErrorResponse(400, key.error().text());
  auto opened = Open(textMember(o, "id"), *key, textMember(o, "passphrase"));
  if (!opened.ok()) return ErrorResponse(400, opened.error().text());
  json::array to, hidden;
  for (const auto& a : opened->secret.Recipients) to.emplace_back(a);
  for (const auto& a : opened->secret.Hidden) hidden.emplace_back(a);
  return jsonAnswer(json::object{{"id", opened->message.ID},
                                 {"recipients", std::move(to)},
                                 {"hidden", std::move(hidden)},
                                 {"payload", opened->payload.ToJSON()}});
}

Result<SecureLinks::WrittenReply> SecureLinks::Reply(
    const std::string& thread, const std::string& author_in, const std::string& text,
    const std::vector<protect::SecureAttachment>& files) {
  auto m = liveMessage(ASCIILower(TrimSpace(thread)));
  if (!m.ok()) return m.error();
  if (!*m)
    return Error("this message is not available: it expired, was withdrawn or never existed");
  auto secret = gateSecret(**m);
  if (!secret.ok()) return secret.error();
  const std::string author = protect::NormalizeEmail(author_in);
  bool recipient = false;
  for (const auto& a : secret->Recipients) recipient = recipient || a == author;
  for (const auto& a : secret->Hidden) recipient = recipient || a == author;
  if (!recipient) return Error("only a recipient of the message can reply to it");
  if (!files.empty()) {
    if (auto st = protect::checkReplyFiles(files); !st.ok()) return st.error();
  }

  protect::SecureReplyInput in;
  in.Thread = (*m)->ID;
  in.ReplyPub = (*m)->ReplyPub;
  in.SenderAddress = (*m)->Sender;
  in.Author = author;
  in.Text = text;
  in.Files = files;
  in.LinkWrapKey = secret->KRcpt;
  in.TsNano = NowUnixNano();
  auto built = protect::BuildSecureReply(in, gateway_);
  if (!built.ok()) return built.error();
  if (auto st = built->Reply.Verify(); !st.ok()) return st.error();

  WrittenReply out;
  out.id = built->Reply.ID;
  out.reply = built->Reply.ToJSON();
  out.notice = protect::ReplyMailBody(built->Envelope, out.id);
  out.mail_from = "secure@" + ASCIILower(TrimSpace(viewer_key_.Domain));
  out.mail_to = (*m)->FromEmail;
  Status st = store_->Run([&](Txn& tx) -> Status {
    return tx.Put(kSecureReplyKind, (*m)->ID, out.id, ToJSON(out.reply), in.TsNano);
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

Response SecureLinks::devReply(const json::value& body) {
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
  if (std::string link = textMember(o, "link_key"); !link.empty()) {
    auto key = linkKeyOf(link);
    if (!key.ok()) return ErrorResponse(400, key.error().text());
    auto opened = Open(textMember(o, "thread"), *key, textMember(o, "passphrase"));
    if (!opened.ok()) return ErrorResponse(400, opened.error().text());
  }
  auto written =
      Reply(textMember(o, "thread"), textMember(o, "from"), textMember(o, "text"), files);
  if (!written.ok()) return ErrorResponse(400, written.error().text());
  if (!written->mail_error.empty())
    return ErrorResponse(
        400, "the reply was kept, but the notice could not be mailed: " + written->mail_error);
  return jsonAnswer(json::object{{"id", written->id},
                                 {"reply", written->reply},
                                 {"notice", written->notice},
                                 {"mail_from", written->mail_from},
                                 {"mail_to", written->mail_to}});
}

}  // namespace corvane::devnode
