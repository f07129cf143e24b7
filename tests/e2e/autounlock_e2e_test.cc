// "Unlock automatically on this computer" against a real Secret Service: GNOME Keyring on a
// session bus of the test's own. Off until turned on with the passphrase; then a restarted
// agent is unlocked without anyone typing it; turned off, it starts locked again. Without a
// keyring service the option is not offered.
#include <gtest/gtest.h>

#include <thread>

#include "agent_fixture.h"
#include "devnode_fixture.h"
#include "session_bus.h"

namespace {

using corvane::json::object;
using corvane::json::value;

constexpr char kPass[] = "correct horse battery";

std::string Text(const object& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().as_string()) : "";
}

bool Unlocked(e2e::Agent& a) {
  object s = a.status();
  return s.contains("unlocked") && s.at("unlocked") == value(true);
}

TEST(AutoUnlock, KeptInTheKeyringAndUsedAtStart) {
  std::string why;
  auto node = e2e::Devnode::Start(e2e::DevnodeOptions::InMemory(), &why);
  ASSERT_TRUE(node) << why;
  e2e::SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << bus.why();
  ASSERT_TRUE(e2e::TestKeyring::installed()) << "gnome-keyring is not installed";

  // No keyring service on the bus: not offered, and not to be turned on.
  e2e::Agent bare(node->base(), "autounlock-bare", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(bare.started()) << bare.err();
  EXPECT_EQ(corvane::ToJSON(bare.call("/api/autounlock")), R"({"available":false,"enabled":false})");
  EXPECT_EQ(
      Text(bare.post("/api/autounlock/set", {{"enabled", true}, {"passphrase", kPass}}), "error"),
      "this computer has no keyring service to keep the passphrase in");

  e2e::TestKeyring keyring(bus);
  e2e::Agent a(node->base(), "autounlock", {"DBUS_SESSION_BUS_ADDRESS=" + bus.address()});
  ASSERT_TRUE(a.started()) << a.err();
  ASSERT_FALSE(a.post("/api/setup", {{"email", "ann@example.org"}, {"display", "Ann"},
                                     {"passphrase", kPass}, {"phrase", ""}})
                   .contains("error"));
  object status;
  for (int i = 0; i < 250; ++i) {
    status = a.call("/api/autounlock");
    if (status.at("available") == value(true)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(corvane::ToJSON(status), R"({"available":true,"enabled":false})") << keyring.why();

  // Off by default: a restart starts locked.
  a.Restart();
  ASSERT_TRUE(a.started()) << a.err();
  EXPECT_FALSE(Unlocked(a));
  ASSERT_FALSE(a.post("/api/unlock", {{"passphrase", kPass}}).contains("error"));

  EXPECT_EQ(
      Text(a.post("/api/autounlock/set", {{"enabled", true}, {"passphrase", "not it"}}), "error"),
      "that is not the passphrase of this identity");
  EXPECT_EQ(corvane::ToJSON(a.post("/api/autounlock/set", {{"enabled", true}, {"passphrase", kPass}})),
            R"({"available":true,"enabled":true})");
  EXPECT_EQ(a.VaultText().find(kPass), std::string::npos);
  a.Restart();
  ASSERT_TRUE(a.started()) << a.err();
  bool done = false;
  for (int i = 0; i < 500 && !done; ++i) {
    done = Unlocked(a);
    if (!done) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(done) << a.err();
  EXPECT_EQ(a.err().find(kPass), std::string::npos);

  // Turned off: forgotten, and the next start is locked again.
  EXPECT_EQ(corvane::ToJSON(a.post("/api/autounlock/set", {{"enabled", false}})),
            R"({"available":true,"enabled":false})");
  a.Restart();
  ASSERT_TRUE(a.started()) << a.err();
  // The keyring no longer keeps it, as the restarted agent sees: nothing can unlock it.
  EXPECT_EQ(corvane::ToJSON(a.call("/api/autounlock")), R"({"available":true,"enabled":false})");
  EXPECT_FALSE(Unlocked(a));
}

}  // namespace
