// The vault, "identity.json" in the data folder: the recovery phrase and the other secrets sealed
// with AES-256-GCM under a key stretched from the passphrase, beside the few plain fields the
// program needs while the identity is locked.
//
// File layout (two-space indentation, keys in this order, optional members left out):
//   "kdf"         "argon2id-v1"; absent in files of older versions (PBKDF2)
//   "salt"        base64, 16 random bytes
//   "iv"          base64, 12-byte AES-GCM nonce
//   "ct"          base64, ciphertext || 16-byte tag of the compact Secrets JSON
//   "email"       normalised e-mail address
//   "display"     display name (optional)
//   "address"     64 lower-case hex: the key's address
//   "outgoing"    OutgoingSettings (optional)
//   "start_proxy" true (optional)
//   "incoming"    IncomingSettings (optional)
//   "imap_proxy"  OutgoingSettings of the local IMAP proxy's real server (optional)
//   "start_imap_proxy" true (optional)
//   "device"      DeviceMarker (optional)
//
// Every read-modify-write of the file in this process holds one lock (LockVault), so concurrent
// requests cannot lose each other's change; every write goes through WriteFileAtomic.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/json.h"

namespace corvane::app {

inline constexpr char kVaultFile[] = "identity.json";
inline constexpr char kArgon2idKDF[] = "argon2id-v1";
inline constexpr size_t kVaultSaltSize = 16;
inline constexpr size_t kVaultNonceSize = 12;

inline constexpr char kWrongPassphrase[] = "wrong passphrase";
inline constexpr char kNewerVault[] =
    "this identity was saved by a newer version of Corvane: update the application";
inline constexpr char kUnreadableVault[] = "corvane: the stored identity is unreadable";
inline constexpr char kNoVaultForSettings[] = "corvane: no identity set up yet";

// Key-stretching parameters. The defaults are the file format's; only tests change them.
struct VaultKDFParams {
  uint32_t argon2_passes = 3;
  uint32_t argon2_memory_kib = 65536;
  uint32_t argon2_lanes = 4;
  uint32_t pbkdf2_iterations = 250000;
};
VaultKDFParams CurrentVaultKDFParams();
// Replaces the parameters for the whole process (unit tests keep Argon2id cheap with this).
void SetVaultKDFParamsForTest(const VaultKDFParams& params);

struct OutgoingSettings {
  std::string host;
  int64_t port = 0;
  bool implicit_tls = false;
  int64_t listen_port = 0;
  // Mail sent while the identity is locked goes out unprotected instead of being held ("send_
  // unprotected_when_locked", left out when off).
  bool send_unprotected_when_locked = false;

  json::value ToJSON() const;
  static Result<OutgoingSettings> FromJSON(const json::value& v);
  bool operator==(const OutgoingSettings&) const = default;
};

struct IncomingSettings {
  std::string host;
  int64_t port = 0;
  std::string username;
  std::string mailbox;  // empty: the watcher uses "INBOX"
  bool watch = false;

  json::value ToJSON() const;
  static Result<IncomingSettings> FromJSON(const json::value& v);
  bool operator==(const IncomingSettings&) const = default;
};

// Present when this computer is a linked device of another computer's account.
struct DeviceMarker {
  std::string email;  // the account's e-mail address
  std::string name;   // this device's name

  json::value ToJSON() const;
  static Result<DeviceMarker> FromJSON(const json::value& v);
  bool operator==(const DeviceMarker&) const = default;
};

// The plaintext inside "ct". The texts are wiped when the object goes.
struct Secrets {
  std::string phrase;
  std::string mail_password;
  std::vector<std::string> past_phrases;  // newest first

  Secrets() = default;
  Secrets(const Secrets&) = default;
  Secrets& operator=(const Secrets&) = default;
  Secrets(Secrets&&) = default;
  Secrets& operator=(Secrets&&) = default;
  ~Secrets();

