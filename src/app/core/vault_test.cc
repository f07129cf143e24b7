#include "app/core/vault.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "base/encoding.h"
#include "base/file.h"
#include "crypto/crypto.h"
#include "support/temp_dir.h"

namespace corvane::app {
namespace {

// Cheap parameters so that the many stretches of these tests stay fast.
constexpr VaultKDFParams kFast{1, 64, 4, 1000};

constexpr char kPhrase[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr char kPass[] = "correct horse battery";

class VaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = corvane::test::MakeTempDir("corvane-vault");
    setenv("HOME", home_.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    SetVaultKDFParamsForTest(kFast);
    path_ = *VaultPath();
  }
  void TearDown() override {
    SetVaultKDFParamsForTest(kFast);
    std::filesystem::remove_all(home_);
  }

  std::string file() const {
    auto t = ReadFile(path_);
    return t ? *t : std::string();
  }
  void write(const std::string& text) const { ASSERT_TRUE(WriteFileAtomic(path_, text).ok()); }
  Vault load() const {
    auto v = LoadVault();
    EXPECT_TRUE(v.ok() && v->has_value()) << (v.ok() ? "none" : v.error().text());
    return v.ok() && v->has_value() ? **v : Vault{};
  }
  // The file is owner-only and its temporary is gone.
  void ExpectClean() const {
    struct stat st;
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(path_ + ".tmp"));
  }

  // A file as an older version wrote it: no "kdf", sealed under PBKDF2 (or `kdf_for_seal`).
  std::string LegacyFile(std::string_view plaintext, std::string_view passphrase,
                         std::string_view kdf_for_seal = "") {
    Bytes salt = crypto::RandomOrDie(16), iv = crypto::RandomOrDie(12);
    auto key = internal::Stretch(passphrase, salt, kdf_for_seal);
    EXPECT_TRUE(key.ok());
    auto ct = crypto::AESGCMSeal(*key, iv, AsBytes(plaintext));
    EXPECT_TRUE(ct.ok());
    return "{\n  \"salt\": \"" + Base64Encode(salt) + "\",\n  \"iv\": \"" + Base64Encode(iv) +
           "\",\n  \"ct\": \"" + Base64Encode(*ct) +
           "\",\n  \"email\": \"ann@example.org\",\n  \"address\": \"" + std::string(64, 'a') +
           "\",\n  \"outgoing\": {\"host\": \"smtp.example.org\", \"port\": 465, "
           "\"implicit_tls\": true, \"listen_port\": 1025}\n}";
  }

  std::string home_, path_;
};

TEST_F(VaultTest, FileLayoutIsExact) {
  Vault v;
  v.kdf = kArgon2idKDF;
  v.salt = Bytes(16, 1);
  v.iv = Bytes(12, 2);
  v.cipher = Bytes(20, 3);
  v.email = "ann@example.org";
  v.address = std::string(64, 'b');
  v.outgoing = OutgoingSettings{"smtp.example.org", 587, false, 1025};
  v.start_proxy = true;
  v.incoming = IncomingSettings{"imap.example.org", 993, "ann", "", true};
  v.device = DeviceMarker{"bob@example.org", "Laptop"};
  const std::string want = R"({
  "kdf": "argon2id-v1",
  "salt": "AQEBAQEBAQEBAQEBAQEBAQ==",
  "iv": "AgICAgICAgICAgIC",
  "ct": "AwMDAwMDAwMDAwMDAwMDAwMDAwM=",
  "email": "ann@example.org",
  "address": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb",
  "outgoing": {
    "host": "smtp.example.org",
    "port": 587,
    "implicit_tls": false,
    "listen_port": 1025
  },
  "start_proxy": true,
  "incoming": {
    "host": "imap.example.org",
    "port": 993,
    "username": "ann",
    "watch": true
  },
  "device": {
    "email": "bob@example.org",
    "name": "Laptop"
  }
})";
  EXPECT_EQ(v.Encode(), want);
  auto back = Vault::Decode(want);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->Encode(), want);

  // Optional members are left out; the legacy file has no "kdf".
  Vault bare = v;
  bare.kdf.clear();
  bare.outgoing.reset();
  bare.start_proxy = false;
  bare.incoming.reset();
  bare.device.reset();
  bare.display = "";
  EXPECT_EQ(bare.Encode(), R"({
  "salt": "AQEBAQEBAQEBAQEBAQEBAQ==",
  "iv": "AgICAgICAgICAgIC",
  "ct": "AwMDAwMDAwMDAwMDAwMDAwMDAwM=",
  "email": "ann@example.org",
  "address": "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb"
})");
}

