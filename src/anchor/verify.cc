#include "anchor/verify.h"

#include <algorithm>
#include <set>

#include "anchor/collection_path.h"
#include "base/encoding.h"
#include "base/text.h"
#include "types/time_encoding.h"

namespace corvane::anchor {
namespace {

const crypto::SHA512Hasher kSHA512;

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }

void appendU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

bool contains(const std::vector<std::string>& list, const std::string& s) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

// Lower-case hex of the first 32 bytes of the hasher's digest of key.
std::string keyID(const crypto::Hasher& hasher, ByteView key) {
  Bytes d = hasher.Hash(key);
  if (d.size() > types::kNodeIDSize) d.resize(types::kNodeIDSize);
  return HexEncode(d);
}

}  // namespace

int VotesNeeded(size_t validators) { return static_cast<int>(2 * validators / 3 + 1); }

types::DataHash AnchorDataHash(std::string_view kind, std::string_view id) {
  Bytes in(kAnchorTag.begin(), kAnchorTag.end());
  in.push_back(0);
  append(in, AsBytes(kind));
  in.push_back(0);
  append(in, AsBytes(ToLowerSimple(id)));
  return *types::DataHashFromBytes(crypto::SHA512(in));
}

Result<types::DataHash> Anchor::fingerprintHash() const {
  Result<Bytes> ft = HexDecode(FingerprintTime);
  if (!ft || ft->empty()) return Error("the anchor carries no fingerprint time");
  Result<Bytes> cc = HexDecode(CheckpointCert);
  if (!cc || cc->empty()) return Error("the anchor carries no checkpoint certificate");
  crypto::SHA512Stream s;
  s.Update(AnchorDataHash(Kind, RecordID).View());
  s.Update(*ft);
  s.Update(*cc);
  return types::DataHashFromBytes(s.Final());
}

namespace internal {

Status verifySigner(const crypto::Hasher& hasher, std::string_view key_hex,
                    std::string_view checkpoint_id, ByteView signable, std::string_view sig_hex,
                    std::string_view what) {
  std::string w(what);
  Result<Bytes> key = HexDecode(key_hex);
  if (!key || key->empty()) return Error("the " + w + " carries no signer key");
  if (keyID(hasher, *key) != checkpoint_id)
    return Error("the " + w + " names another checkpoint than the key it is signed with");
  Result<Bytes> sig = HexDecode(sig_hex);
  if (!sig) return sig.error().Wrap(w + " signature: ");
  if (!crypto::Verify(signable, *sig, *key))
    return Error("the " + w + " signature does not verify");
  return Ok();
}

Result<Bytes> masterHashInput(const types::MasterHash& m) {
  Bytes in;
  in.reserve(m.ConsensusHashes.size() * types::kDataHashSize + 32 + types::kDataHashSize);
  for (const types::DataHash& h : m.ConsensusHashes) append(in, h.View());
  if (Status s = types::AppendTime(in, m.TimeperiodStart); !s) return s.error();
  if (Status s = types::AppendTime(in, m.TimeperiodEnd); !s) return s.error();
  append(in, m.PreviousHash.View());
  return in;
}

Status recomputeMasterHash(const crypto::Hasher& hasher, const types::MasterHash& m) {
  Result<Bytes> in = masterHashInput(m);
  if (!in) return in.error();
  Bytes d = hasher.Hash(*in);
  if (d.size() != types::kDataHashSize || !ConstantTimeEqual(d, m.Hash.View()))
    return Error("the master hash is not the hash of the consensus hashes it lists");
  return Ok();
}

Result<std::vector<types::DataHash>> dataHashes(const std::vector<std::string>& hexes) {
  std::vector<types::DataHash> out;
  out.reserve(hexes.size());
  for (const std::string& h : hexes) {
    Result<types::DataHash> d = types::DataHashFromHex(h);
    if (!d) return d.error();
    out.push_back(*d);
  }
  return out;
}

Result<types::CollectionFingerprint> collectionFingerprint(const CollectionFingerprint& c) {
  types::CollectionFingerprint t;
  Result<types::NodeID> id = types::NodeIDFromHex(c.CheckpointID);
  if (!id) return id.error().Wrap("collection checkpoint id: ");
  t.CheckpointID = *id;
  Result<std::vector<types::DataHash>> fps = dataHashes(c.Fingerprints);
  if (!fps) return fps.error().Wrap("collection fingerprints: ");
  t.Fingerprints = std::move(*fps);
  Result<types::DataHash> h = types::DataHashFromHex(c.CollectionHash);
  if (!h) return h.error().Wrap("collection hash: ");
  t.CollectionHash = *h;
  t.NetworkTime = c.NetworkTime;
  return t;
}

Result<types::ConsensusFingerprint> consensusFingerprint(const ConsensusFingerprint& c) {
  types::ConsensusFingerprint t;
  Result<types::NodeID> id = types::NodeIDFromHex(c.CheckpointID);
  if (!id) return id.error().Wrap("consensus checkpoint id: ");
  t.CheckpointID = *id;
  Result<std::vector<types::DataHash>> hs = dataHashes(c.CollectionHashes);
  if (!hs) return hs.error().Wrap("collection hashes: ");
  t.CollectionHashes = std::move(*hs);
  Result<types::DataHash> h = types::DataHashFromHex(c.ConsensusHash);
  if (!h) return h.error().Wrap("consensus hash: ");
  t.ConsensusHash = *h;
  t.NetworkTime = c.NetworkTime;
  return t;
}

Result<types::MasterHash> masterHash(const MasterHash& m) {
  types::MasterHash t;
  Result<types::DataHash> h = types::DataHashFromHex(m.Hash);
  if (!h) return h.error().Wrap("master hash: ");
  t.Hash = *h;
  Result<types::DataHash> prev = types::DataHashFromHex(m.PreviousHash);
  if (!prev) return prev.error().Wrap("previous master hash: ");
  t.PreviousHash = *prev;
  Result<std::vector<types::DataHash>> cs = dataHashes(m.ConsensusHashes);
  if (!cs) return cs.error().Wrap("consensus hashes: ");
  t.ConsensusHashes = std::move(*cs);
  Result<Bytes> sig = HexDecode(m.Signature);
  if (!sig) return sig.error().Wrap("master hash signature: ");
  t.Signature = std::move(*sig);
  t.Height = m.Height;
  t.TimeperiodStart = m.PeriodStart;
  t.TimeperiodEnd = m.PeriodEnd;
  return t;
}

}  // namespace internal

