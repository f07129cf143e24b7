#include "app/platform/keyring.h"

#include <gtest/gtest.h>

#include <thread>

#include "e2e/session_bus.h"
#include "support/env_guard.h"

// GLib is not built for the sanitizers: under ThreadSanitizer its D-Bus threads report races
// inside GLib itself, and the leak checker reports what GLib keeps for the process's life. This
// test runs in the ordinary build.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace corvane::app::platform {
namespace {

// "error: ..." for a failed call, else the value as text.
template <typename T>
std::string Shown(const Result<T>& r) {
  if (!r) return "error: " + r.error().text();
  if constexpr (std::is_same_v<T, bool>) {
    return *r ? "true" : "false";
  } else {
    return *r ? **r : "none";
  }
}

TEST(Keyring, KeepsOnePassphraseAFolderAndIsMissingWithoutAService) {
  {
    test::EnvGuard a("DBUS_SESSION_BUS_ADDRESS", nullptr);
    test::EnvGuard r("XDG_RUNTIME_DIR", "/nonexistent");
    EXPECT_FALSE(SecretServiceAvailable());
  }
  e2e::SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << bus.why();
  test::EnvGuard a("DBUS_SESSION_BUS_ADDRESS", bus.address());
  EXPECT_FALSE(SecretServiceAvailable());  // a bus, but no keyring on it
  ASSERT_TRUE(e2e::TestKeyring::installed()) << "gnome-keyring is not installed";
  e2e::TestKeyring keyring(bus);
  for (int i = 0; i < 500 && !SecretServiceAvailable(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_TRUE(SecretServiceAvailable()) << keyring.why();

  const std::string one = "/home/ann/.config/Corvane", two = "/home/ann/other";
  EXPECT_EQ(Shown(HasUnlockSecret(one)), "false");
  EXPECT_EQ(Shown(LookupUnlockSecret(one)), "none");
  ASSERT_TRUE(StoreUnlockSecret(one, "first passphrase").ok());
  ASSERT_TRUE(StoreUnlockSecret(one, "p\xc3\xa4ss phrase").ok());  // replaces the first
  ASSERT_TRUE(StoreUnlockSecret(two, "other").ok());
  EXPECT_EQ(Shown(HasUnlockSecret(one)), "true");
  EXPECT_EQ(Shown(LookupUnlockSecret(one)), "p\xc3\xa4ss phrase");
  ASSERT_TRUE(ClearUnlockSecret(one).ok());
  ASSERT_TRUE(ClearUnlockSecret(one).ok());  // nothing kept is no error
  EXPECT_EQ(Shown(HasUnlockSecret(one)), "false");
  EXPECT_EQ(Shown(LookupUnlockSecret(two)), "other");
}

}  // namespace
}  // namespace corvane::app::platform
#endif  // no sanitizer
