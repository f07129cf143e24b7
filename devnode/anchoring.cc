#include "anchoring.h"

#include "base/encoding.h"
#include "base/text.h"

namespace corvane::devnode {
namespace {

constexpr std::string_view kAnchorTag = "kelvora-anchor:v1";
constexpr std::string_view kRootTag = "kelvora-poh-collection-root:v1";
constexpr std::string_view kVoteTag = "kelvora:mh-attest:v1";
constexpr int64_t kSecondsTo1970 = 62135596800LL;  // from 0001-01-01 UTC

void append(Bytes& out, ByteView b) { out.insert(out.end(), b.begin(), b.end()); }
void append(Bytes& out, std::string_view s) { append(out, AsBytes(s)); }
void appendU64(Bytes& out, uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

Bytes sha512(const Bytes& b) { return crypto::SHA512(b); }

std::string nodeID(const crypto::Ed25519Key& key) {
  Bytes d = crypto::SHA512(key.Public());
  return HexEncode(ByteView(d.data(), 32));
}

json::array hexList(const std::vector<Bytes>& items) {
  json::array a;
  for (const auto& b : items) a.emplace_back(HexEncode(b));
  return a;
}

}  // namespace

namespace internal {

Bytes AnchorDataHash(std::string_view kind, std::string_view id) {
  Bytes in;
  append(in, kAnchorTag);
  in.push_back(0);
  append(in, kind);
  in.push_back(0);
  append(in, ASCIILower(id));
  return sha512(in);
}

Bytes EncodeUTCTime(const TimePoint& t) {
  Bytes out;
  out.push_back(1);
  appendU64(out, static_cast<uint64_t>(t.unix_seconds + kSecondsTo1970));
  const uint32_t ns = static_cast<uint32_t>(t.nanos);
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(ns >> shift));
  out.push_back(0xff);  // offset -1: held in UTC
  out.push_back(0xff);
  return out;
}

Bytes MerkleRoot(const std::vector<Bytes>& leaves, std::vector<std::vector<Bytes>>* paths) {
  std::vector<std::vector<Bytes>> levels(1);
  for (const auto& leaf : leaves) {
    Bytes in{0x00};
    append(in, leaf);
    levels[0].push_back(sha512(in));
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
      append(in, below[i]);
      append(in, below[i + 1]);
      up.push_back(sha512(in));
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
  append(root_in, kRootTag);
  appendU64(root_in, leaves.size());
  append(root_in, levels.back().empty() ? Bytes() : levels.back()[0]);
  return sha512(root_in);
}

}  // namespace internal

Result<EpochOutput> BuildEpoch(const EpochInput& in, const EpochSigners& signers) {
  if (!signers.checkpoint || !signers.master || signers.validators.empty()) {
    return Error("an epoch needs a checkpoint key, a master key and validators");
  }
  if (in.previous_hash.size() != 64) return Error("the previous master hash must be 64 bytes");
  if (in.records.empty()) return Error("an epoch without records anchors nothing");
  const crypto::Ed25519Key& checkpoint = *signers.checkpoint;
  const std::string checkpoint_id = nodeID(checkpoint);
  const Bytes checkpoint_id_bytes = *HexDecode(checkpoint_id);
  const std::string checkpoint_pub = HexEncode(checkpoint.Public());
  const std::string network_time = FormatRFC3339(in.period_end);
  const Bytes network_time_bytes = internal::EncodeUTCTime(in.period_end);

  // The fingerprint of each record: its data hash, its fingerprint time, the checkpoint's
  // certificate (here simply the checkpoint's public key).
  const Bytes cert = checkpoint.Public();
  std::vector<Bytes> fingerprint_times, fingerprints;
  for (const auto& r : in.records) {
    Bytes ft;
    appendU64(ft, static_cast<uint64_t>(r.received_ns));
    Bytes fp = internal::AnchorDataHash(r.kind, r.id);
    append(fp, ft);
    append(fp, cert);
    fingerprints.push_back(sha512(fp));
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

  Bytes collection_in;
  for (const auto& r : roots) append(collection_in, r);
  const Bytes collection_hash = sha512(collection_in);
  Bytes collection_signable = checkpoint_id_bytes;
  for (const auto& r : roots) append(collection_signable, r);
  append(collection_signable, collection_hash);
  append(collection_signable, network_time_bytes);
  json::object collection;
  collection["checkpoint_id"] = checkpoint_id;
  collection["fingerprints"] = hexList(roots);
  collection["collection_hash"] = HexEncode(collection_hash);
  collection["network_time"] = network_time;
  collection["signature"] = HexEncode(checkpoint.Sign(collection_signable));
  collection["pubkey"] = checkpoint_pub;

  const Bytes consensus_hash = sha512(collection_hash);
  Bytes consensus_signable = checkpoint_id_bytes;
  append(consensus_signable, collection_hash);
  append(consensus_signable, consensus_hash);
  append(consensus_signable, network_time_bytes);
  json::object consensus;
  consensus["checkpoint_id"] = checkpoint_id;
  consensus["collection_hashes"] = json::array{HexEncode(collection_hash)};
  consensus["consensus_hash"] = HexEncode(consensus_hash);
  consensus["network_time"] = network_time;
  consensus["signature"] = HexEncode(checkpoint.Sign(consensus_signable));
  consensus["pubkey"] = checkpoint_pub;

  // The master hash covers the consensus hashes, the period and the previous master hash.
  const Bytes start_bytes = internal::EncodeUTCTime(in.period_start);
  Bytes master_in = consensus_hash;
  append(master_in, start_bytes);
  append(master_in, network_time_bytes);
  append(master_in, in.previous_hash);
  const Bytes master_hash = sha512(master_in);
  Bytes master_signable = master_hash;
  append(master_signable, in.previous_hash);
  append(master_signable, start_bytes);
  append(master_signable, network_time_bytes);
  appendU64(master_signable, in.height);
  json::object master;
  master["height"] = in.height;
  master["hash"] = HexEncode(master_hash);
  master["previous_hash"] = HexEncode(in.previous_hash);
  master["period_start"] = FormatRFC3339(in.period_start);
  master["period_end"] = network_time;
  master["consensus_hashes"] = json::array{HexEncode(consensus_hash)};
  master["signature"] = HexEncode(signers.master->Sign(master_signable));
  master["signer_pubkey"] = HexEncode(signers.master->Public());

  Bytes vote_message;
  append(vote_message, kVoteTag);
  appendU64(vote_message, in.height);
  append(vote_message, master_hash);
  json::array commit;
  for (const crypto::Ed25519Key* v : signers.validators) {
    json::object vote;
    vote["validator"] = nodeID(*v);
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
    proof["path"] = hexList(paths[i]);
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