TEST_F(VaultTest, RealParametersAreTheFormats) {
  const VaultKDFParams real;
  EXPECT_EQ(real.argon2_passes, 3u);
  EXPECT_EQ(real.argon2_memory_kib, 65536u);
  EXPECT_EQ(real.argon2_lanes, 4u);
  EXPECT_EQ(real.pbkdf2_iterations, 250000u);

  // A vault written with the defaults opens with an independent Argon2id of those parameters,
  // and a PBKDF2 file of 250,000 iterations opens with the defaults.
  SetVaultKDFParamsForTest(real);
  ASSERT_TRUE(SaveVaultWithPast(kPhrase, {}, kPass, "ann@example.org", "", "aa").ok());
  Vault v = load();
  auto key = crypto::Argon2id(AsBytes(kPass), v.salt, 3, 65536, 4, 32);
  ASSERT_TRUE(key.ok());
  auto pt = crypto::AESGCMOpen(*key, v.iv, v.cipher);
  ASSERT_TRUE(pt.ok());
  EXPECT_EQ(AsString(*pt), std::string("{\"phrase\":\"") + kPhrase + "\"}");

  Bytes salt = crypto::RandomOrDie(16), iv = crypto::RandomOrDie(12);
  auto pkey = crypto::PBKDF2SHA256(AsBytes(kPass), salt, 250000, 32);
  auto ct = crypto::AESGCMSeal(*pkey, iv, AsBytes(kPhrase));
  Vault legacy = v;
  legacy.kdf.clear();
  legacy.salt = salt;
  legacy.iv = iv;
  legacy.cipher = *ct;
  write(legacy.Encode());
  Vault loaded = load();
  auto s = loaded.UnlockSecrets(kPass);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->phrase, kPhrase);
  EXPECT_EQ(load().kdf, kArgon2idKDF);
}

TEST_F(VaultTest, NoFileIsNotSetUp) {
  auto v = LoadVault();
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v->has_value());
  EXPECT_EQ(SaveOutgoing(OutgoingSettings{"h", 1, false, 2}, true).error().text(),
            kNoVaultForSettings);
  EXPECT_EQ(SaveIncoming(IncomingSettings{"h", 1, "u", "", true}).error().text(),
            kNoVaultForSettings);
  EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(VaultTest, SealsAndOpens) {
  Secrets s;
  s.phrase = kPhrase;
  s.mail_password = "imap secret";
  s.past_phrases = {"older one", "oldest one"};
  ASSERT_TRUE(SaveSecrets(s, kPass, "ann@example.org", "Ann", "ab").ok());
  ExpectClean();
  Vault v = load();
  EXPECT_EQ(v.kdf, kArgon2idKDF);
  EXPECT_EQ(v.salt.size(), 16u);
  EXPECT_EQ(v.iv.size(), 12u);
  EXPECT_EQ(v.email, "ann@example.org");
  EXPECT_EQ(v.display, "Ann");
  auto got = v.UnlockSecrets(kPass);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->phrase, kPhrase);
  EXPECT_EQ(got->mail_password, "imap secret");
  EXPECT_EQ(got->past_phrases, s.past_phrases);

  const std::string before = file();
  EXPECT_EQ(v.UnlockSecrets("correct horse batterY").error().text(), kWrongPassphrase);
  EXPECT_EQ(v.UnlockSecrets("").error().text(), kWrongPassphrase);
  EXPECT_EQ(file(), before);
  // The passphrase is used as typed: no trimming, no normalisation.
  EXPECT_FALSE(v.UnlockSecrets(std::string(kPass) + " ").ok());
}

