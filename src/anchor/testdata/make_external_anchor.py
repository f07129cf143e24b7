#!/usr/bin/python3
"""Builds external_anchor.json: an anchor made without any of this project's code.

Run with Debian's /usr/bin/python3 and nothing else (the standard library's hashlib; Ed25519 is
the reference arithmetic of RFC 8032, section 6, checked below against its first test vector):

    /usr/bin/python3 src/anchor/testdata/make_external_anchor.py > src/anchor/testdata/external_anchor.json

Every byte layout is written here from the anchor and time-encoding formats, independently of
src/anchor and src/types: the record's data and fingerprint hashes, a Merkle path with
domain-separated leaves and nodes, an unpaired node carried up and a tagged root, the three
signed records (collection, consensus, master hash) with their signable bytes, the master hash
recomputed from its consensus hashes and period, and the validators' votes. All keys come from
fixed seeds, so the output is the same on every run.

The anchor exercises the less common paths on purpose: five leaves with the record at index 3
(so the path holds an entry that was carried up), a second consensus fingerprint that does not
carry the collection listed before the one that does, an anchor one epoch after the proof, times
written with offsets (+05:30, -08:00, +01:00) and in UTC, a fraction of a second, and votes of
which exactly three of the four validators count: a vote of a stranger, a validator's bad first
vote followed by a good one (only the first counts) and a duplicate good vote.
"""
import hashlib
import json
import sys
from datetime import datetime, timedelta, timezone

