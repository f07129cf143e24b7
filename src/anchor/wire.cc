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

Status ReadCollection(const Reader& r, CollectionFingerprint& c) {
  CORVANE_TRY(r.String("checkpoint_id", c.checkpoint_id));
  CORVANE_TRY(r.Strings("fingerprints", c.fingerprints));
  CORVANE_TRY(r.String("collection_hash", c.collection_hash));
  CORVANE_TRY(r.Time("network_time", c.network_time));
  CORVANE_TRY(r.String("signature", c.signature));
  CORVANE_TRY(r.String("pubkey", c.pub_key));
  return Ok();
}

Status ReadConsensus(const Reader& r, ConsensusFingerprint& c) {
  CORVANE_TRY(r.String("checkpoint_id", c.checkpoint_id));
  CORVANE_TRY(r.Strings("collection_hashes", c.collection_hashes));
  CORVANE_TRY(r.String("consensus_hash", c.consensus_hash));
  CORVANE_TRY(r.Time("network_time", c.network_time));
  CORVANE_TRY(r.String("signature", c.signature));
  CORVANE_TRY(r.String("pubkey", c.pub_key));
  return Ok();
}

Status ReadMaster(const Reader& r, MasterHash& m) {
  CORVANE_TRY(r.U64("height", m.height));
  CORVANE_TRY(r.String("hash", m.hash));
  CORVANE_TRY(r.String("previous_hash", m.previous_hash));
  CORVANE_TRY(r.Time("period_start", m.period_start));
  CORVANE_TRY(r.Time("period_end", m.period_end));
  CORVANE_TRY(r.Strings("consensus_hashes", m.consensus_hashes));
  CORVANE_TRY(r.String("signature", m.signature));
  CORVANE_TRY(r.String("signer_pubkey", m.signer_pub_key));
  return Ok();
}

Status ReadVote(const Reader& r, CommitVote& v) {
  CORVANE_TRY(r.String("validator", v.validator));
  CORVANE_TRY(r.String("pubkey", v.pub_key));
  CORVANE_TRY(r.String("signature", v.signature));
  return Ok();
}

Status ReadProof(const Reader& r, PoHProof& p) {
  CORVANE_TRY(r.U64("epoch", p.epoch));
  CORVANE_TRY(r.String("fingerprint_hash", p.fingerprint_hash));
  CORVANE_TRY(r.Int("index", p.index));
  CORVANE_TRY(r.Int("total", p.total));
  CORVANE_TRY(r.String("root", p.root));
  CORVANE_TRY(r.Strings("path", p.path));
  CORVANE_TRY(
      r.Object("collection", [&](const Reader& c) { return ReadCollection(c, p.collection); }));
  return Ok();
}

Status ReadPoHAnchor(const Reader& r, PoHAnchor& a) {
  CORVANE_TRY(r.U64("epoch", a.epoch));
  CORVANE_TRY(r.Bool("canonical", a.canonical));
  CORVANE_TRY(r.String("leader", a.leader));
  CORVANE_TRY(r.Objects("consensus", [&](const Reader& c) {
    a.consensus.emplace_back();
    return ReadConsensus(c, a.consensus.back());
  }));
  CORVANE_TRY(r.Object("master_hash", [&](const Reader& m) {
    a.master_hash.emplace();
    return ReadMaster(m, *a.master_hash);
  }));
  CORVANE_TRY(r.Objects("commit", [&](const Reader& v) {
    a.commit.emplace_back();
    return ReadVote(v, a.commit.back());
  }));
  return Ok();
}

json::array Strings(const std::vector<std::string>& v) {
  json::array a;
  for (const std::string& s : v) a.emplace_back(s);
  return a;
}

json::object CollectionJSON(const CollectionFingerprint& c) {
  return {{"checkpoint_id", c.checkpoint_id},
          {"fingerprints", Strings(c.fingerprints)},
          {"collection_hash", c.collection_hash},
          {"network_time", FormatRFC3339(c.network_time)},
          {"signature", c.signature},
          {"pubkey", c.pub_key}};
}

json::object ConsensusJSON(const ConsensusFingerprint& c) {
  return {{"checkpoint_id", c.checkpoint_id},   {"collection_hashes", Strings(c.collection_hashes)},
          {"consensus_hash", c.consensus_hash}, {"network_time", FormatRFC3339(c.network_time)},
          {"signature", c.signature},           {"pubkey", c.pub_key}};
}

json::object MasterJSON(const MasterHash& m) {
  return {{"height", m.height},
          {"hash", m.hash},
          {"previous_hash", m.previous_hash},
          {"period_start", FormatRFC3339(m.period_start)},
          {"period_end", FormatRFC3339(m.period_end)},
          {"consensus_hashes", Strings(m.consensus_hashes)},
          {"signature", m.signature},
          {"signer_pubkey", m.signer_pub_key}};
}

}  // namespace

Result<Anchor> AnchorFromJSON(const json::value& v) {
  if (!v.is_object()) return Error("anchor json: the anchor must be an object");
  Reader r(v.get_object());
  Anchor a;
  Status s = [&]() -> Status {
    CORVANE_TRY(r.String("kind", a.kind));
    CORVANE_TRY(r.String("record_id", a.record_id));
    CORVANE_TRY(r.String("fingerprint_time", a.fingerprint_time));
    CORVANE_TRY(r.String("checkpoint_cert", a.checkpoint_cert));
    CORVANE_TRY(r.Object("proof", [&](const Reader& p) {
      a.proof.emplace();
      return ReadProof(p, *a.proof);
    }));
    CORVANE_TRY(r.Object("anchor", [&](const Reader& p) {
      a.anchor.emplace();
      return ReadPoHAnchor(p, *a.anchor);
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
  json::object o{{"kind", a.kind},
                 {"record_id", a.record_id},
                 {"fingerprint_time", a.fingerprint_time},
                 {"checkpoint_cert", a.checkpoint_cert}};
  if (a.proof) {
    const PoHProof& p = *a.proof;
    o["proof"] = json::object{{"epoch", p.epoch},
                              {"fingerprint_hash", p.fingerprint_hash},
                              {"index", p.index},
                              {"total", p.total},
                              {"root", p.root},
                              {"path", Strings(p.path)},
                              {"collection", CollectionJSON(p.collection)}};
  }
  if (a.anchor) {
    const PoHAnchor& e = *a.anchor;
    json::object j{{"epoch", e.epoch}, {"canonical", e.canonical}};
    if (!e.leader.empty()) j["leader"] = e.leader;
    if (!e.consensus.empty()) {
      json::array c;
      for (const ConsensusFingerprint& f : e.consensus) c.emplace_back(ConsensusJSON(f));
      j["consensus"] = std::move(c);
    }
    if (e.master_hash) j["master_hash"] = MasterJSON(*e.master_hash);
    if (!e.commit.empty()) {
      json::array c;
      for (const CommitVote& v : e.commit)
        c.emplace_back(json::object{
            {"validator", v.validator}, {"pubkey", v.pub_key}, {"signature", v.signature}});
      j["commit"] = std::move(c);
    }
    o["anchor"] = std::move(j);
  }
  return o;
}

}  // namespace corvane::anchor
