#include "app/platform/notify.h"

#include <gtest/gtest.h>

#include "e2e/session_bus.h"
#include "support/env_guard.h"

// GLib is not built for the sanitizers: under ThreadSanitizer its D-Bus threads report races
// inside GLib itself, and the leak checker reports what GLib keeps for the process's life. This
// test runs in the ordinary build.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
namespace corvane::app::platform {
namespace {

TEST(Notify, ReachesTheServiceOnTheSessionBusAndNothingWithoutOne) {
  {
    test::EnvGuard a("DBUS_SESSION_BUS_ADDRESS", nullptr);
    test::EnvGuard r("XDG_RUNTIME_DIR", "/nonexistent");
    EXPECT_EQ(SessionBusAddress(), "");
    EXPECT_FALSE(Notify({"Corvane: test", "no bus", false}));
  }
  e2e::SessionBus bus;
  ASSERT_FALSE(bus.address().empty()) << "dbus-daemon could not be started";
  test::EnvGuard a("DBUS_SESSION_BUS_ADDRESS", bus.address());
  EXPECT_EQ(SessionBusAddress(), bus.address());
  // A bus without a notification service: nothing is shown, nothing is started for it.
  EXPECT_FALSE(Notify({"Corvane: test", "no service", false}));

  const std::string dir = e2e::TempDir("corvane-notify");
  {
    e2e::NotificationListener listener(bus, dir);
    ASSERT_TRUE(listener.ready()) << listener.why();
    EXPECT_TRUE(Notify({"Corvane: this message may be forged", "From: a <b>\nSubject: 5 & 6",
                        true}));
    EXPECT_TRUE(Notify({"Corvane: be careful", "x\xff", false}));  // not UTF-8: mended
    auto got = listener.notices();
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0],
              R"({"app": "Corvane", "summary": "Corvane: this message may be forged", )"
              R"("body": "From: a &lt;b&gt;\nSubject: 5 &amp; 6", "urgency": 2})");
    EXPECT_NE(got[1].find(R"("urgency": 1)"), std::string::npos) << got[1];
  }
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::app::platform
#endif  // no sanitizer
