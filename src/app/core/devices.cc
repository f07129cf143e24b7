#include "app/core/devices.h"

#include <set>

#include "app/core/identity.h"
#include "app/core/network.h"
#include "app/core/vault.h"
#include "base/encoding.h"
#include "base/log.h"
#include "base/text.h"
#include "crypto/crypto.h"
#include "protect/email.h"
#include "protect/identity.h"

namespace corvane::app {
namespace {

constexpr size_t kSecretSize = 32;

// The node's refusal of a second reveal for the same request. The node names its refusals only
// in words, so this is where the one the link acts on gets its kind.
constexpr std::string_view kNodeAlreadyRevealed = "already revealed";

// The node service's refusal in an answer of the form {"error": text}.
corvane::Status AnswerStatus(const json::value& answer) {
  if (!answer.is_object()) return Error("the network's answer is not a JSON object");
  auto err = GetString(answer.as_object(), "error");
  if (!err) return err.error();
  if (*err == kNodeAlreadyRevealed) return Error(ErrorKind::kAlreadyDone, *err);
  if (!err->empty()) return Error(*err);
  return Ok();
}

Result<Bytes> RandomSecret(const char* failure) {
  Bytes b(kSecretSize);
  if (!crypto::RandomBytes(b.data(), b.size())) return Error(failure);
  return b;
}

// Leaves the last character of a UTF-8 text out (a whole sequence, never half of one).
void DropLastChar(std::string& s) {
  size_t n = s.size();
  if (n == 0) return;
  --n;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

}  // namespace

std::string DeviceName(std::string_view name, std::string_view fallback) {
  std::string out = TrimSpace(name);
  // A certificate allows 60 bytes; counting characters would let 60 accented letters through
  // and every reader would then refuse the certificate.
  while (out.size() > kMaxDeviceName) DropLastChar(out);
  if (out.empty()) return std::string(fallback);
  return out;
}

json::value LinkStatus::ToJSON() const {
  json::object o;
  if (paired) o["paired"] = true;
  if (waiting) o["waiting"] = true;
  if (!code.empty()) o["code"] = code;
  if (ended) o["ended"] = true;
  if (!error.empty()) o["error"] = error;
  return o;
}

json::value LinkRequest::ToJSON() const {
  return json::object{{"id", id},
                      {"name", name},
                      {"answered", answered},
                      {"ready", ready},
                      {"elsewhere", elsewhere}};
}

json::value Device::ToJSON() const {
  return json::object{{"name", name}, {"ed_pub", ed_pub}, {"since", since}, {"revoked", revoked}};
}

DeviceLinks::DeviceLinks(Identity& identity, const Network& network)
    : identity_(identity), network_(network) {}

// --- the new device ---

corvane::Status DeviceLinks::SetupDevice(std::string_view email_in, std::string_view passphrase,
                                         std::string_view name) {
  const std::string email = protect::NormalizeEmail(email_in);
  if (!protect::ValidEmail(email)) return Error(kBadEmail);
  if (passphrase.size() < kMinPassphrase) return Error(kShortPassphrase);

  auto hold = LockVault();
  auto vault = LoadVault();
  if (!vault) return vault.error();
  if (*vault) return Error(kAlreadySetUp);

  auto seed = RandomSecret(kNoRandomDevice);
  if (!seed) return seed.error();
  std::string secret = "device:" + HexEncode(*seed);
  SecureWipe(*seed);
  auto keys = DeriveKeys(secret);

  DeviceMarker marker{email, DeviceName(name, kDefaultDeviceName)};
  corvane::Status saved = SaveDeviceVault(secret, passphrase, marker, keys->address);
  SecureWipe(secret);
  if (!saved) return saved;
  identity_.AdoptDevice(keys, email, std::string(passphrase), marker);
  hold.unlock();
  LogInfo("device set up", {{"address", keys->address}, {"name", marker.name}});
  return Ok();
}

corvane::Status DeviceLinks::StartLink() {
  auto cur = identity_.current();
  if (!cur) return cur.error();
  auto marker = identity_.device_marker();
  if (!marker) return Error(kNeedsNoLinking);
  const std::string name = marker->name;
  auto remote = network_.identity(cur->email, true);
  if (!remote) return remote.error();
  if (!remote->found) return Error(kNoAccountYet);

  auto r = RandomSecret(kNoRandomness);
  if (!r) return r.error();
  const Keys& k = *cur->keys;
  protect::PairRequest req;
  req.account = remote->address;
  req.email = protect::NormalizeEmail(cur->email);
  req.name = name;
  req.ed_pub = k.ed_pub;
  req.enc_pub = k.enc_pub;
  req.commit = protect::PairCommit(req.account, k.ed_pub, k.enc_pub, *r);
  json::value body = req.ToJSON();
  // A new request carries no identifier (nor nonce, reveal or time: they are left out anyway).
  body.as_object().erase("id");
  body.as_object().erase("created_nano");

  json::value answer;
  if (auto st = network_.node().post("/api/protect/pair/request", body, &answer); !st) return st;
  if (auto st = AnswerStatus(answer); !st) return st;
  auto id = GetString(answer.as_object(), "id");
  if (!id) return id.error();
  if (id->empty()) return Error(kNetworkSilent);

  MutexLock l(mu_);
  link_ = LinkState{*id, remote->address, std::move(*r), std::nullopt};
  return Ok();
}

LinkStatus DeviceLinks::LinkProgress() {
  LinkStatus out;
  auto cur = identity_.current();
  if (!cur) {
    out.error = cur.error().text();
    return out;
  }
  if (DevicePaired()) {
    MutexLock l(mu_);
    link_.reset();
    out.paired = true;
    return out;
  }
  std::optional<LinkState> link;
  {
    MutexLock l(mu_);
    link = link_;
  }
  if (!link) {
    out.ended = true;
    return out;
  }

  json::value answer;
  if (auto st =
          network_.node().post("/api/protect/pair/status", json::object{{"id", link->id}}, &answer);
      !st) {
    out.error = st.error().text();
    return out;
  }
  if (auto st = AnswerStatus(answer); !st) {
    out.error = st.error().text();
    return out;
  }
  auto req = protect::PairRequest::FromJSON(answer);
  if (!req) {
    out.error = req.error().text();
    return out;
  }
  if (req->id.empty() || req->closed) {
    out.ended = true;
    return out;
  }
  if (req->nonce.empty()) {
    out.waiting = true;
    return out;
  }
  if (link->nonce && *link->nonce != req->nonce) {
    out.ended = true;
    return out;
  }
  if (!link->nonce) {
    json::object reveal{{"id", link->id}, {"reveal", Base64Encode(link->r)}};
    json::value revealed;
    if (auto st = network_.node().post("/api/protect/pair/reveal", reveal, &revealed); !st) {
      out.error = st.error().text();
      return out;
    }
    // Another poll of the same link may have revealed it first.
    if (auto st = AnswerStatus(revealed); !st && !st.error().Is(ErrorKind::kAlreadyDone)) {
      out.error = st.error().text();
      return out;
    }
    MutexLock l(mu_);
    // A restart in the meantime made a new link; its state is not ours to change.
    if (link_ && link_->id == link->id && link_->r == link->r) link_->nonce = req->nonce;
  }
  const Keys& k = *cur->keys;
  out.code = protect::PairCode(link->account, k.ed_pub, k.enc_pub, link->r, req->nonce);
  return out;
}

bool DeviceLinks::DevicePaired() const {
  auto cur = identity_.current();
  if (!cur || !identity_.IsDevice()) return false;
  auto remote = network_.identity(cur->email, true);
  return remote && remote->paired(cur->keys.get());
}

std::vector<mail::Reader> DeviceLinks::OwnReaders(const Keys& keys, std::string_view email) const {
  std::vector<mail::Reader> out{{keys.address, keys.enc_pub}};
  if (identity_.IsDevice()) {
    auto account = network_.identity(email, false);
    if (account && account->found && account->enc_pub.size() == crypto::kX25519Size)
      out.push_back({account->address, account->enc_pub});
  }
  return out;
}

// --- the account computer ---

protect::PairSigned DeviceLinks::SignedPair(const Keys& keys, std::string_view id, ByteView nonce,
                                            const std::function<Bytes(int64_t)>& signable) const {
  protect::PairSigned s;
  s.ts_nano = network_.Now();
  s.signature = keys.signing.Sign(signable(s.ts_nano));
  s.account = keys.address;
  s.account_pub = keys.ed_pub;
  s.id = std::string(id);
  s.nonce = Bytes(nonce.begin(), nonce.end());
  return s;
}

Result<std::vector<protect::PairRequest>> DeviceLinks::PendingLinks(const Keys& keys) const {
  const std::string address = keys.address;
  auto signed_list =
      SignedPair(keys, "", {}, [&](int64_t t) { return protect::PairListSignable(address, t); });
  json::value answer;
  if (auto st = network_.node().post("/api/protect/pair/pending", signed_list.ToJSON(), &answer);
      !st)
    return st.error();
  if (auto st = AnswerStatus(answer); !st) return st.error();
  std::vector<protect::PairRequest> out;
  const json::value* list = answer.as_object().if_contains("requests");
  if (list == nullptr || list->is_null()) return out;
  if (!list->is_array()) return Error("the network's list of link requests is not a list");
  for (const auto& item : list->as_array()) {
    // A request that does not read is left out, like any record that does not check.
    if (auto r = protect::PairRequest::FromJSON(item); r) out.push_back(std::move(*r));
  }
  return out;
}

std::map<std::string, LinkAnswerState>& DeviceLinks::AnswersLocked() {
  const int64_t t = network_.Now();
  std::erase_if(link_answers_, [&](const auto& kv) {
    return t - kv.second.at > std::chrono::nanoseconds(kLinkAnswerLifetime).count();
  });
  return link_answers_;
}

Result<std::vector<LinkRequest>> DeviceLinks::LinkRequests() {
  auto cur = identity_.AccountKeys();
  if (!cur) return cur.error();
  auto pending = PendingLinks(*cur->keys);
  if (!pending) return pending.error();
  std::vector<LinkRequest> out;
  MutexLock l(mu_);
  auto& answers = AnswersLocked();
  for (const auto& r : *pending) {
    LinkRequest lr;
    lr.id = r.id;
    lr.name = r.name;
    lr.answered = answers.count(r.id) > 0;
    lr.ready = lr.answered && !r.reveal.empty();
    lr.elsewhere = !r.nonce.empty() && !lr.answered;
    out.push_back(std::move(lr));
  }
  return out;
}

corvane::Status DeviceLinks::LinkAnswer(std::string_view id_in) {
  auto cur = identity_.AccountKeys();
  if (!cur) return cur.error();
  const std::string id(id_in);
  std::optional<Bytes> held;
  {
    MutexLock l(mu_);
    auto& answers = AnswersLocked();
    if (auto it = answers.find(id); it != answers.end()) held = it->second.nonce;
  }
  Bytes nonce;
  if (held) {
    nonce = *held;  // answering again sends the same nonce
  } else {
    auto fresh = RandomSecret(kNoRandomness);
    if (!fresh) return fresh.error();
    nonce = std::move(*fresh);
  }
  const std::string address = cur->keys->address;
  auto s = SignedPair(*cur->keys, id, nonce,
                      [&](int64_t t) { return protect::PairNonceSignable(address, id, nonce, t); });
  json::value answer;
  if (auto st = network_.node().post("/api/protect/pair/answer", s.ToJSON(), &answer); !st)
    return st;
  if (auto st = AnswerStatus(answer); !st) return st;

  MutexLock l(mu_);
  auto& answers = AnswersLocked();
  int tries = 0;
  if (auto it = answers.find(id); it != answers.end()) tries = it->second.tries;
  answers[id] = LinkAnswerState{nonce, tries, network_.Now()};
  return Ok();
}

corvane::Status DeviceLinks::LinkRefuse(std::string_view id_in) {
  auto cur = identity_.AccountKeys();
  if (!cur) return cur.error();
  const std::string id(id_in);
  const std::string address = cur->keys->address;
  auto s = SignedPair(*cur->keys, id, {},
                      [&](int64_t t) { return protect::PairCloseSignable(address, id, t); });
  // The outcome is not read: the request is forgotten here whatever the network says.
  (void)network_.node().post("/api/protect/pair/close", s.ToJSON(), nullptr);
  MutexLock l(mu_);
  AnswersLocked().erase(id);
  return Ok();
}

Result<std::string> DeviceLinks::LinkConfirm(std::string_view id_in, std::string_view code,
                                             bool* retry, int* tries_left) {
  bool dummy;
  if (retry == nullptr) retry = &dummy;
  *retry = false;
  auto cur = identity_.AccountKeys();
  if (!cur) return cur.error();
  const std::string id(id_in);
  LinkAnswerState held;
  {
    MutexLock l(mu_);
    auto& answers = AnswersLocked();
    auto it = answers.find(id);
    if (it == answers.end()) return Error(kStartAgainList);
    held = it->second;
  }

  auto pending = PendingLinks(*cur->keys);
  if (!pending) {
    *retry = true;
    return pending.error();
  }
  const protect::PairRequest* req = nullptr;
  for (const auto& r : *pending) {
    if (r.id == id) req = &r;  // the last one listed wins
  }
  if (req == nullptr) return Error(kRequestEnded);
  if (req->reveal.empty()) {
    *retry = true;
    return Error(kNoCodeYet);
  }
  const std::string& own = cur->keys->address;
  if (req->nonce != held.nonce || req->ed_pub.size() != crypto::kEd25519PublicSize ||
      req->enc_pub.size() != crypto::kX25519Size ||
      protect::PairCommit(own, req->ed_pub, req->enc_pub, req->reveal) != req->commit) {
    (void)LinkRefuse(id);
    return Error(kChangedOnTheWay);
  }

  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits == protect::PairCode(own, req->ed_pub, req->enc_pub, req->reveal, held.nonce)) {
    if (auto st = CertifyDevice(HexEncode(req->ed_pub), HexEncode(req->enc_pub), req->name); !st) {
      *retry = true;
      return st.error();
    }
    const std::string name = req->name;
    (void)LinkRefuse(id);
    LogInfo("device linked", {{"name", name}});
    return name;
  }