  // Compact JSON: "phrase", then "mail_password" and "past_phrases" when not empty.
  std::string Encode() const;
};

struct Vault {
  std::string kdf;
  Bytes salt;
  Bytes iv;
  Bytes cipher;
  std::string email;
  std::string display;
  std::string address;
  std::optional<OutgoingSettings> outgoing;
  bool start_proxy = false;
  std::optional<IncomingSettings> incoming;
  // The IMAP proxy's real server: host, port, implicit TLS and the local port, as for outgoing.
  std::optional<OutgoingSettings> imap_proxy;
  bool start_imap_proxy = false;
  std::optional<DeviceMarker> device;

  // Opens the sealed secrets. A vault still in the older scheme is rewritten under Argon2id
  // (new salt and nonce) once it opens; a failed rewrite is left for the next unlock.
  Result<Secrets> UnlockSecrets(std::string_view passphrase);

  json::value ToJSON() const;
  // Indented file text.
  std::string Encode() const;
  // Any fault of shape is kUnreadableVault.
  static Result<Vault> Decode(std::string_view text);

 private:
  Result<Bytes> UnlockRaw(std::string_view passphrase);
};

// The data folder joined with "identity.json".
Result<std::string> VaultPath();

// None when there is no file; kUnreadableVault when the file is not a vault; other read
// failures unchanged.
Result<std::optional<Vault>> LoadVault();

// What tells one vault file from another without reading it: its path, and the file's identity,
// size and times, all zero when there is none. `settled` when it was last changed long enough
// ago that a later change in place shows in its times, however coarse the file system's.
struct VaultStamp {
  std::string path;
  uint64_t dev = 0, ino = 0;
  int64_t size = 0, mtime_ns = 0, ctime_ns = 0;
  bool settled = false;
  bool operator==(const VaultStamp&) const = default;
};
Result<VaultStamp> StampVault();

// Serialises read-modify-write sequences of "identity.json" within this process. The save
// operations below take it themselves; a caller that opens the secrets and writes them back
// (changing the mail password, replacing the key) holds it across the whole sequence so that no
// other change falls between its read and its write. Recursive, so the holder may call them.
std::unique_lock<std::recursive_mutex> LockVault();

// A new vault holding only the phrase and the past phrases, without a device marker; the plain
// settings of the current file are carried over.
Status SaveVaultWithPast(std::string_view phrase, const std::vector<std::string>& past_phrases,
                         std::string_view passphrase, std::string_view email,
                         std::string_view display, std::string_view address);

// A new vault for a linked device: the device's own secret in the phrase's place, the marker's
// e-mail address, no display name, and the marker.
Status SaveDeviceVault(std::string_view phrase, std::string_view passphrase,
                       const DeviceMarker& marker, std::string_view address);

// A new vault with the given secrets that keeps the current file's device marker.
Status SaveSecrets(const Secrets& secrets, std::string_view passphrase, std::string_view email,
                   std::string_view display, std::string_view address);

// Change only the plain settings of the existing vault; the sealed part stays byte for byte.
Status SaveOutgoing(const std::optional<OutgoingSettings>& settings, bool start_proxy);
// Changes only the saved outgoing settings' SendUnprotectedWhenLocked; an error when there are
// none yet.
Status SaveSendUnprotectedWhenLocked(bool on);
Status SaveIncoming(const std::optional<IncomingSettings>& settings);
Status SaveIMAPProxy(const std::optional<OutgoingSettings>& settings, bool start);

namespace internal {

// The AES-256 key for `kdf` (Argon2id when it is exactly "argon2id-v1", PBKDF2 otherwise).
// The caller wipes it.
Result<Bytes> Stretch(std::string_view passphrase, ByteView salt, std::string_view kdf);

// The AES-256-GCM sealer/opener for the scheme named by `kdf`.
class GCMFor {
 public:
  static Result<GCMFor> New(std::string_view passphrase, ByteView salt, std::string_view kdf);
  GCMFor(GCMFor&&) = default;
  GCMFor& operator=(GCMFor&&) = default;
  ~GCMFor();
  Result<Bytes> Seal(ByteView nonce, ByteView plaintext) const;
  Result<Bytes> Open(ByteView nonce, ByteView sealed) const;

 private:
  explicit GCMFor(Bytes key) : key_(std::move(key)) {}
  Bytes key_;
};

}  // namespace internal

}  // namespace corvane::app
