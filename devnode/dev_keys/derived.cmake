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
set(CORVANE_DEV_VALIDATOR_PUBKEYS "ef428489cf3c59ff41bc3c1af75d7c9d95a97bbe1d40627cd44ef1dfdbec795d;e9fcd9f84670a6b6505b4834cb705bf9a2ef611bb101ce853a0ef6bed2562b8a;68043568a32dfaad192555d98f5d54236aa086ec8feb15c4ec6600fcb8bdb50f;46f48144db66fc383080370a3a463cc3be047b6304c13631e20511c8a24e1110")
set(CORVANE_DEV_VALIDATORS "fdb5d9e2c0c4fed257f0053396b9338d3079cefc0a44f6015f4f92ea0ad75565;fbddf710c05d1e1185906fdcd50653cfd55b1c51537d31de9e6ddaf9c053672b;d0140304acbed78ade3329028c661398965463b97f38f66b887121e06b2df7fd;12bf9b30a033201ef60149ca8a29ac5a4f35077bb6a7b7c3e05c507eb70703c3")
set(CORVANE_DEV_VERIFY_ROOTS "897992e6c4fb06f647bf87c2ee57d0bd5739245b500c363eb6cb1c7078514794")
