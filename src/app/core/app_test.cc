#include "app/core/app.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "app/core/devices.h"
#include "app/core/identity.h"
#include "app/core/publisher.h"
#include "base/file.h"
#include "base/text.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

constexpr char kPass[] = "passphrase one";
constexpr char kPhraseA[] =
    "abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon about";
constexpr char kPhraseB[] =
    "legal winner thank year wave sausage worth useful legal winner thank yellow";
constexpr char kEarly[] =
    "anchor brave cedar delta ember falcon grove harbor ivory jasper kernel echo";

// Nothing listens at the node's address: publication and look-ups fail at once.
class AppTest : public test::OfflineAppTest {
 protected:

  json::object status() { return app_->Status().as_object(); }
  std::string text(const json::object& o, const char* key) {
    auto it = o.find(key);
    return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
  }
  Vault vault() {
    auto v = LoadVault();
    EXPECT_TRUE(v.ok() && v->has_value());
    return v.ok() && v->has_value() ? **v : Vault{};
  }
  Secrets secrets() { return *vault().UnlockSecrets(kPass); }
  std::string VaultText() { return *ReadFile(*VaultPath()); }
  // What only the account computer may do, each giving its error text ("" when it worked).
  std::vector<std::pair<std::string, std::function<std::string()>>> AccountOperations() {
    auto text = [](const auto& r) { return r.ok() ? std::string() : r.error().text(); };
    return {
        {"replace the key", [=, this] { return text(app_->ReplaceKey(kPass)); }},
        {"publish the binding", [=, this] { return text(app_->publisher().PublishBinding()); }},
        {"ask for verification",
         [=, this] { return text(app_->publisher().RequestVerification()); }},
        {"confirm verification",
         [=, this] { return text(app_->publisher().ConfirmVerification("123456")); }},
    };
  }
};

TEST_F(AppTest, StatusBeforeSetUp) {
  const std::string s = ToJSON(app_->Status());
  EXPECT_EQ(s.rfind(R"({"app":"corvane","set_up":false,"unlocked":false,"verified":false,)", 0), 0u)
      << s;
  auto o = status();
  EXPECT_FALSE(o.contains("address"));
  EXPECT_FALSE(o.contains("email"));
  EXPECT_EQ(text(o, "data_dir"), home_->DataDir());
  EXPECT_EQ(app_->identity().current().error().text(), kLocked);
}

TEST_F(AppTest, SetupRefusesBadInput) {
  struct Case {
    std::string phrase, passphrase, email, error, display = "";
  } cases[] = {
      {"", kPass, "not an address", kBadEmail},
      // A display name is one line of text: it goes into mail headers.
      {"", kPass, "ann@example.org", kBadDisplay, "Ann\r\nBcc: eve@example.org"},
      {"", kPass, "ann@example.org", kBadDisplay, "Ann\nX"},
      {"", kPass, "ann@example.org", kBadDisplay, std::string("Ann\0X", 5)},
      {"", kPass, "ann@example.org", kBadDisplay, "Ann\xe2\x80\xa8X"},  // U+2028
      {"", kPass, "ann@example.org", kBadDisplay, "Ann\xc2\x85X"},      // U+0085 (C1)
      {"", kPass, "ann@example.org", kBadDisplay, "Ann\x7fX"},
      {"", kPass, "ann@example.org", kBadDisplay, "Ann\tX"},
      {"", kPass, "ann@example.org", kBadDisplay, "Ann\xff"},  // not UTF-8
      {"", kPass, "", kBadEmail},
      {"", "1234567", "ann@example.org", kShortPassphrase},
      {"one two three", kPass, "ann@example.org", "a recovery phrase is twelve words"},
      {"abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon abandon "
       "abandon",
       kPass, "ann@example.org",
       "these twelve words do not belong together; one is probably mistyped"},
  };
  for (const auto& c : cases) {
    auto r = app_->Setup(c.phrase, c.passphrase, c.email, c.display);
    ASSERT_FALSE(r.ok()) << c.email << " " << c.display;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_FALSE(LoadVault()->has_value());
  EXPECT_FALSE(app_->identity().current().ok());
}

TEST_F(AppTest, SetupWithNewPhrase) {
  // Eight bytes is enough; the unreachable node turns publication into a warning.
  auto r = app_->Setup(" \n", "12345678", "  Ann@Example.ORG ", "Ann");
  ASSERT_TRUE(r.ok()) << r.error().text();
  auto checked = CheckPhrase(r->phrase);
  ASSERT_TRUE(checked.ok());
  EXPECT_EQ(checked->phrase, r->phrase);
  EXPECT_EQ(r->warning.rfind(kPublishFailed, 0), 0u) << r->warning;
  EXPECT_NE(r->warning.find("could not reach the Kelvora node"), std::string::npos);

  auto cur = app_->identity().current();
  ASSERT_TRUE(cur.ok());
  EXPECT_EQ(cur->email, "ann@example.org");
  EXPECT_EQ(cur->keys->address, DeriveKeys(r->phrase)->address);
  auto o = status();
  EXPECT_TRUE(o.at("set_up").as_bool());
  EXPECT_TRUE(o.at("unlocked").as_bool());
  EXPECT_EQ(text(o, "email"), "ann@example.org");
  EXPECT_EQ(text(o, "display"), "Ann");
  EXPECT_EQ(text(o, "address"), cur->keys->address);
  EXPECT_FALSE(o.contains("weak_phrase"));

  Vault v = vault();
  EXPECT_EQ(v.email, "ann@example.org");
  EXPECT_EQ(v.address, cur->keys->address);
  EXPECT_EQ(v.UnlockSecrets("12345678")->phrase, r->phrase);
}

TEST_F(AppTest, RestoreOnTheSameComputer) {
  ASSERT_TRUE(app_->Setup(kPhraseA, kPass, "ann@example.org", "").ok());
  // The same phrase, typed differently, restores; the passphrase may change.
  auto again = NewApp();
  auto r = again->Setup(
      "ABANDON  abandon abandon abandon abandon abandon abandon abandon abandon "
      "abandon abandon about\n",
      "another passphrase", "ann@example.org", "Ann");
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->phrase, kPhraseA);
  EXPECT_TRUE(vault().UnlockSecrets("another passphrase").ok());

  const std::string before = VaultText();
  auto other = again->Setup(kPhraseB, kPass, "ann@example.org", "");
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().text(), kOtherKey);
  EXPECT_EQ(VaultText(), before);
  EXPECT_EQ(again->identity().current()->keys->address, DeriveKeys(kPhraseA)->address);
}