TEST_F(VaultTest, LegacyPBKDF2IsUpgradedOnUnlock) {
  write(LegacyFile(R"({"phrase":"one two","mail_password":"pw","past_phrases":["p1"]})", kPass));
  const Vault before = load();
  ASSERT_TRUE(before.kdf.empty());

  // A wrong passphrase changes nothing.
  const std::string text = file();
  Vault w = before;
  EXPECT_EQ(w.UnlockSecrets("not the passphrase").error().text(), kWrongPassphrase);
  EXPECT_EQ(file(), text);

  Vault v = before;
  auto s = v.UnlockSecrets(kPass);
  ASSERT_TRUE(s.ok()) << s.error().text();
  EXPECT_EQ(s->phrase, "one two");
  EXPECT_EQ(s->mail_password, "pw");
  EXPECT_EQ(s->past_phrases, std::vector<std::string>{"p1"});
  ExpectClean();

  Vault after = load();
  EXPECT_EQ(after.kdf, kArgon2idKDF);
  EXPECT_NE(after.salt, before.salt);
  EXPECT_NE(after.iv, before.iv);
  EXPECT_NE(after.cipher, before.cipher);
  // Everything else stays, and the vault in memory took the new values.
  EXPECT_EQ(after.email, before.email);
  EXPECT_EQ(after.address, before.address);
  EXPECT_EQ(after.outgoing, before.outgoing);
  EXPECT_EQ(v.Encode(), after.Encode());

  // The new sealed part is Argon2id's: it opens with that scheme alone.
  auto key = internal::Stretch(kPass, after.salt, kArgon2idKDF);
  EXPECT_TRUE(crypto::AESGCMOpen(*key, after.iv, after.cipher).ok());
  auto again = after.UnlockSecrets(kPass);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->mail_password, "pw");
}

TEST_F(VaultTest, LegacyBarePhraseAndUnnamedArgon2id) {
  write(LegacyFile(kPhrase, kPass));
  Vault v = load();
  auto s = v.UnlockSecrets(kPass);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->phrase, kPhrase);
  EXPECT_TRUE(s->mail_password.empty());
  EXPECT_TRUE(s->past_phrases.empty());

  // Plaintexts that are JSON but not secrets with a phrase are bare phrase texts too.
  for (std::string pt : {R"({"phrase":""})", R"({"phrase":"x","mail_password":5})", "[1]"}) {
    write(LegacyFile(pt, kPass));
    Vault l = load();
    auto got = l.UnlockSecrets(kPass);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(got->phrase, pt);
    EXPECT_TRUE(got->mail_password.empty());
  }

  // Argon2id without "kdf": opens, is taken as Argon2id in memory, and the file stays.
  write(LegacyFile(R"({"phrase":"p"})", kPass, kArgon2idKDF));
  const std::string text = file();
  Vault a = load();
  auto got = a.UnlockSecrets(kPass);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(got->phrase, "p");
  EXPECT_EQ(a.kdf, kArgon2idKDF);
  EXPECT_EQ(file(), text);
}

TEST_F(VaultTest, UnknownKDFIsRefusedWhateverThePassphrase) {
  ASSERT_TRUE(SaveVaultWithPast(kPhrase, {}, kPass, "ann@example.org", "", "aa").ok());
  for (std::string kdf : {"argon2id-v2", "scrypt", "ARGON2ID-V1", " argon2id-v1"}) {
    Vault v = load();
    v.kdf = kdf;
    write(v.Encode());
    const std::string text = file();
    for (std::string pass : {std::string(kPass), std::string("wrong one")}) {
      Vault l = load();
      EXPECT_EQ(l.UnlockSecrets(pass).error().text(), kNewerVault) << kdf;
    }
    EXPECT_EQ(file(), text);
    v.kdf = kArgon2idKDF;
    write(v.Encode());
  }
}

