#include "app/core/vault.h"

#include <sys/stat.h>
#include <time.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <optional>

#include "app/core/data_dir.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/log.h"
#include "base/mutex.h"
#include "crypto/crypto.h"

namespace corvane::app {
namespace {

// A vault is a few hundred bytes; anything this large is not one.
constexpr size_t kMaxVaultBytes = 1 << 20;

Mutex params_mu;
VaultKDFParams params_value GUARDED_BY(params_mu);

// Member readers for the file's objects: a missing or null member is the default, a member of
// another type fails the whole decode.
const json::value* Member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

bool ReadText(const json::object& o, std::string_view key, std::string& out) {
  const json::value* v = Member(o, key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out.assign(v->as_string().data(), v->as_string().size());
  return true;
}

bool ReadBool(const json::object& o, std::string_view key, bool& out) {
  const json::value* v = Member(o, key);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->as_bool();
  return true;
}

bool ReadInt(const json::object& o, std::string_view key, int64_t& out) {
  const json::value* v = Member(o, key);
  if (!v) return true;
  if (v->is_int64()) {
    out = v->as_int64();
    return true;
  }
  if (v->is_uint64() && v->as_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    out = static_cast<int64_t>(v->as_uint64());
    return true;
  }
  return false;
}

bool ReadBase64(const json::object& o, std::string_view key, Bytes& out) {
  std::string s;
  if (!ReadText(o, key, s)) return false;
  auto b = Base64Decode(s);
  if (!b) return false;
  out = std::move(*b);
  return true;
}

template <typename T>
bool ReadObject(const json::object& o, std::string_view key, std::optional<T>& out) {
  const json::value* v = Member(o, key);
  if (!v) return true;
  auto r = T::FromJSON(*v);
  if (!r) return false;
  out = std::move(*r);
  return true;
}

Error Unreadable() { return Error(kUnreadableVault); }

// The sealed part of a vault: what a settings change must leave alone and what a seal replaces.
bool SameSealedPart(const Vault& a, const Vault& b) {
  return a.kdf == b.kdf && a.salt == b.salt && a.iv == b.iv && a.cipher == b.cipher;
}

Status WriteVault(const Vault& v) {
  auto path = VaultPath();
  if (!path) return path.error();
  return WriteFileAtomic(*path, v.Encode());
}

struct SealedPart {
  Bytes salt, iv, cipher;
};

// Fresh salt and nonce, the plaintext sealed under Argon2id.
Result<SealedPart> SealArgon2id(std::string_view plaintext, std::string_view passphrase) {
  SealedPart s;
  s.salt.resize(kVaultSaltSize);
  s.iv.resize(kVaultNonceSize);
  if (auto st = crypto::RandomBytes(s.salt.data(), s.salt.size()); !st) return st.error();
  if (auto st = crypto::RandomBytes(s.iv.data(), s.iv.size()); !st) return st.error();
  auto gcm = internal::GCMFor::New(passphrase, s.salt, kArgon2idKDF);
  if (!gcm) return gcm.error();
  auto ct = gcm->Seal(s.iv, AsBytes(plaintext));
  if (!ct) return ct.error();
  s.cipher = std::move(*ct);
  return s;
}

// Writing a new vault: seal, then (under the file lock) carry the current file's settings over
// and write. The slow stretch happens before the lock is taken.
Status SaveVaultBytes(std::string plaintext, std::string_view passphrase, std::string_view email,
                      std::string_view display, std::string_view address,
                      const std::optional<DeviceMarker>& marker, bool keep_device) {
  auto sealed = SealArgon2id(plaintext, passphrase);
  SecureWipe(plaintext);
  if (!sealed) return sealed.error();

  Vault v;
  v.kdf = kArgon2idKDF;
  v.salt = std::move(sealed->salt);
  v.iv = std::move(sealed->iv);
  v.cipher = std::move(sealed->cipher);
  v.email = std::string(email);
  v.display = std::string(display);
  v.address = std::string(address);

  auto hold = LockVault();
  auto current = LoadVault();
  // A file that is there but unreadable is left for the user to look at, never overwritten.
  if (!current) return current.error();
  if (*current) {
    const Vault& old = **current;
    v.outgoing = old.outgoing;
    v.start_proxy = old.start_proxy;
    v.incoming = old.incoming;
    v.imap_proxy = old.imap_proxy;
    v.start_imap_proxy = old.start_imap_proxy;
    if (keep_device) v.device = old.device;
  }
  if (!keep_device) v.device = marker;
  return WriteVault(v);
}

}  // namespace

VaultKDFParams CurrentVaultKDFParams() {
  MutexLock l(params_mu);
  return params_value;
}

void SetVaultKDFParamsForTest(const VaultKDFParams& params) {
  MutexLock l(params_mu);
  params_value = params;
}

// --- settings records ---

json::value OutgoingSettings::ToJSON() const {
  json::object o{
      {"host", host}, {"port", port}, {"implicit_tls", implicit_tls}, {"listen_port", listen_port}};
  if (send_unprotected_when_locked) o["send_unprotected_when_locked"] = true;
  return o;
}

Result<OutgoingSettings> OutgoingSettings::FromJSON(const json::value& v) {
  if (!v.is_object()) return Unreadable();
  const auto& o = v.as_object();
  OutgoingSettings s;
  if (!ReadText(o, "host", s.host) || !ReadInt(o, "port", s.port) ||
      !ReadBool(o, "implicit_tls", s.implicit_tls) || !ReadInt(o, "listen_port", s.listen_port) ||
      !ReadBool(o, "send_unprotected_when_locked", s.send_unprotected_when_locked))
    return Unreadable();
  return s;
}

json::value IncomingSettings::ToJSON() const {
  json::object o;
  o["host"] = host;
  o["port"] = port;
  o["username"] = username;
  if (!mailbox.empty()) o["mailbox"] = mailbox;
  o["watch"] = watch;
  return o;
}

Result<IncomingSettings> IncomingSettings::FromJSON(const json::value& v) {
  if (!v.is_object()) return Unreadable();
  const auto& o = v.as_object();
  IncomingSettings s;
  if (!ReadText(o, "host", s.host) || !ReadInt(o, "port", s.port) ||
      !ReadText(o, "username", s.username) || !ReadText(o, "mailbox", s.mailbox) ||
      !ReadBool(o, "watch", s.watch))
    return Unreadable();
  return s;
}

json::value DeviceMarker::ToJSON() const { return json::object{{"email", email}, {"name", name}}; }

Result<DeviceMarker> DeviceMarker::FromJSON(const json::value& v) {
  if (!v.is_object()) return Unreadable();
  const auto& o = v.as_object();
  DeviceMarker m;
  if (!ReadText(o, "email", m.email) || !ReadText(o, "name", m.name)) return Unreadable();
  return m;
}

// --- secrets ---

Secrets::~Secrets() {
  SecureWipe(phrase);
  SecureWipe(mail_password);
  for (auto& p : past_phrases) SecureWipe(p);
}

std::string Secrets::Encode() const {
  json::object o;
  o["phrase"] = phrase;
  if (!mail_password.empty()) o["mail_password"] = mail_password;
  if (!past_phrases.empty()) {
    json::array a;
    for (const auto& p : past_phrases) a.emplace_back(p);
    o["past_phrases"] = std::move(a);
  }
  std::string out = ToJSON(o);
  // The JSON tree's copies of the texts go with it; wipe them first.
  for (auto& kv : o) {
    if (kv.value().is_string())
      SecureWipe(kv.value().as_string().data(), kv.value().as_string().size());
    if (kv.value().is_array())
      for (auto& e : kv.value().as_array()) SecureWipe(e.as_string().data(), e.as_string().size());
  }
  return out;
}

namespace {

// The plaintext as Secrets; a plaintext that is not such an object (or has no phrase) is the
// bare phrase text of an older version.
Secrets DecodeSecrets(std::string_view plaintext) {
  Secrets s;
  auto v = ParseJSON(plaintext);
  bool ok = v && v->is_object();
  if (ok) {
    const auto& o = v->as_object();
    ok = ReadText(o, "phrase", s.phrase) && ReadText(o, "mail_password", s.mail_password);
    if (ok) {
      if (const json::value* past = Member(o, "past_phrases")) {
        if (!past->is_array()) {
          ok = false;
        } else {
          for (const auto& e : past->as_array()) {
            if (!e.is_string()) {
              ok = false;
              break;
            }
            s.past_phrases.emplace_back(e.as_string().data(), e.as_string().size());
          }
        }
      }
    }
  }
  if (v) {
    // Wipe the parsed tree's copies of the texts.
    std::function<void(json::value&)> wipe = [&](json::value& x) {
      if (x.is_string()) SecureWipe(x.as_string().data(), x.as_string().size());
      if (x.is_array())
        for (auto& e : x.as_array()) wipe(e);
      if (x.is_object())
        for (auto& kv : x.as_object()) wipe(kv.value());
    };
    wipe(*v);
  }
  if (ok && !s.phrase.empty()) return s;
  Secrets bare;
  bare.phrase = std::string(plaintext);
  return bare;
}

}  // namespace

// --- the vault file ---

json::value Vault::ToJSON() const {
  json::object o;
  if (!kdf.empty()) o["kdf"] = kdf;
  o["salt"] = Base64Encode(salt);
  o["iv"] = Base64Encode(iv);
  o["ct"] = Base64Encode(cipher);
  o["email"] = email;
  if (!display.empty()) o["display"] = display;
  o["address"] = address;
  if (outgoing) o["outgoing"] = outgoing->ToJSON();
  if (start_proxy) o["start_proxy"] = true;
  if (incoming) o["incoming"] = incoming->ToJSON();
  if (imap_proxy) o["imap_proxy"] = imap_proxy->ToJSON();
  if (start_imap_proxy) o["start_imap_proxy"] = true;
  if (device) o["device"] = device->ToJSON();
  return o;
}

std::string Vault::Encode() const { return ToJSONIndented(ToJSON(), 2); }

Result<Vault> Vault::Decode(std::string_view text) {
  auto parsed = ParseJSON(text);
  if (!parsed || !parsed->is_object()) return Unreadable();
  const auto& o = parsed->as_object();
  Vault v;
  // The sealed part must be there and of the sizes AES-GCM needs.
  if (!Member(o, "salt") || !Member(o, "iv") || !Member(o, "ct")) return Unreadable();
  if (!ReadText(o, "kdf", v.kdf) || !ReadBase64(o, "salt", v.salt) || !ReadBase64(o, "iv", v.iv) ||
      !ReadBase64(o, "ct", v.cipher) || !ReadText(o, "email", v.email) ||
      !ReadText(o, "display", v.display) || !ReadText(o, "address", v.address) ||
      !ReadObject(o, "outgoing", v.outgoing) || !ReadBool(o, "start_proxy", v.start_proxy) ||
      !ReadObject(o, "incoming", v.incoming) || !ReadObject(o, "imap_proxy", v.imap_proxy) ||
      !ReadBool(o, "start_imap_proxy", v.start_imap_proxy) || !ReadObject(o, "device", v.device))
    return Unreadable();
  if (v.salt.empty() || v.iv.size() != kVaultNonceSize || v.cipher.size() < crypto::kGCMTagSize)
    return Unreadable();
  return v;
}

Result<Bytes> Vault::UnlockRaw(std::string_view passphrase) {
  if (!kdf.empty() && kdf != kArgon2idKDF) return Error(kNewerVault);
  {
    auto gcm = internal::GCMFor::New(passphrase, salt, kdf);
    if (!gcm) return gcm.error();
    if (auto pt = gcm->Open(iv, cipher)) return pt;
  }
  // Some older versions wrote Argon2id without naming it.
  if (kdf.empty()) {
    auto gcm = internal::GCMFor::New(passphrase, salt, kArgon2idKDF);
    if (!gcm) return gcm.error();
    if (auto pt = gcm->Open(iv, cipher)) {
      kdf = kArgon2idKDF;
      return pt;
    }
  }
  return Error(kWrongPassphrase);
}

Result<Secrets> Vault::UnlockSecrets(std::string_view passphrase) {
  auto raw = UnlockRaw(passphrase);
  if (!raw) return raw.error();
  std::string plaintext(AsString(*raw));
  SecureWipe(*raw);

  if (kdf != kArgon2idKDF) {
    // Upgrade to Argon2id. Only the sealed part changes, and only if nobody re-sealed the file
    // since it was read; the settings are the file's current ones.
    if (auto sealed = SealArgon2id(plaintext, passphrase)) {
      auto hold = LockVault();
      auto current = LoadVault();
      if (current && *current && SameSealedPart(**current, *this)) {
        Vault upgraded = **current;
        upgraded.kdf = kArgon2idKDF;
        upgraded.salt = sealed->salt;
        upgraded.iv = sealed->iv;
        upgraded.cipher = sealed->cipher;
        if (WriteVault(upgraded)) {
          kdf = kArgon2idKDF;
          salt = std::move(sealed->salt);
          iv = std::move(sealed->iv);
          cipher = std::move(sealed->cipher);
        } else {
          LogWarning(
              "could not upgrade the stored identity's key stretching; trying again at the next "
              "unlock");
        }
      }
    }
  }

  Secrets s = DecodeSecrets(plaintext);
  SecureWipe(plaintext);
  return s;
}

Result<std::string> VaultPath() { return DataPath(kVaultFile); }

namespace {

// The file last read and what it held. Every status poll loads the vault, which changes only
// when it is written, and a write puts a new file in its place.
struct ReadVault {
  std::string path;
  dev_t dev;
  ino_t ino;
  off_t size;
  timespec mtime, ctime;
  Vault vault;

