#include "protect/secure_reply_build.h"

#include "base/encoding.h"
#include "base/json.h"
#include "keywrap/keywrap.h"
#include "base/text.h"

namespace corvane::protect {

void SignSecureReply(SecureReply& r, const crypto::Ed25519Key& gateway) {
  r.GatewayPub = gateway.Public();
  r.ID = r.DeriveID();
  r.Signature = gateway.Sign(r.Signable());
}

std::string ReplyEnvelope(const SecureReply& r, const std::string& address) {
  json::object w;
  w[ASCIILower(address)] = Base64Encode(r.WrapSender);
  json::object o;
  o["iv"] = Base64Encode(r.IV);
  o["ct"] = Base64Encode(r.CT);
  o["w"] = std::move(w);
  return "kelenc:v1:" + Base64Encode(AsBytes(ToJSON(o)));
}

Result<BuiltSecureReply> BuildSecureReply(const SecureReplyInput& in,
                                          const crypto::Ed25519Key& gateway) {
  if (in.ReplyPub.size() != 32 || in.LinkWrapKey.size() != 32 || in.Author.size() > 256)
    return Error("protect: incomplete secure reply");
  auto content_key = keywrap::NewContentKey();
  if (!content_key) return content_key.error();

  SecureReply r;
  r.V = in.Files.empty() ? 1 : 2;
  r.Thread = in.Thread;
  r.TsNano = in.TsNano;

  json::object content;
  content["thread"] = in.Thread;
  content["from"] = in.Author;
  content["text"] = in.Text;
  if (r.V == 2) {
    json::array files;
    for (const auto& f : in.Files) files.push_back(f.ToJSON());
    json::object plain;
    plain["thread"] = in.Thread;
    plain["files"] = std::move(files);
    auto files_key = replyFilesKey(*content_key);
    if (!files_key) return files_key.error();
    auto sealed = keywrap::AESSeal(*files_key, AsBytes(ToJSON(plain)));
    if (!sealed) return sealed.error();
    r.FilesIV = std::move(sealed->nonce);
    r.FilesCT = std::move(sealed->ciphertext);
    json::object commit;
    commit["count"] = static_cast<int64_t>(in.Files.size());
    commit["hash"] = HexEncode(ContentHash(r.FilesIV, r.FilesCT));
    content["files"] = std::move(commit);
  }
  auto sealed = keywrap::AESSeal(*content_key, AsBytes(ToJSON(content)));
  if (!sealed) return sealed.error();
  r.IV = std::move(sealed->nonce);
  r.CT = std::move(sealed->ciphertext);

  Bytes author(256, 0);
  std::copy(in.Author.begin(), in.Author.end(), author.begin());
  auto from = keywrap::SealBytes(AsBytes(kSecureReplyFromTag), author, in.ReplyPub);
  if (!from) return from.error();
  r.FromSealed = std::move(*from);
  auto wrap = keywrap::SealBytes(AsBytes(kSecureReplyWrapTag), *content_key, in.ReplyPub);
  if (!wrap) return wrap.error();
  r.WrapSender = std::move(*wrap);
  auto link = wrapUnder(in.LinkWrapKey, *content_key);
  if (!link) return link.error();
  r.WrapLink = std::move(*link);
  r.KeyCommit = KeyCommit(*content_key);
  SecureWipe(*content_key);
  SignSecureReply(r, gateway);
  BuiltSecureReply out{r, ReplyEnvelope(r, in.SenderAddress)};
  return out;
}

}  // namespace corvane::protect