Result<types::DataHash> ComputeMasterHash(const types::MasterHash& m) {
  Result<Bytes> in = internal::masterHashInput(m);
  if (!in) return in.error();
  return types::DataHashFromBytes(crypto::SHA512(*in));
}

Status VerifyCollectionProof(const PoHProof* proof) {
  if (!proof) return Error("no proof");
  Result<types::DataHash> leaf = types::DataHashFromHex(proof->FingerprintHash);
  if (!leaf) return leaf.error().Wrap("fingerprint hash: ");
  Result<types::DataHash> root = types::DataHashFromHex(proof->Root);
  if (!root) return root.error().Wrap("collection root: ");
  std::vector<Bytes> path;
  path.reserve(proof->Path.size());
  for (size_t i = 0; i < proof->Path.size(); ++i) {
    Result<Bytes> step = HexDecode(proof->Path[i]);
    if (!step) return step.error().Wrap("path step " + std::to_string(i) + ": ");
    path.push_back(std::move(*step));
  }
  if (!VerifyCollectionPath(kSHA512, proof->Index, proof->Total, path, *leaf, *root))
    return Error("the fingerprint is not at that position under the collection root");
  const CollectionFingerprint& c = proof->Collection;
  if (!contains(c.Fingerprints, proof->Root))
    return Error("the collection does not carry the root the path leads to");
  Result<types::CollectionFingerprint> typed = internal::collectionFingerprint(c);
  if (!typed) return typed.error();
  return internal::verifySigner(kSHA512, c.PubKey, c.CheckpointID, typed->SignableBytes(),
                                c.Signature, "collection");
}

