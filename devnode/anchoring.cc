#include "devnode/anchoring.h"

#include "anchor/verify.h"
#include "base/encoding.h"
#include "base/text.h"
#include "types/ids.h"
#include "types/records.h"
#include "types/time_encoding.h"

namespace corvane::devnode {
namespace {

constexpr std::string_view kRootTag = "kelvora-poh-collection-root:v1";

void Append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void Append(Bytes& out, std::string_view s) { Append(out, AsBytes(s)); }
void AppendU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes SHA512(const Bytes& b) { return crypto::SHA512(b); }

std::string NodeID(const crypto::Ed25519Key& key) {
  Bytes d = crypto::SHA512(key.Public());
  return HexEncode(ByteView(d.data(), 32));
}

json::array HexList(const std::vector<Bytes>& items) {
  json::array a;
  for (const auto& b : items) a.emplace_back(HexEncode(b));
  return a;
}

types::DataHash DataHashOf(ByteView b) { return *types::DataHashFromBytes(b); }

std::vector<types::DataHash> DataHashes(const std::vector<Bytes>& items) {
  std::vector<types::DataHash> out;
  for (const auto& b : items) out.push_back(DataHashOf(b));
  return out;
}

}  // namespace

namespace internal {

Bytes MerkleRoot(const std::vector<Bytes>& leaves, std::vector<std::vector<Bytes>>* paths) {
  std::vector<std::vector<Bytes>> levels(1);
  for (const auto& leaf : leaves) {
    Bytes in{0x00};
    Append(in, leaf);
    levels[0].push_back(SHA512(in));
  }
  while (levels.back().size() > 1) {
    const auto& below = levels.back();
    std::vector<Bytes> up;
    for (size_t i = 0; i < below.size(); i += 2) {
      if (i + 1 == below.size()) {
        up.push_back(below[i]);  // no sibling: carried up unchanged
        continue;
      }
      Bytes in{0x01};
      Append(in, below[i]);
      Append(in, below[i + 1]);
      up.push_back(SHA512(in));
    }
    levels.push_back(std::move(up));
  }
  if (paths) {
    paths->assign(leaves.size(), {});
    for (size_t leaf = 0; leaf < leaves.size(); ++leaf) {
      size_t idx = leaf;
      for (size_t l = 0; l + 1 < levels.size(); ++l) {
        const size_t size = levels[l].size();
        if (!(idx == size - 1 && size % 2 == 1)) (*paths)[leaf].push_back(levels[l][idx ^ 1]);
        idx /= 2;
      }
    }
  }
  Bytes root_in;
  Append(root_in, kRootTag);
  AppendU64(root_in, leaves.size());
  Append(root_in, levels.back().empty() ? Bytes() : levels.back()[0]);
  return SHA512(root_in);
}

}  // namespace internal

Result<EpochOutput> BuildEpoch(const EpochInput& in, const EpochSigners& signers) {
  if (!signers.checkpoint || !signers.master || signers.validators.empty()) {
    return Error("an epoch needs a checkpoint key, a master key and validators");
  }
  if (in.previous_hash.size() != 64) return Error("the previous master hash must be 64 bytes");
  if (in.records.empty()) return Error("an epoch without records anchors nothing");
  const crypto::Ed25519Key& checkpoint = *signers.checkpoint;
  const std::string checkpoint_id = NodeID(checkpoint);
  const std::string checkpoint_pub = HexEncode(checkpoint.Public());
  const std::string network_time = FormatRFC3339(in.period_end);
  auto end_bytes = types::EncodeTime(in.period_end);
  auto start_bytes = types::EncodeTime(in.period_start);
  if (!end_bytes.ok()) return end_bytes.error();
  if (!start_bytes.ok()) return start_bytes.error();

  // The fingerprint of each record: its data hash, its fingerprint time, the checkpoint's
  // certificate (here simply the checkpoint's public key).
  const Bytes cert = checkpoint.Public();
  std::vector<Bytes> fingerprint_times, fingerprints;
  for (const auto& r : in.records) {
    Bytes ft;
    AppendU64(ft, static_cast<uint64_t>(r.received_ns));
    const types::DataHash data = anchor::AnchorDataHash(r.kind, r.id);
    Bytes fp(data.View().begin(), data.View().end());
    Append(fp, ft);
    Append(fp, cert);
    fingerprints.push_back(SHA512(fp));
    fingerprint_times.push_back(std::move(ft));
  }

  // One tree per batch of leaves; the roots are the collection's entries.
  std::vector<Bytes> roots;
  std::vector<std::vector<Bytes>> paths(in.records.size());
  for (size_t start = 0; start < fingerprints.size(); start += kLeavesPerTree) {
    const size_t end = std::min(fingerprints.size(), start + kLeavesPerTree);
    std::vector<Bytes> leaves(fingerprints.begin() + start, fingerprints.begin() + end);
    std::vector<std::vector<Bytes>> tree_paths;
    roots.push_back(internal::MerkleRoot(leaves, &tree_paths));
    for (size_t i = start; i < end; ++i) paths[i] = std::move(tree_paths[i - start]);
  }

  // The collection: the roots, and a hash of them (only its signer vouches for it).
  Bytes collection_in;
  for (const auto& r : roots) Append(collection_in, r);
  types::CollectionFingerprint tc;
  tc.checkpoint_id = *types::NodeIDFromHex(checkpoint_id);
  tc.fingerprints = DataHashes(roots);
  tc.collection_hash = DataHashOf(SHA512(collection_in));
  tc.network_time = in.period_end;
  json::object collection;
  collection["checkpoint_id"] = checkpoint_id;
  collection["fingerprints"] = HexList(roots);
  collection["collection_hash"] = tc.collection_hash.Hex();
  collection["network_time"] = network_time;
  collection["signature"] = HexEncode(checkpoint.Sign(tc.SignableBytes()));
  collection["pubkey"] = checkpoint_pub;

  types::ConsensusFingerprint tn;
  tn.checkpoint_id = tc.checkpoint_id;
  tn.collection_hashes = {tc.collection_hash};
  tn.consensus_hash = DataHashOf(crypto::SHA512(tc.collection_hash.View()));
  tn.network_time = in.period_end;
  json::object consensus;
  consensus["checkpoint_id"] = checkpoint_id;
  consensus["collection_hashes"] = json::array{tc.collection_hash.Hex()};
  consensus["consensus_hash"] = tn.consensus_hash.Hex();
  consensus["network_time"] = network_time;
  consensus["signature"] = HexEncode(checkpoint.Sign(tn.SignableBytes()));
  consensus["pubkey"] = checkpoint_pub;

  // The master hash covers the consensus hashes, the period and the previous master hash.
  types::MasterHash tm;
  tm.previous_hash = DataHashOf(in.previous_hash);
  tm.timeperiod_start = in.period_start;
  tm.timeperiod_end = in.period_end;
  tm.height = in.height;
  tm.consensus_hashes = {tn.consensus_hash};
  Bytes master_in(tn.consensus_hash.View().begin(), tn.consensus_hash.View().end());
  Append(master_in, *start_bytes);
  Append(master_in, *end_bytes);
  Append(master_in, in.previous_hash);
  const Bytes master_hash = SHA512(master_in);
  tm.hash = DataHashOf(master_hash);
  json::object master;
  master["height"] = in.height;
  master["hash"] = tm.hash.Hex();
  master["previous_hash"] = tm.previous_hash.Hex();
  master["period_start"] = FormatRFC3339(in.period_start);
  master["period_end"] = network_time;
  master["consensus_hashes"] = json::array{tn.consensus_hash.Hex()};
  master["signature"] = HexEncode(signers.master->Sign(tm.SignableBytes()));
  master["signer_pubkey"] = HexEncode(signers.master->Public());

  const Bytes vote_message = anchor::CommitMessage(in.height, tm.hash);
  json::array commit;
  for (const crypto::Ed25519Key* v : signers.validators) {
    json::object vote;
    vote["validator"] = NodeID(*v);
    vote["pubkey"] = HexEncode(v->Public());
    vote["signature"] = HexEncode(v->Sign(vote_message));
    commit.push_back(std::move(vote));
  }

  json::object epoch;
  epoch["epoch"] = in.height;
  epoch["canonical"] = true;
  epoch["leader"] = checkpoint_id;
  epoch["consensus"] = json::array{consensus};
  epoch["master_hash"] = master;
  epoch["commit"] = commit;
  const json::value epoch_value = epoch;

  EpochOutput out;
  out.master_hash = master_hash;
  for (size_t i = 0; i < in.records.size(); ++i) {
    const size_t tree = i / kLeavesPerTree;
    const size_t start = tree * kLeavesPerTree;
    const size_t total = std::min(fingerprints.size(), start + kLeavesPerTree) - start;
    json::object proof;
    proof["epoch"] = in.height;
    proof["fingerprint_hash"] = HexEncode(fingerprints[i]);
    proof["index"] = i - start;
    proof["total"] = total;
    proof["root"] = HexEncode(roots[tree]);
    proof["path"] = HexList(paths[i]);
    proof["collection"] = collection;
    json::object anchor;
    anchor["kind"] = in.records[i].kind;
    anchor["record_id"] = in.records[i].id;
    anchor["fingerprint_time"] = HexEncode(fingerprint_times[i]);
    anchor["checkpoint_cert"] = HexEncode(cert);
    anchor["proof"] = std::move(proof);
    anchor["anchor"] = epoch_value;
    out.anchors.push_back(std::move(anchor));
  }
  return out;
}

}  // namespace corvane::devnode
