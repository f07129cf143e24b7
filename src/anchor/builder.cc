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
  c.CheckpointID = KeyID(key.Public());
  c.PubKey = HexEncode(key.Public());
  Result<types::CollectionFingerprint> t = internal::collectionFingerprint(c);
  if (t) c.Signature = HexEncode(key.Sign(t->SignableBytes()));
}

void SignConsensus(ConsensusFingerprint& c, const crypto::Ed25519Key& key) {
  c.CheckpointID = KeyID(key.Public());
  c.PubKey = HexEncode(key.Public());
  Result<types::ConsensusFingerprint> t = internal::consensusFingerprint(c);
  if (t) c.Signature = HexEncode(key.Sign(t->SignableBytes()));
}

void SignMaster(MasterHash& m, const crypto::Ed25519Key& key) {
  m.SignerPubKey = HexEncode(key.Public());
  types::MasterHash t;
  Result<types::DataHash> prev = types::DataHashFromHex(m.PreviousHash);
  Result<std::vector<types::DataHash>> cs = internal::dataHashes(m.ConsensusHashes);
  if (!prev || !cs) return;
  t.PreviousHash = *prev;
  t.ConsensusHashes = std::move(*cs);
  t.TimeperiodStart = m.PeriodStart;
  t.TimeperiodEnd = m.PeriodEnd;
  t.Height = m.Height;
  Result<types::DataHash> h = ComputeMasterHash(t);
  if (!h) return;
  t.Hash = *h;
  m.Hash = h->Hex();
  m.Signature = HexEncode(key.Sign(t.SignableBytes()));
}

CommitVote Vote(const MasterHash& m, const crypto::Ed25519Key& validator) {
  CommitVote v;
  v.Validator = KeyID(validator.Public());
  v.PubKey = HexEncode(validator.Public());
  Result<types::DataHash> h = types::DataHashFromHex(m.Hash);
  if (h) v.Signature = HexEncode(validator.Sign(CommitMessage(m.Height, *h)));
  return v;
}

Result<Anchor> BuildAnchor(const AnchorSpec& spec, const AnchorSigners& signers) {
  if (!signers.checkpoint || !signers.consensus || !signers.master)
    return Error("an anchor needs its three signers");
  Anchor a;
  a.Kind = spec.kind;
  a.RecordID = spec.record_id;
  a.FingerprintTime = spec.fingerprint_time;
  a.CheckpointCert = spec.checkpoint_cert;
  Result<types::DataHash> fp = a.fingerprintHash();
  if (!fp) return fp.error();

  std::vector<types::DataHash> leaves = spec.other_leaves;
  if (spec.index > leaves.size()) return Error("the record's leaf is past the other leaves");
  leaves.insert(leaves.begin() + static_cast<std::ptrdiff_t>(spec.index), *fp);
  const crypto::SHA512Hasher hasher;
  PoHProof& p = a.Proof.emplace();
  p.Epoch = spec.epoch;
  p.FingerprintHash = fp->Hex();
  p.Index = static_cast<int64_t>(spec.index);
  p.Total = static_cast<int64_t>(leaves.size());
  p.Root = HexEncode(CollectionRoot(hasher, leaves));
  for (const Bytes& step : CollectionPath(hasher, leaves, spec.index))
    p.Path.push_back(HexEncode(step));

  // The collection lists the root; its own hash stands for it in the consensus.
  CollectionFingerprint& c = p.Collection;
  c.Fingerprints = {p.Root};
  c.CollectionHash = HexEncode(crypto::SHA512(AsBytes(p.Root)));
  c.NetworkTime = spec.network_time;
  SignCollection(c, *signers.checkpoint);

  PoHAnchor& e = a.Anchor.emplace();
  e.Epoch = spec.epoch;
  e.Canonical = true;
  ConsensusFingerprint& cf = e.Consensus.emplace_back();
  cf.CollectionHashes = {c.CollectionHash};
  cf.ConsensusHash = HexEncode(crypto::SHA512(AsBytes(c.CollectionHash)));
  cf.NetworkTime = spec.network_time;
  SignConsensus(cf, *signers.consensus);

  MasterHash& m = e.MasterHash.emplace();
  m.Height = spec.epoch;
  m.PreviousHash = std::string(128, '0');
  m.PeriodStart = spec.period_start;
  m.PeriodEnd = spec.period_end;
  m.ConsensusHashes = {cf.ConsensusHash};
  SignMaster(m, *signers.master);
  if (m.Signature.empty()) return Error("the master hash could not be signed");
  for (const crypto::Ed25519Key* v : signers.validators) e.Commit.push_back(Vote(m, *v));
  return a;
}

}  // namespace corvane::anchor