  bool same(const std::string& p, const struct stat& st) const {
    return p == path && st.st_dev == dev && st.st_ino == ino && st.st_size == size &&
           st.st_mtim.tv_sec == mtime.tv_sec && st.st_mtim.tv_nsec == mtime.tv_nsec &&
           st.st_ctim.tv_sec == ctime.tv_sec && st.st_ctim.tv_nsec == ctime.tv_nsec;
  }
};
Mutex read_vault_mu;
std::optional<ReadVault> read_vault GUARDED_BY(read_vault_mu);

int64_t Nanos(const timespec& t) { return int64_t{t.tv_sec} * 1000000000 + t.tv_nsec; }

// Last changed past any file-time granularity.
bool Settled(const struct stat& st) {
  constexpr std::chrono::nanoseconds kSettled = std::chrono::milliseconds(50);
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return Nanos(st.st_mtim) < Nanos(now) - kSettled.count();
}

}  // namespace

Result<VaultStamp> StampVault() {
  auto path = DataPathAsIs(kVaultFile);
  if (!path) return path.error();
  VaultStamp stamp;
  stamp.path = std::move(*path);
  struct stat st;
  if (::stat(stamp.path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Error("stat " + stamp.path + ": " + std::strerror(errno));
    stamp.settled = true;
    return stamp;
  }
  stamp.dev = st.st_dev;
  stamp.ino = st.st_ino;
  stamp.size = st.st_size;
  stamp.mtime_ns = Nanos(st.st_mtim);
  stamp.ctime_ns = Nanos(st.st_ctim);
  stamp.settled = Settled(st);
  return stamp;
}

Result<std::optional<Vault>> LoadVault() {
  auto path = VaultPath();
  if (!path) return path.error();
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<Vault>();
    return Error("stat " + *path + ": " + std::strerror(errno));
  }
  if (st.st_size > static_cast<off_t>(kMaxVaultBytes)) return Unreadable();
  {
    MutexLock l(read_vault_mu);
    if (read_vault && read_vault->same(*path, st)) return std::optional<Vault>(read_vault->vault);
  }
  auto text = ReadFile(*path, kMaxVaultBytes);
  if (!text) {
    // Gone between the two calls: not set up.
    if (::stat(path->c_str(), &st) != 0 && errno == ENOENT) return std::optional<Vault>();
    return text.error();
  }
  auto v = Vault::Decode(*text);
  if (!v) return v.error();
  // Kept only when the file is still the one that was read, and was last changed well before
  // now: a later change in place then shows in its times even where file times are coarse.
  struct stat after;
  if (::stat(path->c_str(), &after) == 0 && after.st_ino == st.st_ino &&
      after.st_size == static_cast<off_t>(text->size()) && Settled(after)) {
    MutexLock l(read_vault_mu);
    read_vault = ReadVault{*path, after.st_dev, after.st_ino, after.st_size, after.st_mtim,
                           after.st_ctim, *v};
  }
  return std::optional<Vault>(std::move(*v));
}

std::unique_lock<std::recursive_mutex> LockVault() {
  static std::recursive_mutex mu;
  return std::unique_lock<std::recursive_mutex>(mu);
}

Status SaveVaultWithPast(std::string_view phrase, const std::vector<std::string>& past_phrases,
                         std::string_view passphrase, std::string_view email,
                         std::string_view display, std::string_view address) {
  Secrets s;
  s.phrase = std::string(phrase);
  s.past_phrases = past_phrases;
  return SaveVaultBytes(s.Encode(), passphrase, email, display, address, std::nullopt, false);
}

Status SaveDeviceVault(std::string_view phrase, std::string_view passphrase,
                       const DeviceMarker& marker, std::string_view address) {
  Secrets s;
  s.phrase = std::string(phrase);
  return SaveVaultBytes(s.Encode(), passphrase, marker.email, "", address, marker, false);
}

Status SaveSecrets(const Secrets& secrets, std::string_view passphrase, std::string_view email,
                   std::string_view display, std::string_view address) {
  return SaveVaultBytes(secrets.Encode(), passphrase, email, display, address, std::nullopt, true);
}

namespace {

template <typename Change>
Status ChangeSettings(Change change) {
  auto hold = LockVault();
  auto current = LoadVault();
  if (!current) return current.error();
  if (!*current) return Error(kNoVaultForSettings);
  Vault v = std::move(**current);
  change(v);
  return WriteVault(v);
}

}  // namespace

Status SaveOutgoing(const std::optional<OutgoingSettings>& settings, bool start_proxy) {
  return ChangeSettings([&](Vault& v) {
    v.outgoing = settings;
    v.start_proxy = start_proxy;
  });
}

Status SaveSendUnprotectedWhenLocked(bool on) {
  bool none = false;
  Status st = ChangeSettings([&](Vault& v) {
    if (!v.outgoing)
      none = true;
    else
      v.outgoing->send_unprotected_when_locked = on;
  });
  if (st && none) return Error("set up the outgoing proxy first");
  return st;
}

Status SaveIncoming(const std::optional<IncomingSettings>& settings) {
  return ChangeSettings([&](Vault& v) { v.incoming = settings; });
}

Status SaveIMAPProxy(const std::optional<OutgoingSettings>& settings, bool start) {
  return ChangeSettings([&](Vault& v) {
    v.imap_proxy = settings;
    v.start_imap_proxy = start;
  });
}

namespace internal {

Result<Bytes> Stretch(std::string_view passphrase, ByteView salt, std::string_view kdf) {
  const VaultKDFParams p = CurrentVaultKDFParams();
  if (kdf == kArgon2idKDF)
    return crypto::Argon2id(AsBytes(passphrase), salt, p.argon2_passes, p.argon2_memory_kib,
                            p.argon2_lanes, crypto::kAESKeySize);
  return crypto::PBKDF2SHA256(AsBytes(passphrase), salt, p.pbkdf2_iterations, crypto::kAESKeySize);
}

Result<GCMFor> GCMFor::New(std::string_view passphrase, ByteView salt, std::string_view kdf) {
  auto key = Stretch(passphrase, salt, kdf);
  if (!key) return key.error();
  return GCMFor(std::move(*key));
}

GCMFor::~GCMFor() { SecureWipe(key_); }

Result<Bytes> GCMFor::Seal(ByteView nonce, ByteView plaintext) const {
  return crypto::AESGCMSeal(key_, nonce, plaintext);
}

Result<Bytes> GCMFor::Open(ByteView nonce, ByteView sealed) const {
  return crypto::AESGCMOpen(key_, nonce, sealed);
}

}  // namespace internal

}  // namespace corvane::app