Result<MasterHash> VerifyInclusion(const PoHProof* proof, const PoHAnchor* anchor) {
  if (!proof || !anchor) return Error("a proof needs both halves: the collection and the anchor");
  if (anchor->Consensus.empty() || !anchor->MasterHash)
    return Error("the anchor has no consensus fingerprint or no master hash for this epoch");
  if (Status s = VerifyCollectionProof(proof); !s) return s.error();
  const MasterHash& master = *anchor->MasterHash;

  const std::string& collection_hash = proof->Collection.CollectionHash;
  auto cf = std::find_if(
      anchor->Consensus.begin(), anchor->Consensus.end(),
      [&](const ConsensusFingerprint& c) { return contains(c.CollectionHashes, collection_hash); });
  if (cf == anchor->Consensus.end())
    return Error("no consensus fingerprint in the anchor carries this collection");
  if (!contains(master.ConsensusHashes, cf->ConsensusHash))
    return Error("the master hash does not cover this consensus fingerprint");
  Result<types::ConsensusFingerprint> typed_cf = internal::consensusFingerprint(*cf);
  if (!typed_cf) return typed_cf.error();
  if (Status s =
          internal::verifySigner(kSHA512, cf->PubKey, cf->CheckpointID, typed_cf->SignableBytes(),
                                 cf->Signature, "consensus fingerprint");
      !s)
    return s.error();

  Result<types::MasterHash> typed = internal::masterHash(master);
  if (!typed) return typed.error();
  if (Status s = internal::recomputeMasterHash(kSHA512, *typed); !s) return s.error();
  Result<Bytes> sig = HexDecode(master.Signature);
  if (!sig) return sig.error().Wrap("master hash signature: ");
  Result<Bytes> key = HexDecode(master.SignerPubKey);
  if (!key || key->empty()) return Error("the master hash carries no signer key");
  // The signer key is not trusted by itself: the validators' votes are what count.
  if (!crypto::Verify(typed->SignableBytes(), *sig, *key))
    return Error("the master hash signature does not verify");
  if (anchor->Epoch != proof->Epoch && anchor->Epoch != proof->Epoch + 1)
    return Error("the proof is for epoch " + std::to_string(proof->Epoch) + " and the anchor for " +
                 std::to_string(anchor->Epoch));
  if (typed->Height != anchor->Epoch)
    return Error("the master hash is at height " + std::to_string(typed->Height) +
                 ", not the epoch " + std::to_string(anchor->Epoch));
  return master;
}

Bytes CommitMessage(uint64_t height, const types::DataHash& master_hash) {
  Bytes m(kMasterAttestTag.begin(), kMasterAttestTag.end());
  appendU64(m, height);
  append(m, master_hash.View());
  return m;
}

CommitCount VerifyCommit(const PoHAnchor* anchor, Validators validators, int needed,
                         crypto::VerifyMemo* memo) {
  if (!anchor || !anchor->MasterHash) return {0, Error("the anchor has no master hash")};
  const MasterHash& master = *anchor->MasterHash;
  Result<types::DataHash> hash = types::DataHashFromHex(master.Hash);
  if (!hash) return {0, hash.error().Wrap("master hash: ")};
  std::set<std::string> allowed;
  for (const std::string& v : validators) allowed.insert(ASCIILower(v));
  Bytes message = CommitMessage(master.Height, *hash);

  std::set<std::string> seen, signed_by;
  for (const CommitVote& vote : anchor->Commit) {
    Result<Bytes> key = HexDecode(vote.PubKey);
    if (!key || key->empty()) continue;
    std::string id = keyID(kSHA512, *key);
    if (!ASCIIEqualFold(id, vote.Validator) || !allowed.count(id) || seen.count(id)) continue;
    // A validator's first listed vote is the only one considered, good or bad.
    seen.insert(id);
    Result<Bytes> sig = HexDecode(vote.Signature);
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
  if (!anchor || !anchor->Proof || !anchor->Anchor) return Error("an incomplete anchor");
  if (anchor->Kind != kind || !EqualFold(anchor->RecordID, id))
    return Error("the anchor is for " + anchor->Kind + "/" + ToLowerSimple(anchor->RecordID) +
                 ", not " + std::string(kind) + "/" + ToLowerSimple(id));
  Result<types::DataHash> fp = anchor->fingerprintHash();
  if (!fp) return fp.error();
  if (!ASCIIEqualFold(fp->Hex(), anchor->Proof->FingerprintHash))
    return Error("the proof is for another fingerprint than this record's");
  return VerifySettled(&*anchor->Proof, &*anchor->Anchor, validators, memo);
}

TimePoint SettledBy(const MasterHash& master) {
  // end + (end - start), in seconds and nanoseconds so that no 64-bit nanosecond count overflows.
  const TimePoint& s = master.PeriodStart;
  const TimePoint& e = master.PeriodEnd;
  __int128 ns = (static_cast<__int128>(e.unix_seconds) * 2 - s.unix_seconds) * 1000000000 +
                (static_cast<__int128>(e.nanos) * 2 - s.nanos);
  __int128 secs = ns / 1000000000;
  __int128 rem = ns % 1000000000;
  if (rem < 0) {
    rem += 1000000000;
    secs -= 1;
  }
  TimePoint out = e;
  out.unix_seconds = static_cast<int64_t>(secs);
  out.nanos = static_cast<int32_t>(rem);
  return out;
}

}  // namespace corvane::anchor