TEST_F(AppTest, WeakPhraseIsFlagged) {
  ASSERT_TRUE(app_->Setup(kEarly, kPass, "ann@example.org", "").ok());
  EXPECT_TRUE(status().at("weak_phrase").as_bool());
  app_->Lock();
  EXPECT_FALSE(status().contains("weak_phrase"));
  ASSERT_TRUE(app_->Unlock(kPass).ok());
  EXPECT_TRUE(status().at("weak_phrase").as_bool());
  ASSERT_TRUE(app_->ReplaceKey(kPass).ok());
  EXPECT_FALSE(status().contains("weak_phrase"));
}

TEST_F(AppTest, UnlockAndLock) {
  EXPECT_EQ(app_->Unlock(kPass).error().text(), kNotSetUp);
  ASSERT_TRUE(app_->Setup(kPhraseA, kPass, "ann@example.org", "Ann").ok());
  ASSERT_TRUE(app_->identity().SetMailPassword("mail secret").ok());
  const std::string address = DeriveKeys(kPhraseA)->address;

  // A fresh start is locked but knows the identity from the vault.
  auto app = NewApp();
  auto o = app->Status().as_object();
  EXPECT_TRUE(o.at("set_up").as_bool());
  EXPECT_FALSE(o.at("unlocked").as_bool());
  EXPECT_EQ(text(o, "email"), "ann@example.org");
  EXPECT_EQ(text(o, "address"), address);

  const std::string file = VaultText();
  EXPECT_EQ(app->Unlock("wrong passphrase!").error().text(), kWrongPassphrase);
  EXPECT_FALSE(app->identity().current().ok());
  EXPECT_EQ(VaultText(), file);

  ASSERT_TRUE(app->Unlock(kPass).ok());
  EXPECT_EQ(app->identity().current()->keys->address, address);
  EXPECT_EQ(app->identity().MailPassword(), "mail secret");
  // A wrong passphrase while unlocked leaves the state as it was.
  EXPECT_EQ(app->Unlock("wrong passphrase!").error().text(), kWrongPassphrase);
  EXPECT_EQ(app->identity().current()->keys->address, address);

  app->Lock();
  app->Lock();
  EXPECT_EQ(app->identity().current().error().text(), kLocked);
  EXPECT_EQ(app->identity().MailPassword(), "");
  EXPECT_TRUE(app->identity().PastKeys().empty());
  o = app->Status().as_object();
  EXPECT_FALSE(o.at("unlocked").as_bool());
  EXPECT_EQ(text(o, "email"), "ann@example.org");
  EXPECT_EQ(text(o, "display"), "Ann");
  EXPECT_EQ(text(o, "address"), address);
  EXPECT_EQ(app->identity().SetMailPassword("x").error().text(), kUnlockFirst);
  EXPECT_EQ(secrets().mail_password, "mail secret");
}