// The JSON text of one member, as it stands in the file.
std::string RawMember(const std::string& file, const std::string& key) {
  auto v = ParseJSON(file);
  if (!v || !v->is_object() || !v->as_object().contains(key)) return "";
  return ToJSON(v->as_object().at(key));
}

TEST_F(VaultTest, SettingsChangesKeepTheSealedPart) {
  ASSERT_TRUE(SaveVaultWithPast(kPhrase, {"old"}, kPass, "ann@example.org", "Ann", "aa").ok());
  const std::string first = file();
  const OutgoingSettings out{"smtp.example.org", 465, true, 1025};
  const IncomingSettings in{"imap.example.org", 993, "ann", "Archive", true};

  ASSERT_TRUE(SaveOutgoing(out, true).ok());
  ExpectClean();
  ASSERT_TRUE(SaveIncoming(in).ok());
  ExpectClean();
  const std::string after = file();
  for (const char* key : {"kdf", "salt", "iv", "ct", "email", "display", "address"})
    EXPECT_EQ(RawMember(after, key), RawMember(first, key)) << key;
  Vault v = load();
  EXPECT_EQ(v.outgoing, out);
  EXPECT_TRUE(v.start_proxy);
  EXPECT_EQ(v.incoming, in);
  EXPECT_TRUE(v.UnlockSecrets(kPass).ok());

  // Turning the proxy off leaves "start_proxy" out; clearing settings leaves the objects out.
  ASSERT_TRUE(SaveOutgoing(out, false).ok());
  EXPECT_EQ(RawMember(file(), "start_proxy"), "");
  ASSERT_TRUE(SaveIncoming(std::nullopt).ok());
  EXPECT_EQ(RawMember(file(), "incoming"), "");
  ASSERT_TRUE(SaveIncoming(in).ok());
  ASSERT_TRUE(SaveOutgoing(out, true).ok());

  // Sealing anew carries the settings over.
  Secrets s;
  s.phrase = "new phrase";
  ASSERT_TRUE(SaveSecrets(s, kPass, "ann@example.org", "Ann", "bb").ok());
  ExpectClean();
  v = load();
  EXPECT_EQ(v.outgoing, out);
  EXPECT_TRUE(v.start_proxy);
  EXPECT_EQ(v.incoming, in);
  EXPECT_EQ(v.address, "bb");
  EXPECT_EQ(v.UnlockSecrets(kPass)->phrase, "new phrase");
}

TEST_F(VaultTest, DeviceMarkerRules) {
  const DeviceMarker marker{"bob@example.org", "Laptop"};
  ASSERT_TRUE(SaveDeviceVault("device:00", kPass, marker, "dd").ok());
  ExpectClean();
  Vault v = load();
  EXPECT_EQ(v.device, marker);
  EXPECT_EQ(v.email, "bob@example.org");
  EXPECT_TRUE(v.display.empty());
  auto s = v.UnlockSecrets(kPass);
  EXPECT_EQ(s->phrase, "device:00");
  EXPECT_TRUE(s->past_phrases.empty());

  // Re-sealing secrets keeps the marker; a full identity written over it drops it.
  Secrets secrets = *s;
  secrets.mail_password = "pw";
  ASSERT_TRUE(SaveSecrets(secrets, kPass, "bob@example.org", "", "dd").ok());
  EXPECT_EQ(load().device, marker);
  ASSERT_TRUE(SaveIncoming(IncomingSettings{"imap", 993, "bob", "", false}).ok());
  EXPECT_EQ(load().device, marker);
  ASSERT_TRUE(SaveVaultWithPast(kPhrase, {}, kPass, "bob@example.org", "Bob", "ee").ok());
  v = load();
  EXPECT_FALSE(v.device.has_value());
  ASSERT_TRUE(v.incoming.has_value());
  EXPECT_EQ(v.incoming->username, "bob");
}

