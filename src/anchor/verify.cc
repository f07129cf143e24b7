#include "anchor/verify.h"

#include <algorithm>
#include <set>

#include "anchor/collection_path.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/time.h"
#include "types/time_encoding.h"

namespace corvane::anchor {
namespace {

const crypto::SHA512Hasher kSHA512;

void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void AppendU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

bool Contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Lower-case hex of the first 32 bytes of the hasher's digest of key.
std::string KeyID(const crypto::Hasher& hasher, ByteView key) {
  Bytes d = hasher.Hash(key);
  if (d.size() > types::kNodeIDSize) d.resize(types::kNodeIDSize);
  return HexEncode(d);
}

}  // namespace

int VotesNeeded(size_t validators) { return static_cast<int>(2 * validators / 3 + 1); }

types::DataHash AnchorDataHash(std::string_view kind, std::string_view id) {
  Bytes in(kAnchorTag.begin(), kAnchorTag.end());
  in.push_back(0);
  Append(in, AsBytes(kind));
  in.push_back(0);
  Append(in, AsBytes(ToLowerSimple(id)));
  return *types::DataHashFromBytes(crypto::SHA512(in));
}

Result<types::DataHash> Anchor::FingerprintHash() const {
  Result<Bytes> ft = HexDecode(fingerprint_time);
  if (!ft || ft->empty()) return Error("the anchor carries no fingerprint time");
  Result<Bytes> cc = HexDecode(checkpoint_cert);
  if (!cc || cc->empty()) return Error("the anchor carries no checkpoint certificate");
  crypto::SHA512Stream s;
  s.Update(AnchorDataHash(kind, record_id).View());
  s.Update(*ft);
  s.Update(*cc);
  return types::DataHashFromBytes(s.Final());
}

namespace internal {

Status VerifySigner(const crypto::Hasher& hasher, std::string_view key_hex,
                    std::string_view checkpoint_id, ByteView signable, std::string_view sig_hex,
                    std::string_view what) {
  std::string w(what);
  Result<Bytes> key = HexDecode(key_hex);
  if (!key || key->empty()) return Error("the " + w + " carries no signer key");
  if (KeyID(hasher, *key) != checkpoint_id)
    return Error("the " + w + " names another checkpoint than the key it is signed with");
  Result<Bytes> sig = HexDecode(sig_hex);
  if (!sig) return sig.error().Wrap(w + " signature: ");
  if (!crypto::Verify(signable, *sig, *key))
    return Error("the " + w + " signature does not verify");
  return Ok();
}

Result<Bytes> MasterHashInput(const types::MasterHash& m) {
  Bytes in;
  in.reserve(m.consensus_hashes.size() * types::kDataHashSize + 32 + types::kDataHashSize);
  for (const types::DataHash& h : m.consensus_hashes) Append(in, h.View());
  if (Status s = types::AppendTime(in, m.timeperiod_start); !s) return s.error();
  if (Status s = types::AppendTime(in, m.timeperiod_end); !s) return s.error();
  Append(in, m.previous_hash.View());
  return in;
}

Status RecomputeMasterHash(const crypto::Hasher& hasher, const types::MasterHash& m) {
  Result<Bytes> in = MasterHashInput(m);
  if (!in) return in.error();
  Bytes d = hasher.Hash(*in);
  if (d.size() != types::kDataHashSize || !ConstantTimeEqual(d, m.hash.View()))
    return Error("the master hash is not the hash of the consensus hashes it lists");
  return Ok();
}

Result<std::vector<types::DataHash>> DataHashes(const std::vector<std::string>& hexes) {
  std::vector<types::DataHash> out;
  out.reserve(hexes.size());
  for (const std::string& h : hexes) {
    Result<types::DataHash> d = types::DataHashFromHex(h);
    if (!d) return d.error();
    out.push_back(*d);
  }
  return out;
}

Result<types::CollectionFingerprint> ParseCollectionFingerprint(const CollectionFingerprint& c) {
  types::CollectionFingerprint t;
  Result<types::NodeID> id = types::NodeIDFromHex(c.checkpoint_id);
  if (!id) return id.error().Wrap("collection checkpoint id: ");
  t.checkpoint_id = *id;
  Result<std::vector<types::DataHash>> fps = DataHashes(c.fingerprints);
  if (!fps) return fps.error().Wrap("collection fingerprints: ");
  t.fingerprints = std::move(*fps);
  Result<types::DataHash> h = types::DataHashFromHex(c.collection_hash);
  if (!h) return h.error().Wrap("collection hash: ");
  t.collection_hash = *h;
  t.network_time = c.network_time;
  return t;
}

Result<types::ConsensusFingerprint> ParseConsensusFingerprint(const ConsensusFingerprint& c) {
  types::ConsensusFingerprint t;
  Result<types::NodeID> id = types::NodeIDFromHex(c.checkpoint_id);
  if (!id) return id.error().Wrap("consensus checkpoint id: ");
  t.checkpoint_id = *id;
  Result<std::vector<types::DataHash>> hs = DataHashes(c.collection_hashes);
  if (!hs) return hs.error().Wrap("collection hashes: ");
  t.collection_hashes = std::move(*hs);
  Result<types::DataHash> h = types::DataHashFromHex(c.consensus_hash);
  if (!h) return h.error().Wrap("consensus hash: ");
  t.consensus_hash = *h;
  t.network_time = c.network_time;
  return t;
}

Result<types::MasterHash> ParseMasterHash(const MasterHash& m) {
  types::MasterHash t;
  Result<types::DataHash> h = types::DataHashFromHex(m.hash);
  if (!h) return h.error().Wrap("master hash: ");
  t.hash = *h;
  Result<types::DataHash> prev = types::DataHashFromHex(m.previous_hash);
  if (!prev) return prev.error().Wrap("previous master hash: ");
  t.previous_hash = *prev;
  Result<std::vector<types::DataHash>> cs = DataHashes(m.consensus_hashes);
  if (!cs) return cs.error().Wrap("consensus hashes: ");
  t.consensus_hashes = std::move(*cs);
  Result<Bytes> sig = HexDecode(m.signature);
  if (!sig) return sig.error().Wrap("master hash signature: ");
  t.signature = std::move(*sig);
  t.height = m.height;
  t.timeperiod_start = m.period_start;
  t.timeperiod_end = m.period_end;
  return t;
}

}  // namespace internal

Result<types::DataHash> ComputeMasterHash(const types::MasterHash& m) {
  Result<Bytes> in = internal::MasterHashInput(m);
  if (!in) return in.error();
  return types::DataHashFromBytes(crypto::SHA512(*in));
}

Status VerifyCollectionProof(const PoHProof* proof) {
  if (!proof) return Error("no proof");
  Result<types::DataHash> leaf = types::DataHashFromHex(proof->fingerprint_hash);
  if (!leaf) return leaf.error().Wrap("fingerprint hash: ");
  Result<types::DataHash> root = types::DataHashFromHex(proof->root);
  if (!root) return root.error().Wrap("collection root: ");
  std::vector<Bytes> path;
  path.reserve(proof->path.size());
  for (size_t i = 0; i < proof->path.size(); ++i) {
    Result<Bytes> step = HexDecode(proof->path[i]);
    if (!step) return step.error().Wrap("path step " + std::to_string(i) + ": ");
    path.push_back(std::move(*step));
  }
  if (!VerifyCollectionPath(kSHA512, proof->index, proof->total, path, *leaf, *root))
    return Error("the fingerprint is not at that position under the collection root");
  const CollectionFingerprint& c = proof->collection;
  if (!Contains(c.fingerprints, proof->root))
    return Error("the collection does not carry the root the path leads to");
  Result<types::CollectionFingerprint> typed = internal::ParseCollectionFingerprint(c);
  if (!typed) return typed.error();
  return internal::VerifySigner(kSHA512, c.pub_key, c.checkpoint_id, typed->SignableBytes(),
                                c.signature, "collection");
}

Result<MasterHash> VerifyInclusion(const PoHProof* proof, const PoHAnchor* anchor) {
  if (!proof || !anchor) return Error("a proof needs both halves: the collection and the anchor");
  if (anchor->consensus.empty() || !anchor->master_hash)
    return Error("the anchor has no consensus fingerprint or no master hash for this epoch");
  if (Status s = VerifyCollectionProof(proof); !s) return s.error();
  const MasterHash& master = *anchor->master_hash;

  const std::string& collection_hash = proof->collection.collection_hash;
  auto cf = std::find_if(anchor->consensus.begin(), anchor->consensus.end(),
                         [&](const ConsensusFingerprint& c) {
                           return Contains(c.collection_hashes, collection_hash);
                         });
  if (cf == anchor->consensus.end())
    return Error("no consensus fingerprint in the anchor carries this collection");
  if (!Contains(master.consensus_hashes, cf->consensus_hash))
    return Error("the master hash does not cover this consensus fingerprint");
  Result<types::ConsensusFingerprint> typed_cf = internal::ParseConsensusFingerprint(*cf);
  if (!typed_cf) return typed_cf.error();
  if (Status s =
          internal::VerifySigner(kSHA512, cf->pub_key, cf->checkpoint_id, typed_cf->SignableBytes(),
                                 cf->signature, "consensus fingerprint");
      !s)
    return s.error();

  Result<types::MasterHash> typed = internal::ParseMasterHash(master);
  if (!typed) return typed.error();
  if (Status s = internal::RecomputeMasterHash(kSHA512, *typed); !s) return s.error();
  Result<Bytes> sig = HexDecode(master.signature);
  if (!sig) return sig.error().Wrap("master hash signature: ");
  Result<Bytes> key = HexDecode(master.signer_pub_key);
  if (!key || key->empty()) return Error("the master hash carries no signer key");
  // The signer key is not trusted by itself: the validators' votes are what count.
  if (!crypto::Verify(typed->SignableBytes(), *sig, *key))
    return Error("the master hash signature does not verify");
  if (anchor->epoch != proof->epoch && anchor->epoch != proof->epoch + 1)
    return Error("the proof is for epoch " + std::to_string(proof->epoch) + " and the anchor for " +
                 std::to_string(anchor->epoch));
  if (typed->height != anchor->epoch)
    return Error("the master hash is at height " + std::to_string(typed->height) +
                 ", not the epoch " + std::to_string(anchor->epoch));
  return master;
}

Bytes CommitMessage(uint64_t height, const types::DataHash& master_hash) {
  Bytes m(kMasterAttestTag.begin(), kMasterAttestTag.end());
  AppendU64(m, height);
  Append(m, master_hash.View());
  return m;
}

CommitCount VerifyCommit(const PoHAnchor* anchor, Validators validators, int needed,
                         crypto::VerifyMemo* memo) {
  if (!anchor || !anchor->master_hash) return {0, Error("the anchor has no master hash")};
  const MasterHash& master = *anchor->master_hash;
  Result<types::DataHash> hash = types::DataHashFromHex(master.hash);
  if (!hash) return {0, hash.error().Wrap("master hash: ")};
  std::set<std::string> allowed;
  for (const std::string& v : validators) allowed.insert(ASCIILower(v));
  Bytes message = CommitMessage(master.height, *hash);

  std::set<std::string> seen, signed_by;
  for (const CommitVote& vote : anchor->commit) {
    Result<Bytes> key = HexDecode(vote.pub_key);
    if (!key || key->empty()) continue;
    std::string id = KeyID(kSHA512, *key);
    if (!ASCIIEqualFold(id, vote.validator) || !allowed.count(id) || seen.count(id)) continue;
    // A validator's first listed vote is the only one considered, good or bad.
    seen.insert(id);
    Result<Bytes> sig = HexDecode(vote.signature);
    if (sig && (memo ? memo->Verify(message, *sig, *key) : crypto::Verify(message, *sig, *key)))
      signed_by.insert(id);
  }
  int count = static_cast<int>(signed_by.size());
  if (count >= needed) return {count, Ok()};
  return {count, Error(std::to_string(count) + " of the validators signed this master hash, " +
                       std::to_string(needed) + " are needed")};
}

Result<MasterHash> VerifySettled(const PoHProof* proof, const PoHAnchor* anchor,
                                 Validators validators, crypto::VerifyMemo* memo) {
  Result<MasterHash> master = VerifyInclusion(proof, anchor);
  if (!master) return master.error();
  CommitCount votes = VerifyCommit(anchor, validators, VotesNeeded(validators.size()), memo);
  if (!votes.ok()) return votes.status.error();
  return master;
}

Result<MasterHash> VerifyAnchor(const Anchor* anchor, std::string_view kind, std::string_view id,
                                Validators validators, crypto::VerifyMemo* memo) {
  if (!anchor || !anchor->proof || !anchor->anchor) return Error("an incomplete anchor");
  if (anchor->kind != kind || !EqualFold(anchor->record_id, id))
    return Error("the anchor is for " + anchor->kind + "/" + ToLowerSimple(anchor->record_id) +
                 ", not " + std::string(kind) + "/" + ToLowerSimple(id));
  Result<types::DataHash> fp = anchor->FingerprintHash();
  if (!fp) return fp.error();
  if (!ASCIIEqualFold(fp->Hex(), anchor->proof->fingerprint_hash))
    return Error("the proof is for another fingerprint than this record's");
  return VerifySettled(&*anchor->proof, &*anchor->anchor, validators, memo);
}

TimePoint SettledBy(const MasterHash& master) {
  // end + (end - start), in seconds and nanoseconds so that no 64-bit nanosecond count overflows.
  const TimePoint& s = master.period_start;
  const TimePoint& e = master.period_end;
  __int128 ns = (static_cast<__int128>(e.unix_seconds) * 2 - s.unix_seconds) * kNanosPerSecond +
                (static_cast<__int128>(e.nanos) * 2 - s.nanos);
  __int128 secs = ns / kNanosPerSecond;
  __int128 rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    secs -= 1;
  }
  TimePoint out = e;
  out.unix_seconds = static_cast<int64_t>(secs);
  out.nanos = static_cast<int32_t>(rem);
  return out;
}

}  // namespace corvane::anchor