TEST_F(AppTest, ReplaceKeyKeepsFivePastPhrasesAndTheMailPassword) {
  ASSERT_TRUE(app_->Setup(kPhraseA, kPass, "ann@example.org", "Ann").ok());
  ASSERT_TRUE(app_->identity().SetMailPassword("mail secret").ok());
  const std::string before = VaultText();
  EXPECT_EQ(app_->ReplaceKey("not it at all").error().text(), kWrongPassphrase);
  EXPECT_EQ(VaultText(), before);

  std::vector<std::string> phrases{kPhraseA};
  for (int i = 0; i < 6; ++i) {
    auto r = app_->ReplaceKey(kPass);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->warning.rfind(kRepublishFailed, 0), 0u);
    phrases.push_back(r->phrase);
  }
  Secrets s = secrets();
  EXPECT_EQ(s.phrase, phrases.back());
  EXPECT_EQ(s.mail_password, "mail secret");
  // Newest first, cut to five: the first phrase and the second are gone.
  EXPECT_EQ(s.past_phrases,
            (std::vector<std::string>{phrases[5], phrases[4], phrases[3], phrases[2], phrases[1]}));
  auto past = app_->identity().PastKeys();
  ASSERT_EQ(past.size(), 5u);
  EXPECT_EQ(past[0]->address, DeriveKeys(phrases[5])->address);
  EXPECT_EQ(app_->identity().current()->keys->address, DeriveKeys(phrases.back())->address);
  EXPECT_EQ(vault().address, DeriveKeys(phrases.back())->address);
  EXPECT_EQ(vault().display, "Ann");
  EXPECT_EQ(app_->identity().MailPassword(), "mail secret");

  // Replacing the key of a locked identity after a restart unlocks it with the vault's fields.
  auto app = NewApp();
  auto r = app->ReplaceKey(kPass);
  ASSERT_TRUE(r.ok());
  auto cur = app->identity().current();
  ASSERT_TRUE(cur.ok());
  EXPECT_EQ(cur->email, "ann@example.org");
  EXPECT_EQ(app->identity().MailPassword(), "mail secret");
  EXPECT_EQ(text(app->Status().as_object(), "address"), DeriveKeys(r->phrase)->address);
}

TEST_F(AppTest, LinkedDeviceRules) {
  const DeviceMarker marker{"bob@example.org", "Laptop"};
  auto device_keys = DeriveKeys("device:0123");
  ASSERT_TRUE(SaveDeviceVault("device:0123", kPass, marker, device_keys->address).ok());

  EXPECT_EQ(app_->Setup(kPhraseA, kPass, "bob@example.org", "").error().text(), kLinkedLocked);
  EXPECT_EQ(app_->ReplaceKey(kPass).error().text(), kDeviceRule);
  auto o = status();
  ASSERT_TRUE(o.contains("device"));
  EXPECT_EQ(ToJSON(o.at("device")),
            R"({"email":"bob@example.org","name":"Laptop","paired":false})");

  ASSERT_TRUE(app_->Unlock(kPass).ok());
  EXPECT_TRUE(app_->identity().IsDevice());
  EXPECT_FALSE(status().contains("weak_phrase"));  // the device secret is no phrase, yet not weak
  for (const auto& [name, op] : AccountOperations()) EXPECT_EQ(op(), kDeviceRule) << name;
  // The mail password is sealed with the device's secret and keeps the marker.
  ASSERT_TRUE(app_->identity().SetMailPassword("pw").ok());
  EXPECT_EQ(vault().device, marker);
  EXPECT_EQ(secrets().phrase, "device:0123");
  // The device's own reader only, since the account look-up fails.
  auto readers = app_->links().OwnReaders(*device_keys, "bob@example.org");
  ASSERT_EQ(readers.size(), 1u);
  EXPECT_EQ(readers[0].address, device_keys->address);
  EXPECT_FALSE(app_->links().DevicePaired());

  // An unlocked device may become a full identity; the marker goes.
  ASSERT_TRUE(app_->Setup(kPhraseA, kPass, "bob@example.org", "Bob").ok());
  EXPECT_FALSE(app_->identity().IsDevice());
  EXPECT_FALSE(vault().device.has_value());
  EXPECT_FALSE(status().contains("device"));
}

