#include "app/core/devices.h"

#include <mutex>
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

// The node service's refusal in an answer of the form {"error": text}.
corvane::Status answerStatus(const json::value& answer) {
  if (!answer.is_object()) return Error("the network's answer is not a JSON object");
  auto err = GetString(answer.as_object(), "error");
  if (!err) return err.error();
  if (!err->empty()) return Error(*err);
  return Ok();
}

Result<Bytes> randomSecret(const char* failure) {
  Bytes b(kSecretSize);
  if (!crypto::RandomBytes(b.data(), b.size())) return Error(failure);
  return b;
}

// Leaves the last character of a UTF-8 text out (a whole sequence, never half of one).
void dropLastChar(std::string& s) {
  size_t n = s.size();
  if (n == 0) return;
  --n;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

}  // namespace

std::string deviceName(std::string_view name, std::string_view fallback) {
  std::string out = TrimSpace(name);
  // A certificate allows 60 bytes; counting characters would let 60 accented letters through
  // and every reader would then refuse the certificate.
  while (out.size() > kMaxDeviceName) dropLastChar(out);
  if (out.empty()) return std::string(fallback);
  return out;
}

json::value LinkStatus::ToJSON() const {
  json::object o;
  if (Paired) o["paired"] = true;
  if (Waiting) o["waiting"] = true;
  if (!Code.empty()) o["code"] = Code;
  if (Ended) o["ended"] = true;
  if (!Error.empty()) o["error"] = Error;
  return o;
}

json::value LinkRequest::ToJSON() const {
  return json::object{{"id", ID},
                      {"name", Name},
                      {"answered", Answered},
                      {"ready", Ready},
                      {"elsewhere", Elsewhere}};
}

json::value Device::ToJSON() const {
  return json::object{{"name", Name}, {"ed_pub", EdPub}, {"since", Since}, {"revoked", Revoked}};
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

  auto seed = randomSecret(kNoRandomDevice);
  if (!seed) return seed.error();
  std::string secret = "device:" + HexEncode(*seed);
  SecureWipe(*seed);
  auto keys = DeriveKeys(secret);

  DeviceMarker marker{email, deviceName(name, kDefaultDeviceName)};
  corvane::Status saved = saveDeviceVault(secret, passphrase, marker, keys->Address);
  SecureWipe(secret);
  if (!saved) return saved;
  identity_.adoptDevice(keys, email, std::string(passphrase), marker);
  hold.unlock();
  LogInfo("device set up", {{"address", keys->Address}, {"name", marker.Name}});
  return Ok();
}

corvane::Status DeviceLinks::StartLink() {
  auto cur = identity_.current();
  if (!cur) return cur.error();
  auto marker = identity_.deviceMarker();
  if (!marker) return Error(kNeedsNoLinking);
  const std::string name = marker->Name;
  auto remote = network_.identity(cur->email, true);
  if (!remote) return remote.error();
  if (!remote->Found) return Error(kNoAccountYet);

  auto r = randomSecret(kNoRandomness);
  if (!r) return r.error();
  const Keys& k = *cur->keys;
  protect::PairRequest req;
  req.Account = remote->Address;
  req.Email = protect::NormalizeEmail(cur->email);
  req.Name = name;
  req.EdPub = k.EdPub;
  req.EncPub = k.EncPub;
  req.Commit = protect::PairCommit(req.Account, k.EdPub, k.EncPub, *r);
  json::value body = req.ToJSON();
  // A new request carries no identifier (nor nonce, reveal or time: they are left out anyway).
  body.as_object().erase("id");
  body.as_object().erase("created_nano");

  json::value answer;
  if (auto st = network_.node().post("/api/protect/pair/request", body, &answer); !st) return st;
  if (auto st = answerStatus(answer); !st) return st;
  auto id = GetString(answer.as_object(), "id");
  if (!id) return id.error();
  if (id->empty()) return Error(kNetworkSilent);

  std::lock_guard<std::mutex> l(mu_);
  link_ = linkState{*id, remote->Address, std::move(*r), std::nullopt};
  return Ok();
}

