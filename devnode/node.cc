/*
 * Answers the node's HTTP API and anchors what it stores. Handle routes a request to a method that
 * decodes the record, runs its own check and writes it to the store; the lookups read the stored
 * JSON back. CloseEpoch gathers records not yet anchored, builds an epoch chained to the previous
 * one by height and master hash, and stores one anchor per record for later lookups. It runs on a
 * timer thread and on demand. Separate mutexes guard the mail codes, the injected faults, the
 * attestation queue and the epochs, while the keys and organisations are set up by Node::New
 * before requests arrive.
 */
#include "devnode/node.h"

#include <charconv>
#include <cstdio>

#include "anchor/verify.h"
#include "anchor/wire.h"
#include "app/node/gateway_trust.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/text.h"
#include "base/time.h"
#include "devnode/anchoring.h"
#include "devnode/smtp_mailer.h"
#include "protect/attestation.h"
#include "protect/email.h"
#include "protect/identity.h"
#include "protect/org.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.0.0"
#endif

namespace corvane::devnode {
namespace {

// Times in this code are nanoseconds since the Unix epoch, as NowUnixNano gives them, so the spans
// below are nanoseconds too.
constexpr int64_t kSecond = 1000000000LL;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kDay = 86400 * kSecond;
constexpr int64_t kCodeLifetime = 30 * kMinute;
// The same lifetime as kCodeLifetime, for the texts and the answer; the two must be changed
// together.
constexpr int kCodeMinutes = 30;
constexpr int kMaxWrongCodes = 5;
constexpr int64_t kProofLifetime = 365 * kDay;
// The most records one epoch takes, counted over the kinds together. What does not fit stays
// unanchored until a later epoch.
constexpr size_t kEpochBatch = 100000;

// Record kinds in the store.
constexpr char kBinding[] = "binding";
constexpr char kPreviousKey[] = "previous_key";
constexpr char kProof[] = "proof";
constexpr char kAttestation[] = "attestation";
constexpr char kDevice[] = "device";
constexpr char kDeviceRevocation[] = "device_revocation";
constexpr char kEscrow[] = "escrow";
// Differs from the stored kind "attestation": this name goes into the anchor itself and into the
// key under which the anchor is stored. With another value, lookups would miss the anchors already
// in a store.
constexpr char kAttestationKind[] = "protect-attestation";  // the anchored kind

// Accepts a number only if it fills the whole string. from_chars alone would read "12x" as 12;
// here the end pointer stops at the x and the text is refused. Empty and overflowing text fail
// through the error code.
template <typename T>
bool parseNumber(const std::string& s, T& out) {
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Stored kinds that epochs anchor, with the kind their anchors carry.
constexpr std::pair<const char*, const char*> kAnchoredKinds[] = {
    {kAttestation, kAttestationKind}, {kSecureReplyKind, kSecureReplyAnchorKind}};

// The store kind of an anchor, for example "anchor:protect-attestation". CloseEpoch writes under
// it, and attestation() and anchor() must build the same name to find it.
std::string anchorKind(std::string_view kind) { return "anchor:" + std::string(kind); }

Response jsonResponse(const json::value& v, int status = 200) {
  Response r;
  r.status = status;
  r.body = ToJSON(v);
  return r;
}

Response okResponse() {
  json::object o;
  o["ok"] = true;
  return jsonResponse(o);
}

Response notFound() {
  json::object o;
  o["found"] = false;
  return jsonResponse(o, 404);
}

// The refusal of a record: its check's text, word for word.
Response refused(const Error& e) { return ErrorResponse(400, e.text()); }

Response storeFailed(const Error& e) {
  LogWarning("devnode: store failed", {{"reason", e.text()}});
  return ErrorResponse(500, "the development node could not store this: " + e.text());
}

// Text that does not parse becomes null, so one damaged record leaves a gap in an answer instead
// of failing the whole of it.
json::value parseStored(const std::string& text) {
  auto v = ParseJSON(text);
  return v.ok() ? std::move(*v) : json::value(nullptr);
}

// An absent member and one that is not a string both give "", so a caller that must tell absence
// from emptiness has to ask FindFold, as verify() does for the code.
std::string memberText(const json::object& o, std::string_view key) {
  auto s = GetString(o, key, /*fold=*/true);
  return s.ok() ? *s : std::string();
}

// One entry of the gateway list: the issuer signs the gateway's key, the domain and the time
// together. A shown_domain is put in after signing, so the signature no longer matches the entry.
json::value signedAuth(const crypto::Ed25519Key& issuer, ByteView gateway, std::string domain,
                       int64_t ts, std::string shown_domain = "") {
  app::gatewayAuth a;
  a.GatewayPub.assign(gateway.begin(), gateway.end());
  a.Domain = std::move(domain);
  a.IssuerPub = issuer.Public();
  a.TsNano = ts;
  a.Signature = issuer.Sign(app::gatewayAuthSignable(a.GatewayPub, a.Domain, a.TsNano));
  if (!shown_domain.empty()) a.Domain = shown_domain;  // a forged entry: not what was signed
  return a.ToJSON();
}

// Ends the process when no key can be generated, which lets callers use the result without an
// error path.
crypto::Ed25519Key randomKey() {
  auto k = crypto::Ed25519Key::Generate();
  if (!k.ok()) {
    std::fprintf(stderr, "corvane-devnode: %s\n", k.error().text().c_str());
    std::abort();
  }
  return std::move(*k);
}

// A served anchor as a dishonest node would send it: its votes re-signed by keys outside the
// validator set, or cut to two, fewer than three of four.
void tamperVotes(json::value& anchor, const Faults& f) {
  // Works on the parsed copy that is about to be sent, so the stored anchor keeps its real votes
  // and clearing the faults brings them back.
  if (!f.forged_votes && !f.few_votes) return;
  // The stored anchor nests the epoch under its own "anchor" member. An anchor of another shape is
  // left as it is.
  json::value* e = anchor.is_object() ? anchor.as_object().if_contains("anchor") : nullptr;
  json::object* epoch = e != nullptr ? e->if_object() : nullptr;
  if (epoch == nullptr || !epoch->contains("commit") || !epoch->at("commit").is_array()) return;
  json::array& votes = epoch->at("commit").as_array();
  // Cut before the forging below, so with both faults set the answer carries two votes, both
  // forged.
  if (f.few_votes && votes.size() > 2) votes.resize(2);
  if (!f.forged_votes) return;
  const json::value* master = epoch->if_contains("master_hash");
  if (master == nullptr || !master->is_object()) return;
  // The forged signatures are made over the real commit message, rebuilt from this hash and the
  // height. They therefore fit the message, and what is wrong is the key that made them. Without
  // either value nothing is forged.
  auto hash = types::DataHashFromHex(memberText(master->as_object(), "hash"));
  const json::value* height = master->as_object().if_contains("height");
  boost::system::error_code ec;
  const uint64_t h = height != nullptr ? height->to_number<uint64_t>(ec) : 0;
  if (!hash.ok() || height == nullptr || ec) return;
  const Bytes message = anchor::CommitMessage(h, *hash);
  for (json::value& vote : votes) {
    const crypto::Ed25519Key forger = randomKey();
    // The vote names its validator by the first 32 bytes of the SHA-512 of the forger's public
    // key. A new key for each vote gives each a different signer.
    const auto digest = crypto::SHA512(forger.Public());
    vote = json::object{{"validator", HexEncode(ByteView(digest.data(), 32))},
                        {"pubkey", HexEncode(forger.Public())},
                        {"signature", HexEncode(forger.Sign(message))}};
  }
}

}  // namespace

// Uses the member names that POST /dev/faults reads, so an answer can be sent back to set the same
// state again.
json::value Faults::ToJSON() const {
  json::object o;
  o["busy"] = busy;
  o["busy_path"] = busy_path;
  o["html_errors"] = html_errors;
  o["refuse_v3"] = refuse_v3;
  o["delay_ms"] = delay_ms;
  o["drop_gateways"] = drop_gateways;
  o["bad_gateways"] = bad_gateways;
  o["forged_votes"] = forged_votes;
  o["few_votes"] = few_votes;
  return o;
}

// pairing_ keeps a callback holding `this`, so the node must stay at one address; New creates it
// on the heap and hands out a unique_ptr.
Node::Node(const Options& options, DevKeys keys, crypto::Ed25519Key gateway,
           crypto::Ed25519Key checkpoint, std::unique_ptr<Store> store)
    : options_(options),
      keys_(std::move(keys)),
      gateway_(std::move(gateway)),
      checkpoint_(std::move(checkpoint)),
      store_(std::move(store)),
      pairing_([this](const std::string& email) { return publishedAddress(email); }) {}

// The published account address for an e-mail, trimmed and in lower case so that callers can
// compare it directly. Nothing published, a store failure and a record that does not decode all
// give nullopt.
std::optional<std::string> Node::publishedAddress(const std::string& email) {
  auto text = store_->Get(kBinding, email);
  if (!text.ok() || !*text) return std::nullopt;
  auto b = protect::DecodeRecord<protect::Binding>(**text);
  if (!b.ok()) return std::nullopt;
  return ASCIILower(TrimSpace(b->Address));
}

// The epoch thread uses the members, so it must be joined before they are destroyed. If StopEpochs
// has run already, this call finds no thread to join.
Node::~Node() { StopEpochs(); }

Result<std::unique_ptr<Node>> Node::New(const Options& options, const std::string& data_dir,
                                        DevKeys keys, std::unique_ptr<Store> store) {
  // Later code relies on at least one validator: signing the gateway entries takes an index modulo
  // their number, and epochs use validators[0].
  if (keys.validators.empty()) return Error("the development network needs validators");
  // Without a data folder the path is empty rather than "/gateway.seed", which would point at the
  // root of the file system.
  auto gateway = LoadOrMakeNodeKey(data_dir.empty() ? "" : data_dir + "/gateway.seed");
  if (!gateway.ok()) return gateway.error();
  auto checkpoint = LoadOrMakeNodeKey(data_dir.empty() ? "" : data_dir + "/checkpoint.seed");
  if (!checkpoint.ok()) return checkpoint.error();
  std::unique_ptr<Node> node(new Node(options, std::move(keys), std::move(*gateway),
                                      std::move(*checkpoint), std::move(store)));
  if (auto st = node->signGatewayAuthorisations(); !st.ok()) return st.error();
  Node* n = node.get();
  // The link and viewer parts borrow the node's key and store by reference or pointer, so they are
  // made after the node owns these. The viewer comes second because it also needs secure_.
  auto secure = SecureLinks::New(options, data_dir, n->gateway_, n->store_.get(),
                                 [n](const std::string& email) { return n->publishedAddress(email); });
  if (!secure.ok()) return secure.error();
  node->secure_ = std::move(*secure);
  node->viewer_ = std::make_unique<Viewer>(options, n->secure_.get(), n->store_.get());
  if (!options.orgs_file.empty()) {
    if (auto st = node->loadOrgs(options.orgs_file); !st.ok()) return st.error();
  }
  return node;
}

Status Node::signGatewayAuthorisations() {
  const int64_t now = NowUnixNano();
  size_t i = 0;
  for (const auto& domain : options_.gateway_domains) {
    // Validators take turns. With four of them and five domains, the fifth domain has index 4, and
    // 4 % 4 gives the first validator again.
    const auto& validator = keys_.validators[i++ % keys_.validators.size()];
    gateway_auths_.push_back(signedAuth(validator, gateway_.Public(), domain, now));
  }
  // Two entries no agent may accept, for tests of the agent's checks: one signed by a key
  // outside the validator set, one whose domain differs from what was signed.
  const crypto::Ed25519Key outsider = randomKey();
  // The gateway keys named in the two forged entries. Only their public halves are kept, inside
  // the entries; /dev/info lists them so that a test can look for them.
  const crypto::Ed25519Key rogue1 = randomKey();
  const crypto::Ed25519Key rogue2 = randomKey();
  forged_auths_.push_back(signedAuth(outsider, rogue1.Public(), "example.org", now));
  forged_auths_.push_back(
      signedAuth(keys_.validators[0], rogue2.Public(), "example.org", now, "example.org "));
  return Ok();
}

// The organisations file: {"orgs": [{"domain", "name", "admin_pub", "recovery_pub", "days",
// "verified": {"legal_name", "country", "reg_no"}}]} with keys as standard base64.
Status Node::loadOrgs(const std::string& path) {
  // Any entry that cannot be used makes the whole load fail, and New with it, so the node does not
  // start with part of the file.
  auto text = ReadFile(path, 1 << 20);
  if (!text.ok()) return Error("the organisations file cannot be read: " + text.error().text());
  auto doc = ParseJSON(*text);
  if (!doc.ok()) return Error("the organisations file " + path + ": " + doc.error().text());
  const json::value* list = doc->is_object() ? FindFold(doc->as_object(), "orgs") : nullptr;
  if (!list || !list->is_array()) {
    return Error("the organisations file " + path + " must be {\"orgs\": [...]}");
  }
  const int64_t now = NowUnixNano();
  // Made for the first verified organisation and shared by the rest. It is not written to disk, so
  // each start that needs one signs with a new key.
  std::optional<crypto::Ed25519Key> intermediate;
  for (const json::value& e : list->as_array()) {
    if (!e.is_object()) return Error("the organisations file: each entry must be an object");
    const json::object& o = e.as_object();
    protect::OrgDomain org;
    auto domain = GetString(o, "domain");
    auto name = GetString(o, "name");
    auto admin = GetBase64(o, "admin_pub");
    auto recovery = GetBase64(o, "recovery_pub");
    auto days = GetInt(o, "days");
    // Reports the first failure in the order listed. "days" has to be present as well, though its
    // value may be zero.
    for (const Status& st :
         {Status(domain.ok() ? Ok() : domain.error()), Status(name.ok() ? Ok() : name.error()),
          Status(admin.ok() ? Ok() : admin.error()),
          Status(recovery.ok() ? Ok() : recovery.error()),
          Status(days.ok() ? Ok() : days.error())}) {
      if (!st.ok()) return Error("the organisations file: " + st.error().text());
    }
    org.Domain = *domain;
    org.Name = *name;
    org.AdminPub = *admin;
    org.RecoveryPub = *recovery;
    org.TsNano = now - kDay;  // in force for proofs made a little before this start
    // Zero or a negative number of days means 365. The span counts from TsNano, a day back, so 30
    // days end 29 days after this start.
    org.ExpiresNano = org.TsNano + (*days > 0 ? *days : 365) * kDay;
    org.GatewayPub = gateway_.Public();
    // Signed after the other fields are set, since the signed text is built from them; a field
    // changed later would break the check that follows.
    org.Signature = gateway_.Sign(protect::OrgDomainSignable(org));
    if (auto st = org.Verify(); !st.ok()) {
      return Error("the organisations file: " + org.Domain + ": " + st.error().text());
    }
    Org entry{org.ToJSON(), nullptr};

    // A "verified" member that is not an object is passed over, and identity() then answers null
    // for org_verified.
    if (const json::value* ver = FindFold(o, "verified"); ver && ver->is_object()) {
      if (!keys_.verify_root) {
        return Error(
            "the organisations file asks for a verified organisation, but no "
            "development verification root is known");
      }
      if (!intermediate) {
        intermediate = randomKey();
      }
      auto cert = std::make_shared<protect::VerifyIntermediate>();
      cert->Pub = intermediate->Public();
      cert->RootPub = keys_.verify_root->Public();
      cert->NotBeforeNano = now - kDay;
      // The intermediate is valid from a day ago to 399 days ahead. The record it signs runs from
      // a minute ago to just under 90 days ahead, so it lies wholly inside that span.
      cert->NotAfterNano = now + 399 * kDay;
      cert->Signature = keys_.verify_root->Sign(protect::VerifyIntermediateSignable(*cert));
      auto rec = std::make_shared<protect::OrgVerified>();
      rec->Domain = org.Domain;
      rec->LegalName = memberText(ver->as_object(), "legal_name");
      rec->Country = memberText(ver->as_object(), "country");
      rec->RegNo = memberText(ver->as_object(), "reg_no");
      rec->AdminPub = org.AdminPub;
      rec->TsNano = now - kMinute;
      rec->ExpiresNano = rec->TsNano + 90 * kDay;
      // The record carries its intermediate, so a reader can follow the chain: the root key signs
      // the intermediate, and the intermediate signs the record.
      rec->Intermediate = cert;
      rec->Signature = intermediate->Sign(protect::OrgVerifiedSignable(*rec));
      if (auto st = rec->Verify(); !st.ok()) {
        return Error("the organisations file: " + org.Domain + ": " + st.error().text());
      }
      protect::VerifiedState state;
      state.Record = rec;
      entry.verified = state.ToJSON();
    }
    // A later entry for the same domain replaces the earlier one. The request methods here only
    // read the map, so they take no lock for it.
    orgs_[org.Domain] = std::move(entry);
  }
  return Ok();
}

Response Node::version() const {
  json::object o;
  o["desktop"] = options_.desktop_version.empty() ? CORVANE_VERSION : options_.desktop_version;
  o["node"] = CORVANE_VERSION;
  return jsonResponse(o);
}

// Publishes the binding of an e-mail address to a key. The record's own check runs first, outside
// the transaction, so a bad record does not touch the store.
Response Node::publish(const json::value& body) {
  auto b = protect::Binding::FromJSON(body);
  if (!b.ok()) return refused(b.error());
  if (auto st = b->Verify(hasher_); !st.ok()) return refused(st.error());
  const int64_t now = NowUnixNano();
  std::string refusal;
  // The comparison with the old binding and the write share one transaction, so another
  // publication cannot slip in between them.
  Status st = store_->Run([&](Txn& tx) -> Status {
    auto old_text = tx.Get(kBinding, b->Email);
    if (!old_text.ok()) return old_text.error();
    if (*old_text) {
      auto old = protect::DecodeRecord<protect::Binding>(**old_text);
      if (old.ok()) {
        // With an old time of 200, a binding of 100 is refused and one of 200 or more is taken.
        // The refusal goes out through `refusal` with an Ok status, because an error status would
        // be answered as a store failure, 500 instead of 409.
        if (old->TsNano > b->TsNano) {
          refusal = "a newer binding for " + b->Email + " is already published";
          return Ok();
        }
        const std::string old_address = ASCIILower(TrimSpace(old->Address));
        if (old_address != ASCIILower(TrimSpace(b->Address))) {
          // A new key: the old address is kept as an earlier key, and the mailbox proof,
          // which vouched for the old address, no longer applies.
          protect::KeyChange change{old_address, now};
          // The time is part of the identifier, so an address given up, taken again and given up
          // once more leaves two entries.
          const std::string id = b->Email + "/" + old_address + "/" + std::to_string(now);
          if (auto s = tx.Put(kPreviousKey, b->Email, id, ToJSON(change.ToJSON()), now); !s.ok())
            return s;
          if (auto s = tx.Delete(kProof, b->Email); !s.ok()) return s;
        }
      }
    }
    // Stores the JSON that was sent rather than a re-encoding of the decoded record, so identity()
    // gives back what the publisher signed.
    return tx.Put(kBinding, "", b->Email, ToJSON(body), now);
  });
  if (!st.ok()) return storeFailed(st.error());
  if (!refusal.empty()) return ErrorResponse(409, refusal);
  LogInfo("devnode: binding published", {{"email", b->Email}});
  return okResponse();
}

// Gathers what is known of one address. Only the binding is required: a proof, list or escrow that
// is absent or cannot be read is left out of the answer.
Response Node::identity(const Request& r) {
  const std::string email = protect::NormalizeEmail(r.Query("email"));
  if (email.empty()) return ErrorResponse(400, "give the address as ?email=");
  auto binding = store_->Get(kBinding, email);
  if (!binding.ok()) return storeFailed(binding.error());
  if (!*binding) return notFound();
  json::object id;
  id["binding"] = parseStored(**binding);
  auto proof = store_->Get(kProof, email);
  if (proof.ok() && *proof) id["proof"] = parseStored(**proof);
  auto listOf = [&](const char* kind) {
    json::array a;
    auto rows = store_->List(kind, email);
    if (rows.ok()) {
      for (const auto& row : *rows) a.push_back(parseStored(row.body));
    }
    return a;
  };
  if (auto a = listOf(kPreviousKey); !a.empty()) id["previous_keys"] = std::move(a);
  if (auto a = listOf(kDevice); !a.empty()) id["devices"] = std::move(a);
  if (auto a = listOf(kDeviceRevocation); !a.empty()) id["device_revocations"] = std::move(a);
  auto escrow = store_->Get(kEscrow, email);
  if (escrow.ok() && *escrow) id["escrow"] = parseStored(**escrow);
  json::object o;
  o["found"] = true;
  // Looked up by the domain part of the address. It is null both when the organisation is unknown
  // and when it is not verified.
  auto org = orgs_.find(protect::domainOf(email));
  o["org_verified"] = org != orgs_.end() ? org->second.verified : json::value(nullptr);
  o["identity"] = std::move(id);
  return jsonResponse(o);
}

Response Node::verify(const json::value& body) {
  // The body must be an object, which Handle has checked; as_object would throw otherwise.
  const json::object& o = body.as_object();
  const std::string email = protect::NormalizeEmail(memberText(o, "email"));
  // The presence of "code" selects the step, not its value: an empty code is a confirmation
  // attempt and counts as a wrong one.
  if (FindFold(o, "code") != nullptr) return verifyConfirm(email, memberText(o, "code"));
  return verifyRequest(email, memberText(o, "address"));
}

// First step of the mailbox check: issues a code, but only for an address with a published binding
// that matches the account given. verifyConfirm completes it.
Response Node::verifyRequest(const std::string& email, const std::string& address) {
  json::object out;
  out["sent"] = false;
  if (!protect::ValidEmail(email)) {
    out["error"] = "that is not an e-mail address";
    return jsonResponse(out, 400);
  }
  auto text = store_->Get(kBinding, email);
  if (!text.ok()) return storeFailed(text.error());
  // An absent record is turned into an error as well, so that one test below covers both absent
  // and undecodable. The later uses of this pattern do the same.
  auto binding = *text ? protect::DecodeRecord<protect::Binding>(**text)
                       : Result<protect::Binding>(Error("none"));
  if (!binding.ok()) {
    out["error"] = "no identity is published for " + email + "; publish it first";
    return jsonResponse(out, 404);
  }
  const std::string published = ASCIILower(TrimSpace(binding->Address));
  if (published != ASCIILower(TrimSpace(address))) {
    out["error"] = "that account address is not the one published for " + email;
    return jsonResponse(out, 409);
  }
  const std::string code = NewSixDigitCode();
  const int64_t expires = NowUnixNano() + kCodeLifetime;
  {
    std::lock_guard<std::mutex> lock(codes_mu_);
    for (auto it = codes_.begin(); it != codes_.end();) {  // drop codes nobody used in time
      // expires - kCodeLifetime is the time of this request. For a request at minute 40, expires
      // is minute 70, and entries that ran out at minute 40 or before are dropped.
      it = it->second.expires_ns <= expires - kCodeLifetime ? codes_.erase(it) : std::next(it);
    }
    // Replaces any earlier code for this address. The account address is kept beside it, so that
    // the confirmation can tell whether the binding changed meanwhile.
    codes_[email] = Code{code, published, expires, 0};
  }
  // A development node shows the code; a real gateway only mails it.
  std::printf("corvane-devnode: verification code for %s: %s (valid %d minutes)\n", email.c_str(),
              code.c_str(), kCodeMinutes);
  std::fflush(stdout);
  if (!options_.smtp.empty()) {
    MailMessage m;
    m.from = options_.mail_from;
    m.to = email;
    m.subject = "Your Corvane verification code";
    m.body = "Your Corvane verification code is " + code + ".\n\nIt is valid for " +
             std::to_string(kCodeMinutes) +
             " minutes.\n\nThis mail comes from a Corvane development node, which is for "
             "testing only.\n";
    // Sent after codes_mu_ is released, so a slow mail server does not hold up other
    // confirmations. If it fails the code stays valid, and can still be read from the console or
    // /dev/codes.
    if (auto st = SendMail(options_.smtp, m); !st.ok()) {
      LogWarning("devnode: the verification mail could not be sent",
                 {{"email", email}, {"reason", st.error().text()}});
      out["error"] = "the verification mail could not be sent: " + st.error().text();
      return jsonResponse(out, 502);
    }
  }
  out["sent"] = true;
  out["expires_in_minutes"] = kCodeMinutes;
  return jsonResponse(out);
}

Response Node::verifyConfirm(const std::string& email, const std::string& code) {
  json::object out;
  out["verified"] = false;
  // One reading of the clock serves for both the expiry test and the proof's times.
  const int64_t now = NowUnixNano();
  std::string address;
  {
    std::lock_guard<std::mutex> lock(codes_mu_);
    auto it = codes_.find(email);
    if (it == codes_.end()) {
      out["error"] = "no code is waiting for " + email + "; ask for a new one";
      return jsonResponse(out, 404);
    }
    // A code is no longer good at the very instant it expires.
    if (now >= it->second.expires_ns) {
      codes_.erase(it);
      out["error"] = "the code has expired; ask for a new one";
      return jsonResponse(out, 410);
    }
    // Compared in constant time, so the time taken does not tell how many leading digits were
    // right.
    if (!ConstantTimeEqual(AsBytes(code), AsBytes(it->second.code))) {
      // Wrong attempts one to four leave the code in place. The fifth brings the count to 5 and
      // erases it, after which even the right code is answered with 404.
      if (++it->second.wrong >= kMaxWrongCodes) {
        codes_.erase(it);
        out["error"] = "too many wrong codes; ask for a new one";
      } else {
        out["error"] = "that code is not right";
      }
      return jsonResponse(out, 400);
    }
    address = it->second.address;
    // Erased under the same lock that matched it, so two requests at once cannot both use it. It
    // is spent even if the binding check below then fails.
    codes_.erase(it);
  }
  // The binding may have changed since the code was sent; the proof is for the address that
  // received the code and is still published.
  auto text = store_->Get(kBinding, email);
  if (!text.ok()) return storeFailed(text.error());
  auto binding = *text ? protect::DecodeRecord<protect::Binding>(**text)
                       : Result<protect::Binding>(Error("none"));
  if (!binding.ok() || ASCIILower(TrimSpace(binding->Address)) != address) {
    out["error"] = "the identity of " + email + " changed since the code was sent; ask again";
    return jsonResponse(out, 409);
  }
  protect::MailboxProof proof;
  proof.Email = email;
  proof.Address = address;
  proof.GatewayPub = gateway_.Public();
  proof.TsNano = now;
  proof.ExpiresNano = now + kProofLifetime;
  // The signature covers the address, the account, the gateway key and both times, so these must
  // be final here.
  proof.Signature = gateway_.Sign(protect::ProofSignable(
      proof.Email, proof.Address, proof.GatewayPub, proof.TsNano, proof.ExpiresNano));
  // A failure here concerns the proof this node has just made, not the client's input, hence 500
  // rather than 400.
  if (auto st = proof.Verify(); !st.ok()) return ErrorResponse(500, st.error().text());
  Status st =
      store_->Run([&](Txn& tx) { return tx.Put(kProof, "", email, ToJSON(proof.ToJSON()), now); });
  if (!st.ok()) return storeFailed(st.error());
  LogInfo("devnode: mailbox confirmed", {{"email", email}});
  out["verified"] = true;
  return jsonResponse(out);
}

Response Node::attest(const json::value& body) {
  auto a = protect::Attestation::FromJSON(body);
  if (!a.ok()) return refused(a.error());
  if (auto st = a->Verify(hasher_); !st.ok()) return refused(st.error());
  {
    std::lock_guard<std::mutex> lock(faults_mu_);
    // The fault touches only attestations that list recipients; those without are stored as usual.
    if (faults_.refuse_v3 && !a->Recipients.empty()) {
      return ErrorResponse(400, "this node does not take attestations with recipient hashes");
    }
  }
  // In lower case because attestation() and anchor() lower the identifier they are asked for.
  const std::string id = ASCIILower(a->ID);
  Status st = storeAttestation(id, ToJSON(body), NowUnixNano());
  if (!st.ok()) return storeFailed(st.error());
  json::object o;
  o["ok"] = true;
  o["id"] = id;
  return jsonResponse(o);
}

// Stores one attestation, sharing a transaction with others that wait at the same time. If A is
// writing when B and C arrive, both queue; once A is done, B is first and commits B and C
// together, and C returns with B's result.
Status Node::storeAttestation(const std::string& id, const std::string& body, int64_t now) {
  constexpr size_t kMaxGroup = 512;
  // Lives on this caller's stack while the queue holds a pointer to it, so the method must not
  // return before the entry has been taken out.
  Write w;
  w.id = id;
  w.body = body;
  w.now = now;
  std::unique_lock<std::mutex> lock(writes_mu_);
  writes_.push_back(&w);
  // Wakes for one of two reasons: another caller has committed this record, or this one is now
  // first and has to do the work.
  writes_cv_.wait(lock, [&] { return w.done || writes_.front() == &w; });
  if (w.done) return w.status;  // a writer ahead of us committed it

  // First in the queue: commit what is waiting (this record first) in one transaction.
  std::vector<Write*> group(writes_.begin(), writes_.begin() + std::min(writes_.size(), kMaxGroup));
  // Released during the commit so that new callers can queue behind. The group stays in the queue
  // meanwhile; if it were taken out now, a newcomer could find itself first and start writing too.
  lock.unlock();
  // The group succeeds or fails as one: the first error ends the transaction, and each caller in
  // the group gets that status.
  Status st = store_->Run([&](Txn& tx) -> Status {
    for (Write* g : group) {
      auto existing = tx.Get(kAttestation, g->id);
      if (!existing.ok()) return existing.error();
      if (*existing) continue;  // the same identifier is the same record: nothing to do
      if (auto s = tx.Put(kAttestation, "", g->id, g->body, g->now); !s.ok()) return s;
    }
    return Ok();
  });
  lock.lock();
  // The mutex stays held through this loop. Once it is released a finished caller can return, and
  // the pointer to its entry is then no longer valid.
  for (Write* g : group) {
    g->status = st;
    g->done = true;
    writes_.pop_front();
  }
  // Wakes all waiters, since both the group's callers and the new first in the queue may be
  // waiting. Waking only one could pick a caller that has nothing to do.
  writes_cv_.notify_all();
  return w.status;
}

Response Node::attestation(const Request& r) {
  const std::string id = ASCIILower(TrimSpace(r.Query("id")));
  if (id.empty()) return ErrorResponse(400, "give the identifier as ?id=");
  auto text = store_->Get(kAttestation, id);
  if (!text.ok()) return storeFailed(text.error());
  if (!*text) return notFound();
  json::object o;
  o["found"] = true;
  o["attestation"] = parseStored(**text);
  // Absent until an epoch has taken the record in. The attestation is then answered without an
  // "anchor" member.
  auto anchor = store_->Get(anchorKind(kAttestationKind), id);
  if (anchor.ok() && *anchor) {
    o["anchor"] = parseStored(**anchor);
    Faults f;
    {
      std::lock_guard<std::mutex> lock(faults_mu_);
      // Copied so that faults_mu_ is not held while tamperVotes generates keys and signs.
      f = faults_;
    }
    tamperVotes(o["anchor"], f);
  }
  return jsonResponse(o);
}

Response Node::anchor(const Request& r) {
  const std::string kind = r.Query("kind");
  const std::string id = ASCIILower(TrimSpace(r.Query("id")));
  if (kind.empty() || id.empty()) return ErrorResponse(400, "give ?kind= and ?id=");
  // Answers the anchor as it is stored; the vote faults are applied in attestation() alone.
  auto text = store_->Get(anchorKind(kind), id);
  if (!text.ok()) return storeFailed(text.error());
  if (!*text) return notFound();
  json::object o;
  o["found"] = true;
  o["anchor"] = parseStored(**text);
  return jsonResponse(o);
}

Response Node::gateways() {
  bool drop, bad;
  {
    std::lock_guard<std::mutex> lock(faults_mu_);
    drop = faults_.drop_gateways;
    bad = faults_.bad_gateways;
  }
  json::object o;
  // Dropping wins: with both faults set, both lists are empty. With only bad_gateways set, the
  // genuine entries still go out and the forged ones appear in the second list.
  o["gateways"] = drop ? json::array() : gateway_auths_;
  o["more_gateways"] = bad && !drop ? forged_auths_ : json::array();
  return jsonResponse(o);
}

Response Node::org(const Request& r) {
  const std::string domain = ToLowerSimple(TrimSpace(r.Query("domain")));
  auto it = orgs_.find(domain);
  if (it == orgs_.end()) return notFound();
  json::object o;
  o["found"] = true;
  o["org"] = it->second.record;
  return jsonResponse(o);
}

Response Node::escrow(const json::value& body) {
  auto e = protect::RecoveryEscrow::FromJSON(body);
  if (!e.ok()) return refused(e.error());
  if (auto st = e->Verify(hasher_); !st.ok()) return refused(st.error());
  auto org = orgs_.find(e->Domain);
  // An organisation whose record has no recovery key is answered like an unknown one, since nobody
  // there could open the escrow.
  if (org == orgs_.end() || !org->second.record.as_object().contains("recovery_pub")) {
    return ErrorResponse(404, "no organisation takes recovery escrows for " + e->Domain);
  }
  auto text = store_->Get(kBinding, e->Email);
  if (!text.ok()) return storeFailed(text.error());
  auto binding = *text ? protect::DecodeRecord<protect::Binding>(**text)
                       : Result<protect::Binding>(Error("none"));
  // The escrow's key must be the one in the current binding. Its own check has already passed, but
  // that alone does not show that the key belongs to this address.
  if (!binding.ok() || !ConstantTimeEqual(binding->EdPub, e->EdPub)) {
    return ErrorResponse(409, "the escrow is not signed by the key published for " + e->Email);
  }
  const int64_t now = NowUnixNano();
  Status st =
      store_->Run([&](Txn& tx) { return tx.Put(kEscrow, "", e->Email, ToJSON(body), now); });
  if (!st.ok()) return storeFailed(st.error());
  return okResponse();
}

// Takes a device certificate or its revocation. The two record types differ only in how they are
// decoded and checked; the fields common to both are copied out, and the rest is one path.
Response Node::device(const json::value& body, bool revoke) {
  std::string email, account, edpub_hex;
  int64_t ts = 0;
  if (revoke) {
    auto d = protect::DeviceRevocation::FromJSON(body);
    if (!d.ok()) return refused(d.error());
    if (auto st = d->Verify(hasher_); !st.ok()) return refused(st.error());
    email = d->Email, account = d->Account, edpub_hex = HexEncode(d->EdPub), ts = d->TsNano;
  } else {
    auto d = protect::DeviceCert::FromJSON(body);
    if (!d.ok()) return refused(d.error());
    if (auto st = d->Verify(hasher_); !st.ok()) return refused(st.error());
    email = d->Email, account = d->Account, edpub_hex = HexEncode(d->EdPub), ts = d->TsNano;
  }
  auto text = store_->Get(kBinding, email);
  if (!text.ok()) return storeFailed(text.error());
  auto binding = *text ? protect::DecodeRecord<protect::Binding>(**text)
                       : Result<protect::Binding>(Error("none"));
  if (!binding.ok() || ASCIILower(TrimSpace(binding->Address)) != ASCIILower(account)) {
    return ErrorResponse(409, "the device record is not signed by the key published for " + email);
  }
  const int64_t now = NowUnixNano();
  // Account, device key and time together identify the record. The same record sent twice gets the
  // same identifier and is answered with ok without a second write; one with a new time is added
  // beside the old.
  const std::string id = ASCIILower(account) + "/" + edpub_hex + "/" + std::to_string(ts);
  Status st = store_->Run([&](Txn& tx) -> Status {
    // A revocation is stored next to the certificate and does not remove it. identity() lists
    // both, and the reader has to match them.
    const char* kind = revoke ? kDeviceRevocation : kDevice;
    auto existing = tx.Get(kind, id);
    if (!existing.ok()) return existing.error();
    if (*existing) return Ok();
    return tx.Put(kind, email, id, ToJSON(body), now);
  });
  if (!st.ok()) return storeFailed(st.error());
  return okResponse();
}

Result<size_t> Node::CloseEpoch() {
  // Held from the first read to the last write. The timer and /dev/close-epoch may both call this,
  // and without the lock they could build two epochs of the same height.
  std::lock_guard<std::mutex> epoch_lock(epoch_mu_);
  std::vector<StoredRecord> pending;
  std::vector<std::pair<const char*, const char*>> pending_kinds;  // beside each pending record
  // The values for a store without an epoch: the first one gets height 1 and 64 zero bytes as its
  // previous hash.
  uint64_t height = 0;
  Bytes previous(64, 0);
  int64_t start_ns = 0;
  // The epoch is built between two transactions, so records can still be stored while it is
  // computed. Those that arrive meanwhile are not in `pending` and wait for the next epoch.
  Status st = store_->Run([&](Txn& tx) -> Status {
    for (const auto& [stored, anchored] : kAnchoredKinds) {
      // The kinds share the limit in order: after 99990 attestations there is room for 10 secure
      // replies.
      auto rows = tx.Unanchored(stored, kEpochBatch - pending.size());
      if (!rows.ok()) return rows.error();
      for (auto& row : *rows) {
        pending.push_back(std::move(row));
        pending_kinds.push_back({stored, anchored});
      }
    }
    auto h = tx.GetMeta("epoch_height");
    auto m = tx.GetMeta("epoch_master");
    auto e = tx.GetMeta("epoch_end_ns");
    if (!h.ok()) return h.error();
    if (!m.ok()) return m.error();
    if (!e.ok()) return e.error();
    // Damaged chain data stops the epoch. Going on with the defaults would start a second chain at
    // height 1.
    if (*h && !parseNumber(**h, height)) return Error("the epoch height is damaged");
    if (*m) {
      auto b = HexDecode(**m);
      if (!b.ok() || b->size() != 64) return Error("the last master hash is damaged");
      previous = std::move(*b);
    }
    if (*e && !parseNumber(**e, start_ns)) return Error("the last epoch's end is damaged");
    return Ok();
  });
  if (!st.ok()) return st.error();
  // No empty epochs: without records nothing is written, and the height stays as it was.
  if (pending.empty()) return size_t{0};

  EpochInput in;
  in.height = height + 1;
  in.previous_hash = previous;
  int64_t now = NowUnixNano();
  // An epoch starts where the last one ended. The first has no predecessor, so it starts a second
  // before the creation of the first pending record.
  if (start_ns == 0) start_ns = pending.front().created_ns - kSecond;
  // If the clock was set back past the last epoch's end, the period still gets a length of one
  // nanosecond instead of running backwards.
  if (now <= start_ns) now = start_ns + 1;
  in.period_start = TimePoint::FromUnixNano(start_ns);
  in.period_end = TimePoint::FromUnixNano(now);
  for (size_t i = 0; i < pending.size(); ++i)
    in.records.push_back({pending_kinds[i].second, pending[i].id, pending[i].created_ns});
  EpochSigners signers;
  signers.checkpoint = &checkpoint_;
  signers.master = &keys_.validators[0];
  // These are pointers into keys_, not copies, so the validator list must not change while the
  // epoch is built.
  for (const auto& v : keys_.validators) signers.validators.push_back(&v);
  auto out = BuildEpoch(in, signers);
  if (!out.ok()) return out.error();
  // What agents will check, checked first: an epoch whose anchors would not verify is not kept.
  std::vector<std::string> ids;
  for (const auto& v : keys_.validators) ids.push_back(KeyID(v));
  // Tries the first and the last record as a sample of the batch. With a single record both
  // indexes are 0 and it is checked twice.
  for (size_t i : {size_t{0}, pending.size() - 1}) {
    auto a = anchor::AnchorFromJSON(out->anchors[i]);
    if (!a.ok()) return Error("the epoch's anchors do not decode: " + a.error().text());
    auto m = anchor::VerifyAnchor(&*a, pending_kinds[i].second, pending[i].id, ids);
    if (!m.ok()) return Error("the epoch's anchors do not verify: " + m.error().text());
  }

  // Anchors, epoch marks and chain data are written together. If any write fails the records
  // remain unanchored and the height unchanged, so the next call can take them again.
  st = store_->Run([&](Txn& tx) -> Status {
    for (size_t i = 0; i < pending.size(); ++i) {
      const auto& [stored, anchored] = pending_kinds[i];
      if (auto s = tx.Put(anchorKind(anchored), "", pending[i].id, ToJSON(out->anchors[i]), now);
          !s.ok())
        return s;
      if (auto s = tx.SetEpoch(stored, pending[i].id, in.height); !s.ok()) return s;
    }
    if (auto s = tx.PutMeta("epoch_height", std::to_string(in.height)); !s.ok()) return s;
    if (auto s = tx.PutMeta("epoch_master", HexEncode(out->master_hash)); !s.ok()) return s;
    // Becomes the start of the next epoch's period.
    return tx.PutMeta("epoch_end_ns", std::to_string(now));
  });
  if (!st.ok()) return st.error();
  LogDebug("devnode: epoch closed",
           {{"epoch", std::to_string(in.height)}, {"records", std::to_string(pending.size())}});
  return pending.size();
}

// Call it once at most: assigning to a thread object that is still running would end the process.
void Node::StartEpochs() {
  epoch_thread_ = std::thread([this] {
    const auto period =
        std::chrono::milliseconds(static_cast<int64_t>(options_.epoch_seconds * 1000.0));
    std::unique_lock<std::mutex> lock(run_mu_);
    // Returns true only when stopping_ is set; a plain timeout gives false and runs the body. The
    // first epoch thus closes one full period after the start, and a stop does not wait out the
    // period.
    while (!run_cv_.wait_for(lock, period, [this] { return stopping_; })) {
      // Released while the epoch closes, so that StopEpochs can set its flag without waiting for
      // the store.
      lock.unlock();
      auto n = CloseEpoch();
      // A failure is logged and the loop goes on, so the records get another try a period later.
      if (!n.ok()) LogWarning("devnode: closing an epoch failed", {{"reason", n.error().text()}});
      lock.lock();
    }
  });
}

void Node::StopEpochs() {
  {
    std::lock_guard<std::mutex> lock(run_mu_);
    // Set under the mutex: otherwise the flag could change between the thread's test and its wait,
    // and the notification would be missed.
    stopping_ = true;
  }
  run_cv_.notify_all();
  // Waits for an epoch that is being closed. A thread that was not started or is already joined is
  // skipped, so repeated calls do no harm.
  if (epoch_thread_.joinable()) epoch_thread_.join();
}

Response Node::devEndpoint(const Request& r) {
  if (!r.loopback_peer) return ErrorResponse(403, "development endpoints answer loopback only");
  if (r.path == "/dev/codes" && r.method == "GET") {
    const std::string email = protect::NormalizeEmail(r.Query("email"));
    std::lock_guard<std::mutex> lock(codes_mu_);
    auto it = codes_.find(email);
    if (it == codes_.end()) return notFound();
    json::object o;
    o["found"] = true;
    o["email"] = email;
    o["code"] = it->second.code;
    // Sent as text because nanoseconds since 1970 exceed 2^53, beyond which many JSON readers
    // round numbers.
    o["expires_nano"] = std::to_string(it->second.expires_ns);
    return jsonResponse(o);
  }
  if (r.path == "/dev/faults" && (r.method == "GET" || r.method == "POST")) {
    if (r.method == "POST") {
      auto body = ParseJSON(r.body);
      if (!body.ok() || !body->is_object()) return ErrorResponse(400, "send a JSON object");
      const json::object& o = body->as_object();
      // Changes go into a copy that is put back only after every member has passed, so a refused
      // request leaves the faults as they were.
      Faults f;
      {
        std::lock_guard<std::mutex> lock(faults_mu_);
        f = faults_;
      }
      auto flag = [&](const char* key, bool& into) -> Status {
        // A member that is not sent keeps its present value.
        if (!FindFold(o, key)) return Ok();
        auto v = GetBool(o, key, true);
        if (!v.ok()) return v.error();
        into = *v;
        return Ok();
      };
      auto number = [&](const char* key, int& into) -> Status {
        if (!FindFold(o, key)) return Ok();
        auto v = GetInt(o, key, true);
        if (!v.ok()) return v.error();
        // The limit serves counts and the delay alike; for delay_ms it means ten minutes.
        if (*v < 0 || *v > 600000) return Error(std::string(key) + " is out of range");
        into = static_cast<int>(*v);
        return Ok();
      };
      bool reset = false;
      for (const Status& s : {flag("reset", reset)}) {
        if (!s.ok()) return ErrorResponse(400, s.error().text());
      }
      // Applied before the other members, so {"reset": true, "busy": 3} clears the faults and then
      // leaves busy at 3.
      if (reset) f = Faults{};
      for (const Status& s :
           {number("busy", f.busy), number("html_errors", f.html_errors),
            number("delay_ms", f.delay_ms), flag("refuse_v3", f.refuse_v3),
            flag("drop_gateways", f.drop_gateways), flag("bad_gateways", f.bad_gateways),
            flag("forged_votes", f.forged_votes), flag("few_votes", f.few_votes)}) {
        if (!s.ok()) return ErrorResponse(400, s.error().text());
      }
      if (FindFold(o, "busy_path")) f.busy_path = memberText(o, "busy_path");
      // This lock ends with the POST block. The answer below takes the mutex again, which it could
      // not do while this one was held.
      std::lock_guard<std::mutex> lock(faults_mu_);
      faults_ = f;
    }
    std::lock_guard<std::mutex> lock(faults_mu_);
    return jsonResponse(faults_.ToJSON());
  }
  if (r.path == "/dev/close-epoch" && r.method == "POST") {
    auto n = CloseEpoch();
    if (!n.ok()) return ErrorResponse(500, n.error().text());
    json::object o;
    o["anchored"] = *n;
    return jsonResponse(o);
  }
  if (r.path == "/dev/blob" && r.method == "GET") {
    // A JSON string of exactly `bytes` bytes, to try an agent's answer limit.
    const std::string n = r.Query("bytes");
    char* end = nullptr;
    unsigned long long size = std::strtoull(n.c_str(), &end, 10);
    // Text such as "12x" leaves `end` on the x and is refused. A number too large for the type
    // comes back as its maximum, so the upper limit catches it.
    if (n.empty() || *end != '\0' || size < 2 || size > (64ull << 20)) {
      return ErrorResponse(400, "give ?bytes= from 2 to 67108864");
    }
    Response out;
    out.body.reserve(size);
    out.body.push_back('"');
    // The two quotes count towards the size: 10 bytes are eight letters between quotes, and 2
    // bytes an empty string.
    out.body.append(size - 2, 'a');
    out.body.push_back('"');
    return out;
  }
  if (r.path == "/dev/echo" && r.method == "GET") {
    // The query as this node decoded it, to check a client's escaping.
    json::object q;
    for (const auto& [k, v] : r.query) q[k] = v;
    json::object o;
    o["query"] = std::move(q);
    o["target"] = r.target;
    return jsonResponse(o);
  }
  if (r.path == "/dev/info" && r.method == "GET") {
    json::object o;
    o["gateway_pub"] = Base64Encode(gateway_.Public());
    json::array validators;
    for (const auto& v : keys_.validators) validators.push_back(json::value(KeyID(v)));
    o["validators"] = std::move(validators);
    o["checkpoint_id"] = KeyID(checkpoint_);
    json::array forged;
    // The gateway keys of the forged entries, so a test can check that an agent has taken none of
    // them.
    for (const auto& f : forged_auths_) forged.push_back(f.as_object().at("gateway_pub"));
    o["forged_gateway_pubs"] = std::move(forged);
    return jsonResponse(o);
  }
  return ErrorResponse(404, "no such endpoint: " + r.path);
}

// Entry point for each request, called by the server's handler. The narrower /dev/ paths are
// matched before /dev/ itself, or devEndpoint would answer them with 404. Faults apply below the
// /api/ test only, so /dev/faults stays reachable while they are active.
Response Node::Handle(const Request& r) {
  if (options_.verbose) LogInfo("devnode: request", {{"method", r.method}, {"path", r.path}});
  if (r.path == "/version.json") {
    if (r.method != "GET") return ErrorResponse(405, "use GET for " + r.path);
    return version();
  }
  if (r.path.starts_with("/view/")) return viewer_->Handle(r);
  if (r.path == "/dev/viewer/code") {
    if (!r.loopback_peer) return ErrorResponse(403, "development endpoints answer loopback only");
    if (r.method != "GET") return ErrorResponse(405, "use GET for " + r.path);
    return viewer_->DevCode(r);
  }
  if (r.path.starts_with("/dev/secure/")) {
    if (!r.loopback_peer) return ErrorResponse(403, "development endpoints answer loopback only");
    return secure_->Handle(r);
  }
  if (r.path.starts_with("/dev/")) return devEndpoint(r);
  if (!r.path.starts_with("/api/")) return ErrorResponse(404, "no such endpoint: " + r.path);

  std::chrono::milliseconds delay{0};
  {
    std::lock_guard<std::mutex> lock(faults_mu_);
    delay = std::chrono::milliseconds(faults_.delay_ms);
    // Counts down by one per API request of either method: with html_errors at 2, the next two get
    // this page and the third is handled normally. It comes before busy, which is not used up
    // meanwhile.
    if (faults_.html_errors > 0) {
      --faults_.html_errors;
      Response html;
      html.status = 502;
      html.content_type = "text/html";
      html.body =
          "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1>"
          "</body></html>\n";
      html.delay = delay;
      return html;
    }
    // Only POST requests count, and with busy_path set only those to exactly that path. The
    // request is turned away before its body is read, so nothing is stored and the client can
    // repeat it.
    if (faults_.busy > 0 && r.method == "POST" &&
        (faults_.busy_path.empty() || faults_.busy_path == r.path)) {
      --faults_.busy;
      Response busy = ErrorResponse(503, "the network is busy");
      busy.delay = delay;
      return busy;
    }
  }

  Response out;
  const bool get = r.method == "GET";
  // Passed on with its method and body untouched, ahead of the JSON check that the other POST
  // endpoints share.
  if (r.path.starts_with("/api/protect/secure/")) {
    out = secure_->Handle(r);
  } else if (get) {
    if (r.path == "/api/protect/identity") {
      out = identity(r);
    } else if (r.path == "/api/protect/attestation") {
      out = attestation(r);
    } else if (r.path == "/api/protect/anchor") {
      out = anchor(r);
    } else if (r.path == "/api/protect/gateways") {
      out = gateways();
    } else if (r.path == "/api/protect/org") {
      out = org(r);
    } else {
      out = ErrorResponse(404, "no such endpoint: GET " + r.path);
    }
  } else if (r.method == "POST") {
    // Parsed once for all the endpoints below, which take an object for granted.
    auto body = ParseJSON(r.body);
    if (!body.ok()) {
      out = ErrorResponse(400, "the request is not valid JSON: " + body.error().text());
    } else if (!body->is_object()) {
      out = ErrorResponse(400, "the request must be a JSON object");
    } else if (r.path == "/api/protect/publish") {
      out = publish(*body);
    } else if (r.path == "/api/protect/verify") {
      out = verify(*body);
    } else if (r.path == "/api/protect/attest") {
      out = attest(*body);
    } else if (r.path == "/api/protect/escrow") {
      out = escrow(*body);
    } else if (r.path == "/api/protect/device") {
      out = device(*body, false);
    } else if (r.path == "/api/protect/device/revoke") {
      out = device(*body, true);
    } else if (r.path.starts_with("/api/protect/pair/")) {
      // Pairing gets only the part after the prefix: for "/api/protect/pair/x" that is "x".
      out = pairing_.Handle(r.path.substr(std::string_view("/api/protect/pair/").size()), *body,
                            NowUnixNano());
    } else {
      out = ErrorResponse(404, "no such endpoint: POST " + r.path);
    }
  } else {
    out = ErrorResponse(405, "use GET or POST");
  }
  // The delay travels with the answer instead of being slept here, so this method does not hold
  // its thread for it.
  out.delay = delay;
  return out;
}

}  // namespace corvane::devnode
