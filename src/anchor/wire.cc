#include "anchor/wire.h"

#include <limits>

namespace corvane::anchor {
namespace {

// Decoding state: the path of the member being read, for error texts ("proof.collection.pubkey").
class Reader {
 public:
  explicit Reader(const json::object& o, std::string path = "") : o_(o), path_(std::move(path)) {}

  const json::value* Find(std::string_view key) const {
    const json::value* v = o_.if_contains(key);
    return v && !v->is_null() ? v : nullptr;
  }
  std::string Path(std::string_view key) const {
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
  }
  Error Bad(std::string_view key, std::string_view what) const {
    return Error("anchor json: " + Path(key) + " " + std::string(what));
  }

  Status String(std::string_view key, std::string& out) const {
    const json::value* v = Find(key);
    if (!v) return Ok();
    if (!v->is_string()) return Bad(key, "must be a string");
    out = std::string(v->get_string());
    return Ok();
  }
  Status Bool(std::string_view key, bool& out) const {
    const json::value* v = Find(key);
    if (!v) return Ok();
    if (!v->is_bool()) return Bad(key, "must be true or false");
    out = v->get_bool();
    return Ok();
  }
  Status U64(std::string_view key, uint64_t& out) const {
    const json::value* v = Find(key);
    if (!v) return Ok();
    if (v->is_uint64()) {
      out = v->get_uint64();
    } else if (v->is_int64() && v->get_int64() >= 0) {
      out = static_cast<uint64_t>(v->get_int64());
    } else {
      return Bad(key, "must be a whole number from 0");
    }
    return Ok();
  }
  Status Int(std::string_view key, int64_t& out) const {
    const json::value* v = Find(key);
    if (!v) return Ok();
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() &&
               v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      out = static_cast<int64_t>(v->get_uint64());
    } else {
      return Bad(key, "must be a whole number");
    }
    return Ok();
  }
  Status Time(std::string_view key, TimePoint& out) const {
    const json::value* v = Find(key);
    if (!v) return Ok();
    if (!v->is_string()) return Bad(key, "must be an RFC 3339 time");
    Result<TimePoint> t = ParseRFC3339(v->get_string());
    if (!t) return Error("anchor json: " + Path(key) + ": " + t.error().text());
    out = *t;
    return Ok();
  }
  Status Strings(std::string_view key, std::vector<std::string>& out) const {
    const json::value* v = Find(key);
    if (!v) return Ok();
    if (!v->is_array()) return Bad(key, "must be a list of strings");
    out.clear();
    for (const json::value& e : v->get_array()) {
      if (!e.is_string()) return Bad(key, "must be a list of strings");
      out.emplace_back(e.get_string());
    }
    return Ok();
  }
  // An object member: calls f(Reader) when present.
  template <typename F>
  Status Object(std::string_view key, F f) const {
    const json::value* v = Find(key);
    if (!v) return Ok();
    if (!v->is_object()) return Bad(key, "must be an object");
    return f(Reader(v->get_object(), Path(key)));
  }
  // A list of objects: calls f(Reader) for each.
  template <typename F>
  Status Objects(std::string_view key, F f) const {
    const json::value* v = Find(key);
    if (!v) return Ok();
    if (!v->is_array()) return Bad(key, "must be a list of objects");
    size_t i = 0;
    for (const json::value& e : v->get_array()) {
      std::string at = Path(key) + "[" + std::to_string(i++) + "]";
      if (!e.is_object()) return Error("anchor json: " + at + " must be an object");
      if (Status s = f(Reader(e.get_object(), at)); !s) return s;
    }
    return Ok();
  }