LinkStatus DeviceLinks::LinkProgress() {
  LinkStatus out;
  auto cur = identity_.current();
  if (!cur) {
    out.Error = cur.error().text();
    return out;
  }
  if (DevicePaired()) {
    std::lock_guard<std::mutex> l(mu_);
    link_.reset();
    out.Paired = true;
    return out;
  }
  std::optional<linkState> link;
  {
    std::lock_guard<std::mutex> l(mu_);
    link = link_;
  }
  if (!link) {
    out.Ended = true;
    return out;
  }

  json::value answer;
  if (auto st =
          network_.node().post("/api/protect/pair/status", json::object{{"id", link->id}}, &answer);
      !st) {
    out.Error = st.error().text();
    return out;
  }
  if (auto st = answerStatus(answer); !st) {
    out.Error = st.error().text();
    return out;
  }
  auto req = protect::PairRequest::FromJSON(answer);
  if (!req) {
    out.Error = req.error().text();
    return out;
  }
  if (req->ID.empty() || req->Closed) {
    out.Ended = true;
    return out;
  }
  if (req->Nonce.empty()) {
    out.Waiting = true;
    return out;
  }
  if (link->nonce && *link->nonce != req->Nonce) {
    out.Ended = true;
    return out;
  }
  if (!link->nonce) {
    json::object reveal{{"id", link->id}, {"reveal", Base64Encode(link->r)}};
    json::value revealed;
    if (auto st = network_.node().post("/api/protect/pair/reveal", reveal, &revealed); !st) {
      out.Error = st.error().text();
      return out;
    }
    if (auto st = answerStatus(revealed); !st && st.error().text() != "already revealed") {
      out.Error = st.error().text();
      return out;
    }
    std::lock_guard<std::mutex> l(mu_);
    // A restart in the meantime made a new link; its state is not ours to change.
    if (link_ && link_->id == link->id && link_->r == link->r) link_->nonce = req->Nonce;
  }
  const Keys& k = *cur->keys;
  out.Code = protect::PairCode(link->account, k.EdPub, k.EncPub, link->r, req->Nonce);
  return out;
}

bool DeviceLinks::DevicePaired() const {
  auto cur = identity_.current();
  if (!cur || !identity_.IsDevice()) return false;
  auto remote = network_.identity(cur->email, true);
  return remote && remote->paired(cur->keys.get());
}

std::vector<mail::Reader> DeviceLinks::ownReaders(const Keys& keys, std::string_view email) const {
  std::vector<mail::Reader> out{{keys.Address, keys.EncPub}};
  if (identity_.IsDevice()) {
    auto account = network_.identity(email, false);
    if (account && account->Found && account->EncPub.size() == crypto::kX25519Size)
      out.push_back({account->Address, account->EncPub});
  }
  return out;
}

// --- the account computer ---

protect::PairSigned DeviceLinks::signedPair(const Keys& keys, std::string_view id, ByteView nonce,
                                            const std::function<Bytes(int64_t)>& signable) const {
  protect::PairSigned s;
  s.TsNano = network_.Now();
  s.Signature = keys.Signing.Sign(signable(s.TsNano));
  s.Account = keys.Address;
  s.AccountPub = keys.EdPub;
  s.ID = std::string(id);
  s.Nonce = Bytes(nonce.begin(), nonce.end());
  return s;
}