TEST_F(VaultTest, UnreadableFilesAreReportedAndNeverOverwritten) {
  ASSERT_TRUE(SaveVaultWithPast(kPhrase, {}, kPass, "ann@example.org", "", "aa").ok());
  const std::string good = file();
  const std::string b64 = "\"" + Base64Encode(Bytes(12, 1)) + "\"";
  const std::vector<std::string> bad = {
      "",
      "{",
      good.substr(0, good.size() / 2),
      good + "x",
      "[]",
      "null",
      R"({"email": "ann@example.org"})",
      R"({"salt": "AQ==", "iv": )" + b64 + R"(, "ct": "not base64!"})",
      R"({"salt": "AQ==", "iv": "AQ==", "ct": "AAAAAAAAAAAAAAAAAAAAAA=="})",
      R"({"salt": "", "iv": )" + b64 + R"(, "ct": "AAAAAAAAAAAAAAAAAAAAAA=="})",
      R"({"salt": "AQ==", "iv": )" + b64 + R"(, "ct": "AAAAAAAAAAAAAAAAAAAAAA==", "email": 5})",
      R"({"salt": "AQ==", "iv": )" + b64 +
          R"(, "ct": "AAAAAAAAAAAAAAAAAAAAAA==", "outgoing": {"port": "25"}})",
      R"({"salt": "AQ==", "iv": )" + b64 +
          R"(, "ct": "AAAAAAAAAAAAAAAAAAAAAA==", "start_proxy": "yes"})",
      R"({"salt": "AQ==", "salt": "AQ==", "iv": )" + b64 + R"(, "ct": "AAAAAAAAAAAAAAAAAAAAAA=="})",
  };
  for (const auto& text : bad) {
    write(text);
    auto v = LoadVault();
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().text(), kUnreadableVault) << text;
    EXPECT_EQ(SaveOutgoing(OutgoingSettings{"h", 1, false, 2}, true).error().text(),
              kUnreadableVault);
    EXPECT_EQ(SaveIncoming(std::nullopt).error().text(), kUnreadableVault);
    EXPECT_EQ(SaveVaultWithPast(kPhrase, {}, kPass, "ann@example.org", "", "aa").error().text(),
              kUnreadableVault);
    Secrets s;
    s.phrase = kPhrase;
    EXPECT_EQ(SaveSecrets(s, kPass, "ann@example.org", "", "aa").error().text(), kUnreadableVault);
    EXPECT_EQ(file(), text);
  }

  // Other read failures come back as they are (here: the vault is a folder).
  std::filesystem::remove(path_);
  std::filesystem::create_directory(path_);
  auto v = LoadVault();
  ASSERT_FALSE(v.ok());
  EXPECT_NE(v.error().text(), kUnreadableVault);
}

