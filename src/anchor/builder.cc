#include "anchor/builder.h"

#include "anchor/collection_path.h"
#include "anchor/verify.h"
#include "base/encoding.h"

namespace corvane::anchor {

std::string KeyID(ByteView public_key) {
  Bytes d = crypto::SHA512(public_key);
  return HexEncode(ByteView(d).first(types::kNodeIDSize));
}

void SignCollection(CollectionFingerprint& c, const crypto::Ed25519Key& key) {
  c.checkpoint_id = KeyID(key.Public());
  c.pub_key = HexEncode(key.Public());
  Result<types::CollectionFingerprint> t = internal::ParseCollectionFingerprint(c);
  if (t) c.signature = HexEncode(key.Sign(t->SignableBytes()));
}

void SignConsensus(ConsensusFingerprint& c, const crypto::Ed25519Key& key) {
  c.checkpoint_id = KeyID(key.Public());
  c.pub_key = HexEncode(key.Public());
  Result<types::ConsensusFingerprint> t = internal::ParseConsensusFingerprint(c);
  if (t) c.signature = HexEncode(key.Sign(t->SignableBytes()));
}

void SignMaster(MasterHash& m, const crypto::Ed25519Key& key) {
  m.signer_pub_key = HexEncode(key.Public());
  types::MasterHash t;
  Result<types::DataHash> prev = types::DataHashFromHex(m.previous_hash);
  Result<std::vector<types::DataHash>> cs = internal::DataHashes(m.consensus_hashes);
  if (!prev || !cs) return;
  t.previous_hash = *prev;
  t.consensus_hashes = std::move(*cs);
  t.timeperiod_start = m.period_start;
  t.timeperiod_end = m.period_end;
  t.height = m.height;
  Result<types::DataHash> h = ComputeMasterHash(t);
  if (!h) return;
  t.hash = *h;
  m.hash = h->Hex();
  m.signature = HexEncode(key.Sign(t.SignableBytes()));
}

CommitVote Vote(const MasterHash& m, const crypto::Ed25519Key& validator) {
  CommitVote v;
  v.validator = KeyID(validator.Public());
  v.pub_key = HexEncode(validator.Public());
  Result<types::DataHash> h = types::DataHashFromHex(m.hash);
  if (h) v.signature = HexEncode(validator.Sign(CommitMessage(m.height, *h)));
  return v;
}

Result<Anchor> BuildAnchor(const AnchorSpec& spec, const AnchorSigners& signers) {
  if (!signers.checkpoint || !signers.consensus || !signers.master)
    return Error("an anchor needs its three signers");
  Anchor a;
  a.kind = spec.kind;
  a.record_id = spec.record_id;
  a.fingerprint_time = spec.fingerprint_time;
  a.checkpoint_cert = spec.checkpoint_cert;
  Result<types::DataHash> fp = a.FingerprintHash();
  if (!fp) return fp.error();

  std::vector<types::DataHash> leaves = spec.other_leaves;
  if (spec.index > leaves.size()) return Error("the record's leaf is past the other leaves");
  leaves.insert(leaves.begin() + static_cast<std::ptrdiff_t>(spec.index), *fp);
  const crypto::SHA512Hasher hasher;
  PoHProof& p = a.proof.emplace();
  p.epoch = spec.epoch;
  p.fingerprint_hash = fp->Hex();
  p.index = static_cast<int64_t>(spec.index);
  p.total = static_cast<int64_t>(leaves.size());
  p.root = HexEncode(CollectionRoot(hasher, leaves));
  for (const Bytes& step : CollectionPath(hasher, leaves, spec.index))
    p.path.push_back(HexEncode(step));

  // The collection lists the root; its own hash stands for it in the consensus.
  CollectionFingerprint& c = p.collection;
  c.fingerprints = {p.root};
  c.collection_hash = HexEncode(crypto::SHA512(AsBytes(p.root)));
  c.network_time = spec.network_time;
  SignCollection(c, *signers.checkpoint);

  PoHAnchor& e = a.anchor.emplace();
  e.epoch = spec.epoch;
  e.canonical = true;
  ConsensusFingerprint& cf = e.consensus.emplace_back();
  cf.collection_hashes = {c.collection_hash};
  cf.consensus_hash = HexEncode(crypto::SHA512(AsBytes(c.collection_hash)));
  cf.network_time = spec.network_time;
  SignConsensus(cf, *signers.consensus);

  MasterHash& m = e.master_hash.emplace();
  m.height = spec.epoch;
  m.previous_hash = std::string(128, '0');
  m.period_start = spec.period_start;
  m.period_end = spec.period_end;
  m.consensus_hashes = {cf.consensus_hash};
  SignMaster(m, *signers.master);
  if (m.signature.empty()) return Error("the master hash could not be signed");
  for (const crypto::Ed25519Key* v : signers.validators) e.commit.push_back(Vote(m, *v));
  return a;
}

}  // namespace corvane::anchor
