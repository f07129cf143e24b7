// Secure replies as a dishonest gateway could sign them: the record and each of its sealed texts
// (the author, the text's conversation and author, the files and their count) chosen apart, so
// that a test can make them disagree in exactly one place. With nothing overridden the result is
// an honest reply, as protect::BuildSecureReply makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/error.h"
#include "base/json.h"
#include "crypto/crypto.h"
#include "keywrap/keywrap.h"
#include "protect/secure_keys.h"
#include "protect/secure_message.h"
#include "protect/secure_reply.h"
#include "protect/secure_reply_build.h"

namespace corvane::test {

struct ReplyForgery {
  std::string thread;          // the record's conversation: the answered message's ID
  Bytes reply_pub;             // that message's reply_pub
  std::string sender_address;  // that message's Sender, the key the envelope is filed under
  std::string author = "carol@example.net";  // sealed in from_sealed
  std::string text = "Confirmed, see the signed copy.";
  std::vector<protect::SecureAttachment> files;  // any makes a version 2 reply
  int64_t ts_nano = 1;
  // What the sealed texts say where they are to differ from the record.
  std::optional<std::string> content_thread;
  std::optional<std::string> content_author;
  std::optional<std::string> files_thread;
  std::optional<int64_t> files_count;
};

inline Result<protect::BuiltSecureReply> ForgeSecureReply(const ReplyForgery& f,
                                                          const crypto::Ed25519Key& gateway) {
  auto key = keywrap::NewContentKey();
  if (!key) return key.error();
  protect::SecureReply r;
  r.v = f.files.empty() ? 1 : 2;
  r.thread = f.thread;
  r.ts_nano = f.ts_nano;

  json::object content{{"thread", f.content_thread.value_or(f.thread)},
                       {"from", f.content_author.value_or(f.author)},
                       {"text", f.text}};
  if (r.v == 2) {
    json::array files;
    for (const auto& a : f.files) files.push_back(a.ToJSON());
    json::object plain{{"thread", f.files_thread.value_or(f.thread)}, {"files", std::move(files)}};
    auto files_key = protect::ReplyFilesKey(*key);
    if (!files_key) return files_key.error();
    auto sealed = keywrap::AESSeal(*files_key, AsBytes(ToJSON(plain)));
    if (!sealed) return sealed.error();
    r.files_iv = sealed->nonce;
    r.files_ct = sealed->ciphertext;
    content["files"] =
        json::object{{"count", f.files_count.value_or(static_cast<int64_t>(f.files.size()))},
                     {"hash", HexEncode(protect::ContentHash(r.files_iv, r.files_ct))}};
  }
  auto sealed = keywrap::AESSeal(*key, AsBytes(ToJSON(content)));
  if (!sealed) return sealed.error();
  r.iv = sealed->nonce;
  r.ct = sealed->ciphertext;

  Bytes author(protect::kReplyFromPlainSize, 0);
  std::copy(f.author.begin(), f.author.end(), author.begin());
  auto from = keywrap::SealBytes(AsBytes(protect::kSecureReplyFromTag), author, f.reply_pub);
  if (!from) return from.error();
  r.from_sealed = *from;
  auto wrap = keywrap::SealBytes(AsBytes(protect::kSecureReplyWrapTag), *key, f.reply_pub);
  if (!wrap) return wrap.error();
  r.wrap_sender = *wrap;
  auto link = protect::WrapUnder(crypto::RandomOrDie(32), *key);
  if (!link) return link.error();
  r.wrap_link = *link;
  r.key_commit = protect::KeyCommit(*key);
  protect::SignSecureReply(r, gateway);
  return protect::BuiltSecureReply{r, protect::ReplyEnvelope(r, f.sender_address)};
}

}  // namespace corvane::test