// Every load sees the file as it is now: rewritten in place (same size, at once or after a
// while) or replaced by a new file.
TEST_F(VaultTest, LoadsSeeEveryChangeOfTheFile) {
  ASSERT_TRUE(SaveVaultWithPast(kPhrase, {}, kPass, "ann@example.org", "", "aa").ok());
  auto rewrite_in_place = [&](const std::string& from, const std::string& to) {
    std::string text = file();
    text.replace(text.find(from), from.size(), to);
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << text;  // the same inode
  };
  auto age = [&] {
    timespec old[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path_.c_str(), old, 0), 0);
  };
  EXPECT_EQ(load().email, "ann@example.org");
  rewrite_in_place("ann@", "bob@");  // within the same tick of a coarse file clock
  EXPECT_EQ(load().email, "bob@example.org");
  age();
  EXPECT_EQ(load().email, "bob@example.org");
  EXPECT_EQ(load().email, "bob@example.org");
  rewrite_in_place("bob@", "cat@");
  EXPECT_EQ(load().email, "cat@example.org");
  age();
  EXPECT_EQ(load().email, "cat@example.org");
  // The same size and the same modification time as the loaded file: its change time differs.
  rewrite_in_place("cat@", "eve@");
  age();
  EXPECT_EQ(load().email, "eve@example.org");
  ASSERT_TRUE(SaveVaultWithPast(kPhrase, {}, kPass, "dan@example.org", "", "aa").ok());
  EXPECT_EQ(load().email, "dan@example.org");
  std::filesystem::remove(path_);
  auto none = LoadVault();
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(VaultTest, FailedWriteLeavesThePreviousFile) {
  ASSERT_TRUE(SaveVaultWithPast(kPhrase, {}, kPass, "ann@example.org", "", "aa").ok());
  const std::string good = file();
  // A folder in the temporary file's place makes the write fail.
  std::filesystem::create_directory(path_ + ".tmp");
  EXPECT_FALSE(SaveOutgoing(OutgoingSettings{"h", 1, false, 2}, true).ok());
  EXPECT_FALSE(SaveVaultWithPast("x", {}, kPass, "ann@example.org", "", "aa").ok());
  EXPECT_EQ(file(), good);
  // A legacy vault whose upgrade cannot be written still opens, and stays legacy.
  std::filesystem::remove(path_ + ".tmp");
  write(LegacyFile(kPhrase, kPass));
  const std::string legacy = file();
  std::filesystem::create_directory(path_ + ".tmp");
  Vault v = load();
  auto s = v.UnlockSecrets(kPass);
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(s->phrase, kPhrase);
  EXPECT_TRUE(v.kdf.empty());
  EXPECT_EQ(file(), legacy);
  std::filesystem::remove(path_ + ".tmp");
  Vault again = load();
  ASSERT_TRUE(again.UnlockSecrets(kPass).ok());
  EXPECT_EQ(load().kdf, kArgon2idKDF);
}

TEST_F(VaultTest, ConcurrentSavesLoseNothing) {
  // Settings saves and secret saves from many threads at once: each kind's last value must be
  // in the file, whatever the interleaving. Several rounds, each from a vault without settings.
  for (int round = 0; round < 5; ++round) {
    Secrets initial;
    initial.phrase = kPhrase;
    std::filesystem::remove(path_);
    ASSERT_TRUE(SaveSecrets(initial, kPass, "ann@example.org", "", "aa").ok());

    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 20; ++i) {
      threads.emplace_back([&, i] {
        Status st;
        switch (i % 3) {
          case 0:
            st =
                SaveOutgoing(OutgoingSettings{"smtp" + std::to_string(i), i, true, 1000 + i}, true);
            break;
          case 1:
            st = SaveIncoming(IncomingSettings{"imap" + std::to_string(i), i, "u", "", true});
            break;
          default: {
            Secrets s;
            s.phrase = kPhrase;
            s.mail_password = "pw" + std::to_string(i);
            st = SaveSecrets(s, kPass, "ann@example.org", "", "aa");
          }
        }
        if (!st) failures++;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    ExpectClean();
    Vault v = load();
    ASSERT_TRUE(v.outgoing.has_value());
    ASSERT_TRUE(v.incoming.has_value());
    EXPECT_TRUE(v.start_proxy);
    EXPECT_EQ(v.outgoing->host, "smtp" + std::to_string(v.outgoing->port));
    EXPECT_EQ(v.incoming->host, "imap" + std::to_string(v.incoming->port));
    auto s = v.UnlockSecrets(kPass);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ(s->mail_password.substr(0, 2), "pw");
  }
}

}  // namespace
}  // namespace corvane::app
