#!/usr/bin/env bash
# Writes the development seeds and derived.cmake from the seeds' published derivation, with the
# openssl command only. Run from anywhere; the anchor unit test checks the result.
#   validator-N.seed = SHA-256("corvane development validator N"), N = 1..4
#   verify-root.seed = SHA-256("corvane development verify root")
set -euo pipefail
cd "$(dirname "$0")"

seed() { printf '%s' "$1" | openssl dgst -sha256 -binary | xxd -p -c 64; }
# The raw Ed25519 public key of a hex seed (PKCS#8 wrapping, then the last 32 bytes of the SPKI).
pub() {
  printf '302e020100300506032b657004220420%s' "$1" | xxd -r -p |
    openssl pkey -inform DER -pubout -outform DER | tail -c 32 | xxd -p -c 64
}
# A validator identifier: the first 32 bytes of SHA-512 of the public key, lower-case hex.
id() { printf '%s' "$1" | xxd -r -p | openssl dgst -sha512 -binary | head -c 32 | xxd -p -c 64; }

pubs=() ids=()
for n in 1 2 3 4; do
  s=$(seed "corvane development validator $n")
  printf '%s\n' "$s" > "validator-$n.seed"
  p=$(pub "$s")
  pubs+=("$p")
  ids+=("$(id "$p")")
done
r=$(seed "corvane development verify root")
printf '%s\n' "$r" > verify-root.seed
root=$(pub "$r")

join() { local IFS=';'; echo "$*"; }
cat > derived.cmake <<CMAKE
# PUBLIC DEVELOPMENT KEYS: the values below derive from the seeds beside this file, which are
# published in the repository. Anybody can sign as these validators and this root.
#
# Written by derive.sh; the anchor unit test (src/anchor/trust_test.cc) re-derives every value
# from the seeds and fails when they differ. Format: CMake list variables (';'-separated), each
# entry 64 lower-case hex characters, in the order of the seed files:
#   CORVANE_DEV_VALIDATOR_PUBKEYS  Ed25519 public keys of validator-1.seed .. validator-4.seed
#   CORVANE_DEV_VALIDATORS         their validator identifiers: the first 32 bytes of SHA-512 of
#                                  the public key
#   CORVANE_DEV_VERIFY_ROOTS       the Ed25519 public key of verify-root.seed (the key itself)
set(CORVANE_DEV_VALIDATOR_PUBKEYS "$(join "${pubs[@]}")")
set(CORVANE_DEV_VALIDATORS "$(join "${ids[@]}")")
set(CORVANE_DEV_VERIFY_ROOTS "$root")
CMAKE