# ---- Ed25519, RFC 8032 section 6 ----
P = 2**255 - 19
L = 2**252 + 27742317777372353535851937790883648493
D = -121665 * pow(121666, P - 2, P) % P
SQRT_M1 = pow(2, (P - 1) // 4, P)


def sha512(b):
    return hashlib.sha512(b).digest()


def _inv(x):
    return pow(x, P - 2, P)


def _recover_x(y, sign):
    x2 = (y * y - 1) * _inv(D * y * y + 1)
    x = pow(x2, (P + 3) // 8, P)
    if (x * x - x2) % P != 0:
        x = x * SQRT_M1 % P
    if x % 2 != sign:
        x = P - x
    return x


_GY = 4 * _inv(5) % P
_GX = _recover_x(_GY, 0)
_G = (_GX, _GY, 1, _GX * _GY % P)


def _add(p, q):
    a = (p[1] - p[0]) * (q[1] - q[0]) % P
    b = (p[1] + p[0]) * (q[1] + q[0]) % P
    c = 2 * p[3] * q[3] * D % P
    d = 2 * p[2] * q[2] % P
    e, f, g, h = b - a, d - c, d + c, b + a
    return (e * f % P, g * h % P, f * g % P, e * h % P)


def _mul(s, p):
    q = (0, 1, 1, 0)
    while s > 0:
        if s & 1:
            q = _add(q, p)
        p = _add(p, p)
        s >>= 1
    return q


def _compress(p):
    zi = _inv(p[2])
    x, y = p[0] * zi % P, p[1] * zi % P
    return (y | ((x & 1) << 255)).to_bytes(32, "little")


def _expand(seed):
    h = sha512(seed)
    a = int.from_bytes(h[:32], "little")
    a &= (1 << 254) - 8
    a |= 1 << 254
    return a, h[32:]


def public_key(seed):
    a, _ = _expand(seed)
    return _compress(_mul(a, _G))


def sign(seed, msg):
    a, prefix = _expand(seed)
    pub = _compress(_mul(a, _G))
    r = int.from_bytes(sha512(prefix + msg), "little") % L
    big_r = _compress(_mul(r, _G))
    k = int.from_bytes(sha512(big_r + pub + msg), "little") % L
    return big_r + ((r + k * a) % L).to_bytes(32, "little")


# RFC 8032, 7.1, TEST 1.
_seed1 = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")
assert public_key(_seed1).hex() == "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a"
assert sign(_seed1, b"").hex() == (
    "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe24655141438e7a100b")

# ---- keys from fixed seeds ----


def seed(name):
    return sha512(b"external anchor fixture: " + name.encode())[:32]


def key_id(pub):
    """A checkpoint or validator identifier: the first 32 bytes of SHA-512 of the key, hex."""
    return sha512(pub)[:32].hex()


# ---- times: RFC 3339 text and the 15-byte binary encoding ----


class Time:
    def __init__(self, text):
        self.text = text
        body = text
        if text.endswith("Z"):
            self.offset_minutes = None  # held in UTC
            body = text[:-1]
            tz = timezone.utc
        else:
            sign_at = max(text.rfind("+"), text.rfind("-"))
            hh, mm = text[sign_at + 1:].split(":")
            minutes = int(hh) * 60 + int(mm)
            if text[sign_at] == "-":
                minutes = -minutes
            self.offset_minutes = minutes
            body = text[:sign_at]
            tz = timezone(timedelta(minutes=minutes))
        nanos = 0
        if "." in body:
            body, frac = body.split(".")
            nanos = int((frac + "000000000")[:9])
        local = datetime.strptime(body, "%Y-%m-%dT%H:%M:%S").replace(tzinfo=tz)
        self.unix = int(local.timestamp())
        self.nanos = nanos

    def encoded(self):
        offset = 0xFFFF if self.offset_minutes is None else self.offset_minutes & 0xFFFF
        return (bytes([1]) + (self.unix + 62135596800).to_bytes(8, "big", signed=True) +
                self.nanos.to_bytes(4, "big") + offset.to_bytes(2, "big"))


# ---- the record and its Merkle path ----
KIND = "protect-attestation"
RECORD_ID = sha512(b"external anchor fixture: record").hex()[:64]
FINGERPRINT_TIME = bytes.fromhex("0102030405060708")
CHECKPOINT_CERT = b"a checkpoint certificate, opaque to the agent"

data_hash = sha512(b"kelvora-anchor:v1" + b"\x00" + KIND.encode() + b"\x00" + RECORD_ID.lower().encode())
fingerprint = sha512(data_hash + FINGERPRINT_TIME + CHECKPOINT_CERT)

TOTAL, INDEX = 5, 3
leaves = [sha512(b"another record %d" % i) for i in range(TOTAL)]
leaves[INDEX] = fingerprint

levels = [[sha512(b"\x00" + leaf) for leaf in leaves]]
while len(levels[-1]) > 1:
    cur, nxt = levels[-1], []
    for i in range(0, len(cur), 2):
        nxt.append(sha512(b"\x01" + cur[i] + cur[i + 1]) if i + 1 < len(cur) else cur[i])
    levels.append(nxt)
path, at = [], INDEX
for level in levels[:-1]:
    if not (at == len(level) - 1 and len(level) % 2 == 1):
        path.append(level[at ^ 1])
    at //= 2
root = sha512(b"kelvora-poh-collection-root:v1" + TOTAL.to_bytes(8, "big") + levels[-1][0])

# ---- the collection, signed by its checkpoint node ----
collection_seed = seed("collection checkpoint")
collection_pub = public_key(collection_seed)
collection_hash = sha512(b"the collection's own hash")
collection_fingerprints = [sha512(b"an earlier root"), root]
collection_time = Time("2026-03-05T19:37:09.25+05:30")
collection_signable = (bytes.fromhex(key_id(collection_pub)) + b"".join(collection_fingerprints) +
                       collection_hash + collection_time.encoded())

EPOCH = 41  # the proof's; the anchor is one epoch later


def consensus(name, collection_hashes, when):
    s = seed(name)
    pub = public_key(s)
    chash = sha512(b"consensus hash of " + name.encode())
    t = Time(when)
    signable = bytes.fromhex(key_id(pub)) + b"".join(collection_hashes) + chash + t.encoded()
    return chash, {
        "checkpoint_id": key_id(pub),
        "collection_hashes": [h.hex() for h in collection_hashes],
        "consensus_hash": chash.hex(),
        "network_time": t.text,
        "signature": sign(s, signable).hex(),
        "pubkey": pub.hex(),
    }


other_chash, other_consensus = consensus("a consensus without the collection",
                                         [sha512(b"some other collection")], "2026-03-05T06:08:00-08:00")
our_chash, our_consensus = consensus("the consensus with the collection",
                                     [sha512(b"a collection before"), collection_hash],
                                     "2026-03-05T14:08:30Z")

# ---- the master hash of the anchor's epoch ----
HEIGHT = EPOCH + 1
previous = sha512(b"the previous epoch's master hash")
period_start = Time("2026-03-05T14:00:00Z")
period_end = Time("2026-03-05T15:10:00+01:00")
consensus_hashes = [other_chash, our_chash]
master = sha512(b"".join(consensus_hashes) + period_start.encoded() + period_end.encoded() + previous)
master_seed = seed("master hash signer")
master_signable = master + previous + period_start.encoded() + period_end.encoded() + HEIGHT.to_bytes(8, "big")

# ---- the validators' votes ----
validator_seeds = [seed("validator %d" % i) for i in range(4)]
validator_pubs = [public_key(s) for s in validator_seeds]
commit_message = b"kelvora:mh-attest:v1" + HEIGHT.to_bytes(8, "big") + master


def vote(s, message=commit_message):
    pub = public_key(s)
    return {"validator": key_id(pub), "pubkey": pub.hex(), "signature": sign(s, message).hex()}


commit = [
    vote(seed("a stranger")),                       # not a validator: ignored
    vote(validator_seeds[0]),                       # counts
    vote(validator_seeds[2], b"another message"),   # validator 2's first vote does not verify...
    vote(validator_seeds[2]),                       # ...so its good second vote is not counted
    vote(validator_seeds[1]),                       # counts
    vote(validator_seeds[0]),                       # a duplicate: counted once
    vote(validator_seeds[3]),                       # counts: three of four
]

anchor = {
    "kind": KIND,
    "record_id": RECORD_ID,
    "fingerprint_time": FINGERPRINT_TIME.hex(),
    "checkpoint_cert": CHECKPOINT_CERT.hex(),
    "proof": {
        "epoch": EPOCH,
        "fingerprint_hash": fingerprint.hex(),
        "index": INDEX,
        "total": TOTAL,
        "root": root.hex(),
        "path": [p.hex() for p in path],
        "collection": {
            "checkpoint_id": key_id(collection_pub),
            "fingerprints": [f.hex() for f in collection_fingerprints],
            "collection_hash": collection_hash.hex(),
            "network_time": collection_time.text,
            "signature": sign(collection_seed, collection_signable).hex(),
            "pubkey": collection_pub.hex(),
        },
    },
    "anchor": {
        "epoch": HEIGHT,
        "canonical": True,
        "leader": "node-7",
        "consensus": [other_consensus, our_consensus],
        "master_hash": {
            "height": HEIGHT,
            "hash": master.hex(),
            "previous_hash": previous.hex(),
            "period_start": period_start.text,
            "period_end": period_end.text,
            "consensus_hashes": [h.hex() for h in consensus_hashes],
            "signature": sign(master_seed, master_signable).hex(),
            "signer_pubkey": public_key(master_seed).hex(),
        },
        "commit": commit,
    },
}

# From 14:00Z to 15:10+01:00 (14:10Z) is ten minutes, so the record is settled by 14:20Z,
# written in the offset of the period's end.
fixture = {
    "about": "an anchor built outside this project's code by make_external_anchor.py beside it",
    "validators": [key_id(p) for p in validator_pubs],
    "signers": 3,
    "settled_by": "2026-03-05T15:20:00+01:00",
    "anchor": anchor,
}
json.dump(fixture, sys.stdout, indent=1)
sys.stdout.write("\n")