TEST_F(AppTest, LockedOperations) {
  const std::map<std::string, std::string> want = {{"replace the key", kNotSetUp},
                                                   {"publish the binding", kLocked},
                                                   {"ask for verification", kLocked},
                                                   {"confirm verification", kLocked}};
  for (const auto& [name, op] : AccountOperations()) EXPECT_EQ(op(), want.at(name)) << name;
  EXPECT_FALSE(app_->links().DevicePaired());
}

TEST_F(AppTest, MailPasswordAndSettingsFromManyRequests) {
  ASSERT_TRUE(app_->Setup(kPhraseA, kPass, "ann@example.org", "").ok());
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&, i] {
      Status st;
      switch (i % 4) {
        case 0:
          st = SaveOutgoing(OutgoingSettings{"smtp", 465, true, 1000 + i}, true);
          break;
        case 1:
          st = app_->identity().SetMailPassword("pw" + std::to_string(i));
          break;
        case 2: {
          auto r = app_->ReplaceKey(kPass);
          if (!r) st = r.error();
          break;
        }
        default:
          st = app_->Unlock(kPass);
      }
      if (!st) failures++;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Whatever the order, memory and file agree: the key, its address and the mail password.
  Vault v = vault();
  ASSERT_TRUE(v.outgoing.has_value());
  EXPECT_EQ(v.outgoing->host, "smtp");
  auto s = v.UnlockSecrets(kPass);
  EXPECT_EQ(s->mail_password, app_->identity().MailPassword());
  EXPECT_EQ(DeriveKeys(s->phrase)->address, v.address);
  EXPECT_EQ(app_->identity().current()->keys->address, v.address);
  EXPECT_EQ(s->past_phrases.size(), 4u);
}

}  // namespace
}  // namespace corvane::app

namespace corvane::app {
namespace {

// A second program writing the vault: run as a child of the test below (the test runs this
// executable again with only this test selected); disabled otherwise.
TEST(VaultWriterChild, DISABLED_WritesTheMailPasswordRepeatedly) {
  const char* tag = std::getenv("CORVANE_TEST_VAULT_WRITER");
  ASSERT_NE(tag, nullptr) << "run only as a child of TwoProgramsWritingOneVault";
  SetVaultKDFParamsForTest(test::kFastKDF);
  test::ClosedPort nobody;
  auto app = App::New(nobody.http(), false);
  ASSERT_TRUE(app->Unlock(kPass).ok());
  for (int i = 0; i < 60; ++i) {
    auto st = app->identity().SetMailPassword(std::string("pw-") + tag + "-" + std::to_string(i));
    ASSERT_TRUE(st.ok()) << st.error().text();
  }
}

// Two programs on one data folder (a second copy started on another port, say): every write of
// the vault is whole, so a reader always finds a vault that opens, and the file ends with one of
// the writers' last word.
TEST_F(AppTest, TwoProgramsWritingOneVault) {
  ASSERT_TRUE(app_->Setup(kPhraseA, kPass, "ann@example.org", "Ann").ok());
  std::vector<pid_t> writers;
  for (const char* tag : {"a", "b"}) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("CORVANE_TEST_VAULT_WRITER", tag, 1);
      execl("/proc/self/exe", "vault-writer", "--gtest_filter=VaultWriterChild.*",
            "--gtest_also_run_disabled_tests", static_cast<char*>(nullptr));
      _exit(127);
    }
    writers.push_back(pid);
  }
  int reads = 0, unreadable = 0;
  std::string first_problem;
  std::vector<int> statuses;
  // Read as a third program would, until both writers have ended.
  while (statuses.size() < writers.size()) {
    auto v = LoadVault();
    ++reads;
    std::string problem;
    if (!v.ok()) {
      problem = v.error().text();
    } else if (!v->has_value()) {
      problem = "no vault";
    } else if (auto s = (**v).UnlockSecrets(kPass); !s.ok()) {
      problem = s.error().text();
    }
    if (!problem.empty() && unreadable++ == 0) first_problem = problem;
    for (pid_t& p : writers) {
      int st = 0;
      if (p > 0 && waitpid(p, &st, WNOHANG) == p) {
        statuses.push_back(WIFEXITED(st) ? WEXITSTATUS(st) : -1);
        p = -1;
      }
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{0, 0}));
  EXPECT_EQ(unreadable, 0) << "of " << reads << " reads; first: " << first_problem;
  const std::string last = secrets().mail_password;
  EXPECT_TRUE(last == "pw-a-59" || last == "pw-b-59") << last;
}

}  // namespace
}  // namespace corvane::app
