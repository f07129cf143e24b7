#include "protect/secure_reply_build.h"

#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "keywrap/keywrap.h"
#include "protect/secure_keys.h"

namespace corvane::protect {

void SignSecureReply(SecureReply& r, const crypto::Ed25519Key& gateway) {
  r.gateway_pub = gateway.Public();
  r.id = r.DeriveID();
  r.signature = gateway.Sign(r.Signable());
}

std::string ReplyEnvelope(const SecureReply& r, const std::string& address) {
  json::object w;
  w[ASCIILower(address)] = Base64Encode(r.wrap_sender);
  json::object o;
  o["iv"] = Base64Encode(r.iv);
  o["ct"] = Base64Encode(r.ct);
  o["w"] = std::move(w);
  return "kelenc:v1:" + Base64Encode(AsBytes(ToJSON(o)));
}

Result<BuiltSecureReply> BuildSecureReply(const SecureReplyInput& in,
                                          const crypto::Ed25519Key& gateway) {
  if (in.reply_pub.size() != 32 || in.link_wrap_key.size() != 32 || in.author.size() > 256)
    return Error("protect: incomplete secure reply");
  auto content_key = keywrap::NewContentKey();
  if (!content_key) return content_key.error();

  SecureReply r;
  r.v = in.files.empty() ? 1 : 2;
  r.thread = in.thread;
  r.ts_nano = in.ts_nano;

  json::object content;
  content["thread"] = in.thread;
  content["from"] = in.author;
  content["text"] = in.text;
  if (r.v == 2) {
    json::array files;
    for (const auto& f : in.files) files.push_back(f.ToJSON());
    json::object plain;
    plain["thread"] = in.thread;
    plain["files"] = std::move(files);
    auto files_key = ReplyFilesKey(*content_key);
    if (!files_key) return files_key.error();
    auto sealed = keywrap::AESSeal(*files_key, AsBytes(ToJSON(plain)));
    if (!sealed) return sealed.error();
    r.files_iv = std::move(sealed->nonce);
    r.files_ct = std::move(sealed->ciphertext);
    json::object commit;
    commit["count"] = static_cast<int64_t>(in.files.size());
    commit["hash"] = HexEncode(ContentHash(r.files_iv, r.files_ct));
    content["files"] = std::move(commit);
  }
  auto sealed = keywrap::AESSeal(*content_key, AsBytes(ToJSON(content)));
  if (!sealed) return sealed.error();
  r.iv = std::move(sealed->nonce);
  r.ct = std::move(sealed->ciphertext);

  Bytes author(256, 0);
  std::copy(in.author.begin(), in.author.end(), author.begin());
  auto from = keywrap::SealBytes(AsBytes(kSecureReplyFromTag), author, in.reply_pub);
  if (!from) return from.error();
  r.from_sealed = std::move(*from);
  auto wrap = keywrap::SealBytes(AsBytes(kSecureReplyWrapTag), *content_key, in.reply_pub);
  if (!wrap) return wrap.error();
  r.wrap_sender = std::move(*wrap);
  auto link = WrapUnder(in.link_wrap_key, *content_key);
  if (!link) return link.error();
  r.wrap_link = std::move(*link);
  r.key_commit = KeyCommit(*content_key);
  SecureWipe(*content_key);
  SignSecureReply(r, gateway);
  BuiltSecureReply out{r, ReplyEnvelope(r, in.sender_address)};
  return out;
}

}  // namespace corvane::protect