Result<std::vector<protect::PairRequest>> DeviceLinks::pendingLinks(const Keys& keys) const {
  const std::string address = keys.Address;
  auto signed_list = signedPair(
      keys, "", {}, [&](int64_t t) { return protect::PairListSignable(address, t); });
  json::value answer;
  if (auto st = network_.node().post("/api/protect/pair/pending", signed_list.ToJSON(), &answer);
      !st)
    return st.error();
  if (auto st = answerStatus(answer); !st) return st.error();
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

std::map<std::string, linkAnswer>& DeviceLinks::answersLocked() {
  const int64_t t = network_.Now();
  std::erase_if(link_answers_,
                [&](const auto& kv) { return t - kv.second.at > kLinkAnswerLifetime; });
  return link_answers_;
}

Result<std::vector<LinkRequest>> DeviceLinks::LinkRequests() {
  auto cur = identity_.accountKeys();
  if (!cur) return cur.error();
  auto pending = pendingLinks(*cur->keys);
  if (!pending) return pending.error();
  std::vector<LinkRequest> out;
  std::lock_guard<std::mutex> l(mu_);
  auto& answers = answersLocked();
  for (const auto& r : *pending) {
    LinkRequest lr;
    lr.ID = r.ID;
    lr.Name = r.Name;
    lr.Answered = answers.count(r.ID) > 0;
    lr.Ready = lr.Answered && !r.Reveal.empty();
    lr.Elsewhere = !r.Nonce.empty() && !lr.Answered;
    out.push_back(std::move(lr));
  }
  return out;
}

corvane::Status DeviceLinks::LinkAnswer(std::string_view id_in) {
  auto cur = identity_.accountKeys();
  if (!cur) return cur.error();
  const std::string id(id_in);
  std::optional<Bytes> held;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& answers = answersLocked();
    if (auto it = answers.find(id); it != answers.end()) held = it->second.nonce;
  }
  Bytes nonce;
  if (held) {
    nonce = *held;  // answering again sends the same nonce
  } else {
    auto fresh = randomSecret(kNoRandomness);
    if (!fresh) return fresh.error();
    nonce = std::move(*fresh);
  }
  const std::string address = cur->keys->Address;
  auto s = signedPair(*cur->keys, id, nonce, [&](int64_t t) {
    return protect::PairNonceSignable(address, id, nonce, t);
  });
  json::value answer;
  if (auto st = network_.node().post("/api/protect/pair/answer", s.ToJSON(), &answer); !st)
    return st;
  if (auto st = answerStatus(answer); !st) return st;

  std::lock_guard<std::mutex> l(mu_);
  auto& answers = answersLocked();
  int tries = 0;
  if (auto it = answers.find(id); it != answers.end()) tries = it->second.tries;
  answers[id] = linkAnswer{nonce, tries, network_.Now()};
  return Ok();
}

corvane::Status DeviceLinks::LinkRefuse(std::string_view id_in) {
  auto cur = identity_.accountKeys();
  if (!cur) return cur.error();
  const std::string id(id_in);
  const std::string address = cur->keys->Address;
  auto s = signedPair(*cur->keys, id, {},
                      [&](int64_t t) { return protect::PairCloseSignable(address, id, t); });
  // The outcome is not read: the request is forgotten here whatever the network says.
  (void)network_.node().post("/api/protect/pair/close", s.ToJSON(), nullptr);
  std::lock_guard<std::mutex> l(mu_);
  answersLocked().erase(id);
  return Ok();
}