  int tries;
  {
    MutexLock l(mu_);
    auto& answers = AnswersLocked();
    auto it = answers.find(id);
    if (it == answers.end()) it = answers.emplace(id, held).first;
    tries = ++it->second.tries;
  }
  if (tries < kMaxLinkTries) {
    *retry = true;
    if (tries_left) *tries_left = kMaxLinkTries - tries;
    return Error(kWrongCode);
  }
  (void)LinkRefuse(id);
  return Error(kCodesDidNotMatch);
}

corvane::Status DeviceLinks::CertifyDevice(std::string_view ed_hex, std::string_view enc_hex,
                                           std::string_view name) {
  auto cur = identity_.AccountKeys();
  if (!cur) return cur.error();
  auto ed = HexDecode(TrimSpace(ed_hex));
  auto enc = HexDecode(TrimSpace(enc_hex));
  if (!ed || !enc || ed->size() != crypto::kEd25519PublicSize ||
      enc->size() != crypto::kX25519Size)
    return Error(kNotPairingCode);
  const Keys& k = *cur->keys;
  protect::DeviceCert cert;
  cert.email = protect::NormalizeEmail(cur->email);
  cert.account = k.address;
  cert.account_pub = k.ed_pub;
  cert.ed_pub = std::move(*ed);
  cert.enc_pub = std::move(*enc);
  cert.name = DeviceName(name, kDefaultCertName);
  cert.ts_nano = network_.Now();
  cert.signature = k.signing.Sign(protect::DeviceSignable(cert));
  return PostRecord("/api/protect/device", cert.ToJSON());
}

corvane::Status DeviceLinks::RevokeDevice(std::string_view ed_hex) {
  auto cur = identity_.AccountKeys();
  if (!cur) return cur.error();
  auto ed = HexDecode(TrimSpace(ed_hex));
  if (!ed || ed->size() != crypto::kEd25519PublicSize) return Error(kNotDeviceKey);
  const Keys& k = *cur->keys;
  protect::DeviceRevocation rev;
  rev.email = protect::NormalizeEmail(cur->email);
  rev.account = k.address;
  rev.account_pub = k.ed_pub;
  rev.ed_pub = std::move(*ed);
  rev.ts_nano = network_.Now();
  rev.signature = k.signing.Sign(protect::DeviceRevocationSignable(rev));
  if (auto st = PostRecord("/api/protect/device/revoke", rev.ToJSON()); !st) return st;
  LogInfo("device withdrawn", {{"ed_pub", HexEncode(rev.ed_pub)}});
  return Ok();
}

Result<std::vector<Device>> DeviceLinks::Devices() const {
  auto cur = identity_.current();
  if (!cur) return cur.error();
  auto remote = network_.identity(cur->email, true);
  if (!remote) return remote.error();
  std::vector<Device> out;
  if (!remote->found) return out;
  std::set<std::string> revoked;
  for (const auto& r : remote->device_revocations) revoked.insert(HexEncode(r->ed_pub));
  for (const auto& c : remote->devices) {
    Device d;
    d.name = c->name;
    d.ed_pub = HexEncode(c->ed_pub);
    d.since = c->ts_nano;
    d.revoked = revoked.count(d.ed_pub) > 0;
    out.push_back(std::move(d));
  }
  return out;
}

corvane::Status DeviceLinks::PostRecord(std::string_view path, const json::value& record) const {
  json::value answer;
  if (auto st = network_.node().post(path, record, &answer); !st) return st;
  return AnswerStatus(answer);
}

// --- routes ---

Result<json::value> HandleSetupDevice(DeviceLinks& links, const json::object& req) {
  auto email = GetString(req, "email", true);
  if (!email) return email.error();
  auto passphrase = GetString(req, "passphrase", true);
  if (!passphrase) return passphrase.error();
  auto name = GetString(req, "name", true);
  if (!name) return name.error();
  auto st = links.SetupDevice(*email, *passphrase, *name);
  SecureWipe(*passphrase);
  if (!st) return st.error();
  json::object out{{"ok", true}};
  if (auto linked = links.StartLink(); !linked) out["link_error"] = linked.error().text();
  return out;
}

json::value HandleLinkStatus(DeviceLinks& links) { return links.LinkProgress().ToJSON(); }

Result<json::value> HandleLinkRestart(DeviceLinks& links) {
  if (auto st = links.StartLink(); !st) return st.error();
  return json::object{{"ok", true}};
}

Result<json::value> HandleLinkRequests(DeviceLinks& links) {
  auto list = links.LinkRequests();
  if (!list) return list.error();
  json::array out;
  for (const auto& r : *list) out.push_back(r.ToJSON());
  return json::object{{"requests", std::move(out)}};
}

Result<json::value> HandleLinkAnswer(DeviceLinks& links, const json::object& req) {
  auto id = GetString(req, "id", true);
  if (!id) return id.error();
  if (auto st = links.LinkAnswer(*id); !st) return st.error();
  return json::object{{"ok", true}};
}

Result<json::value> HandleLinkRefuse(DeviceLinks& links, const json::object& req) {
  auto id = GetString(req, "id", true);
  if (!id) return id.error();
  if (auto st = links.LinkRefuse(*id); !st) return st.error();
  return json::object{{"ok", true}};
}

Result<json::value> HandleLinkConfirm(DeviceLinks& links, const json::object& req) {
  auto id = GetString(req, "id", true);
  if (!id) return json::object{{"error", id.error().text()}, {"retry", false}};
  auto code = GetString(req, "code", true);
  if (!code) return json::object{{"error", code.error().text()}, {"retry", false}};
  bool retry = false;
  int tries_left = 0;
  auto name = links.LinkConfirm(*id, *code, &retry, &tries_left);
  if (!name) {
    json::object out{{"error", name.error().text()}, {"retry", retry}};
    if (retry) out["tries_left"] = tries_left;
    return out;
  }
  return json::object{{"ok", true}, {"name", *name}};
}

Result<json::value> HandleDevices(DeviceLinks& links) {
  auto list = links.Devices();
  if (!list) return list.error();
  json::array out;
  for (const auto& d : *list) out.push_back(d.ToJSON());
  return json::object{{"devices", std::move(out)}};
}

Result<json::value> HandleRevokeDevice(DeviceLinks& links, const json::object& req) {
  auto ed = GetString(req, "edpub", true);
  if (!ed) return ed.error();
  if (auto st = links.RevokeDevice(*ed); !st) return st.error();
  return json::object{{"ok", true}};
}

}  // namespace corvane::app