 private:
  const json::object& o_;
  std::string path_;
};

// Runs the steps in order and stops at the first failure.
#define CORVANE_TRY(expr)                   \
  do {                                      \
    if (Status s_ = (expr); !s_) return s_; \
  } while (0)

Status readCollection(const Reader& r, CollectionFingerprint& c) {
  CORVANE_TRY(r.String("checkpoint_id", c.CheckpointID));
  CORVANE_TRY(r.Strings("fingerprints", c.Fingerprints));
  CORVANE_TRY(r.String("collection_hash", c.CollectionHash));
  CORVANE_TRY(r.Time("network_time", c.NetworkTime));
  CORVANE_TRY(r.String("signature", c.Signature));
  CORVANE_TRY(r.String("pubkey", c.PubKey));
  return Ok();
}

Status readConsensus(const Reader& r, ConsensusFingerprint& c) {
  CORVANE_TRY(r.String("checkpoint_id", c.CheckpointID));
  CORVANE_TRY(r.Strings("collection_hashes", c.CollectionHashes));
  CORVANE_TRY(r.String("consensus_hash", c.ConsensusHash));
  CORVANE_TRY(r.Time("network_time", c.NetworkTime));
  CORVANE_TRY(r.String("signature", c.Signature));
  CORVANE_TRY(r.String("pubkey", c.PubKey));
  return Ok();
}

Status readMaster(const Reader& r, MasterHash& m) {
  CORVANE_TRY(r.U64("height", m.Height));
  CORVANE_TRY(r.String("hash", m.Hash));
  CORVANE_TRY(r.String("previous_hash", m.PreviousHash));
  CORVANE_TRY(r.Time("period_start", m.PeriodStart));
  CORVANE_TRY(r.Time("period_end", m.PeriodEnd));
  CORVANE_TRY(r.Strings("consensus_hashes", m.ConsensusHashes));
  CORVANE_TRY(r.String("signature", m.Signature));
  CORVANE_TRY(r.String("signer_pubkey", m.SignerPubKey));
  return Ok();
}

Status readVote(const Reader& r, CommitVote& v) {
  CORVANE_TRY(r.String("validator", v.Validator));
  CORVANE_TRY(r.String("pubkey", v.PubKey));
  CORVANE_TRY(r.String("signature", v.Signature));
  return Ok();
}

Status readProof(const Reader& r, PoHProof& p) {
  CORVANE_TRY(r.U64("epoch", p.Epoch));
  CORVANE_TRY(r.String("fingerprint_hash", p.FingerprintHash));
  CORVANE_TRY(r.Int("index", p.Index));
  CORVANE_TRY(r.Int("total", p.Total));
  CORVANE_TRY(r.String("root", p.Root));
  CORVANE_TRY(r.Strings("path", p.Path));
  CORVANE_TRY(
      r.Object("collection", [&](const Reader& c) { return readCollection(c, p.Collection); }));
  return Ok();
}

Status readPoHAnchor(const Reader& r, PoHAnchor& a) {
  CORVANE_TRY(r.U64("epoch", a.Epoch));
  CORVANE_TRY(r.Bool("canonical", a.Canonical));
  CORVANE_TRY(r.String("leader", a.Leader));
  CORVANE_TRY(r.Objects("consensus", [&](const Reader& c) {
    a.Consensus.emplace_back();
    return readConsensus(c, a.Consensus.back());
  }));
  CORVANE_TRY(r.Object("master_hash", [&](const Reader& m) {
    a.MasterHash.emplace();
    return readMaster(m, *a.MasterHash);
  }));
  CORVANE_TRY(r.Objects("commit", [&](const Reader& v) {
    a.Commit.emplace_back();
    return readVote(v, a.Commit.back());
  }));
  return Ok();
}

json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

json::object collectionJSON(const CollectionFingerprint& c) {
  return {{"checkpoint_id", c.CheckpointID},
          {"fingerprints", strings(c.Fingerprints)},
          {"collection_hash", c.CollectionHash},
          {"network_time", FormatRFC3339(c.NetworkTime)},
          {"signature", c.Signature},
          {"pubkey", c.PubKey}};
}

json::object consensusJSON(const ConsensusFingerprint& c) {
  return {{"checkpoint_id", c.CheckpointID},   {"collection_hashes", strings(c.CollectionHashes)},
          {"consensus_hash", c.ConsensusHash}, {"network_time", FormatRFC3339(c.NetworkTime)},
          {"signature", c.Signature},          {"pubkey", c.PubKey}};
}

json::object masterJSON(const MasterHash& m) {
  return {{"height", m.Height},
          {"hash", m.Hash},
          {"previous_hash", m.PreviousHash},
          {"period_start", FormatRFC3339(m.PeriodStart)},
          {"period_end", FormatRFC3339(m.PeriodEnd)},
          {"consensus_hashes", strings(m.ConsensusHashes)},
          {"signature", m.Signature},
          {"signer_pubkey", m.SignerPubKey}};
}

}  // namespace

Result<Anchor> AnchorFromJSON(const json::value& v) {
  if (!v.is_object()) return Error("anchor json: the anchor must be an object");
  Reader r(v.get_object());
  Anchor a;
  Status s = [&]() -> Status {
    CORVANE_TRY(r.String("kind", a.Kind));
    CORVANE_TRY(r.String("record_id", a.RecordID));
    CORVANE_TRY(r.String("fingerprint_time", a.FingerprintTime));
    CORVANE_TRY(r.String("checkpoint_cert", a.CheckpointCert));
    CORVANE_TRY(r.Object("proof", [&](const Reader& p) {
      a.Proof.emplace();
      return readProof(p, *a.Proof);
    }));
    CORVANE_TRY(r.Object("anchor", [&](const Reader& p) {
      a.Anchor.emplace();
      return readPoHAnchor(p, *a.Anchor);
    }));
    return Ok();
  }();
  if (!s) return s.error();
  return a;
}

Result<Anchor> ParseAnchor(std::string_view text) {
  Result<json::value> v = ParseJSON(text);
  if (!v) return v.error().Wrap("anchor json: ");
  return AnchorFromJSON(*v);
}

json::value ToJSON(const Anchor& a) {
  json::object o{{"kind", a.Kind},
                 {"record_id", a.RecordID},
                 {"fingerprint_time", a.FingerprintTime},
                 {"checkpoint_cert", a.CheckpointCert}};
  if (a.Proof) {
    const PoHProof& p = *a.Proof;
    o["proof"] = json::object{{"epoch", p.Epoch},
                              {"fingerprint_hash", p.FingerprintHash},
                              {"index", p.Index},
                              {"total", p.Total},
                              {"root", p.Root},
                              {"path", strings(p.Path)},
                              {"collection", collectionJSON(p.Collection)}};
  }
  if (a.Anchor) {
    const PoHAnchor& e = *a.Anchor;
    json::object j{{"epoch", e.Epoch}, {"canonical", e.Canonical}};
    if (!e.Leader.empty()) j["leader"] = e.Leader;
    if (!e.Consensus.empty()) {
      json::array c;
      for (const ConsensusFingerprint& f : e.Consensus) c.emplace_back(consensusJSON(f));
      j["consensus"] = std::move(c);
    }
    if (e.MasterHash) j["master_hash"] = masterJSON(*e.MasterHash);
    if (!e.Commit.empty()) {
      json::array c;
      for (const CommitVote& v : e.Commit)
        c.emplace_back(json::object{
            {"validator", v.Validator}, {"pubkey", v.PubKey}, {"signature", v.Signature}});
      j["commit"] = std::move(c);
    }
    o["anchor"] = std::move(j);
  }
  return o;
}

}  // namespace corvane::anchor