Result<std::string> DeviceLinks::LinkConfirm(std::string_view id_in, std::string_view code,
                                             bool* retry, int* tries_left) {
  bool dummy;
  if (retry == nullptr) retry = &dummy;
  *retry = false;
  auto cur = identity_.accountKeys();
  if (!cur) return cur.error();
  const std::string id(id_in);
  linkAnswer held;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& answers = answersLocked();
    auto it = answers.find(id);
    if (it == answers.end()) return Error(kStartAgainList);
    held = it->second;
  }

  auto pending = pendingLinks(*cur->keys);
  if (!pending) {
    *retry = true;
    return pending.error();
  }
  const protect::PairRequest* req = nullptr;
  for (const auto& r : *pending) {
    if (r.ID == id) req = &r;  // the last one listed wins
  }
  if (req == nullptr) return Error(kRequestEnded);
  if (req->Reveal.empty()) {
    *retry = true;
    return Error(kNoCodeYet);
  }
  const std::string& own = cur->keys->Address;
  if (req->Nonce != held.nonce || req->EdPub.size() != crypto::kEd25519PublicSize ||
      req->EncPub.size() != crypto::kX25519Size ||
      protect::PairCommit(own, req->EdPub, req->EncPub, req->Reveal) != req->Commit) {
    (void)LinkRefuse(id);
    return Error(kChangedOnTheWay);
  }

  std::string digits;
  for (char c : code) {
    if (c >= '0' && c <= '9') digits.push_back(c);
  }
  if (digits == protect::PairCode(own, req->EdPub, req->EncPub, req->Reveal, held.nonce)) {
    if (auto st = CertifyDevice(HexEncode(req->EdPub), HexEncode(req->EncPub), req->Name); !st) {
      *retry = true;
      return st.error();
    }
    const std::string name = req->Name;
    (void)LinkRefuse(id);
    LogInfo("device linked", {{"name", name}});
    return name;
  }

  int tries;
  {
    std::lock_guard<std::mutex> l(mu_);
    auto& answers = answersLocked();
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
  auto cur = identity_.accountKeys();
  if (!cur) return cur.error();
  auto ed = HexDecode(TrimSpace(ed_hex));
  auto enc = HexDecode(TrimSpace(enc_hex));
  if (!ed || !enc || ed->size() != crypto::kEd25519PublicSize ||
      enc->size() != crypto::kX25519Size)
    return Error(kNotPairingCode);
  const Keys& k = *cur->keys;
  protect::DeviceCert cert;
  cert.Email = protect::NormalizeEmail(cur->email);
  cert.Account = k.Address;
  cert.AccountPub = k.EdPub;
  cert.EdPub = std::move(*ed);
  cert.EncPub = std::move(*enc);
  cert.Name = deviceName(name, kDefaultCertName);
  cert.TsNano = network_.Now();
  cert.Signature = k.Signing.Sign(protect::DeviceSignable(cert));
  return postRecord("/api/protect/device", cert.ToJSON());
}

corvane::Status DeviceLinks::RevokeDevice(std::string_view ed_hex) {
  auto cur = identity_.accountKeys();
  if (!cur) return cur.error();
  auto ed = HexDecode(TrimSpace(ed_hex));
  if (!ed || ed->size() != crypto::kEd25519PublicSize) return Error(kNotDeviceKey);
  const Keys& k = *cur->keys;
  protect::DeviceRevocation rev;
  rev.Email = protect::NormalizeEmail(cur->email);
  rev.Account = k.Address;
  rev.AccountPub = k.EdPub;
  rev.EdPub = std::move(*ed);
  rev.TsNano = network_.Now();
  rev.Signature = k.Signing.Sign(protect::DeviceRevocationSignable(rev));
  if (auto st = postRecord("/api/protect/device/revoke", rev.ToJSON()); !st) return st;
  LogInfo("device withdrawn", {{"ed_pub", HexEncode(rev.EdPub)}});
  return Ok();
}

Result<std::vector<Device>> DeviceLinks::Devices() const {
  auto cur = identity_.current();
  if (!cur) return cur.error();
  auto remote = network_.identity(cur->email, true);
  if (!remote) return remote.error();
  std::vector<Device> out;
  if (!remote->Found) return out;
  std::set<std::string> revoked;
  for (const auto& r : remote->DeviceRevocations) revoked.insert(HexEncode(r->EdPub));
  for (const auto& c : remote->Devices) {
    Device d;
    d.Name = c->Name;
    d.EdPub = HexEncode(c->EdPub);
    d.Since = c->TsNano;
    d.Revoked = revoked.count(d.EdPub) > 0;
    out.push_back(std::move(d));
  }
  return out;
}

corvane::Status DeviceLinks::postRecord(std::string_view path, const json::value& record) const {
  json::value answer;
  if (auto st = network_.node().post(path, record, &answer); !st) return st;
  return answerStatus(answer);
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
