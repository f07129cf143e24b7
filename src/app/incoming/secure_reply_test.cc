/*
 * Covers two reasons given before any reply record is read, a locked identity and a network out of
 * reach, and then how the full check passes such a reason on to the user.
 */
#include "app/incoming/secure_reply.h"

#include <gtest/gtest.h>

#include "app/incoming/check.h"
#include "protect/secure_reply.h"
#include "support/offline_app.h"

namespace corvane::app {
namespace {

class SecureReplyCheckTest : public test::OfflineAppTest {};

TEST_F(SecureReplyCheckTest, ReasonsBeforeTheRecordIsSeen) {
  const std::string id(64, 'a');
  const std::string notice = protect::ReplyMailBody("kelenc:v1:e30=", id);
  SecureReplyCheck locked = CheckSecureReply(*app_, id, "secure@example.org", notice);
  EXPECT_FALSE(locked.verdict.has_value());
  EXPECT_EQ(locked.reason, "Corvane is locked, so the reply could not be checked.");

  // With an identity in place the first step passes, and the check stops at the next one, the
  // fetch of the reply record.
  SetUpIdentity();
  SecureReplyCheck offline = CheckSecureReply(*app_, id, "secure@example.org", notice);
  EXPECT_FALSE(offline.verdict.has_value());
  EXPECT_EQ(offline.reason, "the network could not be reached to check it.");

  // The check pipeline keeps the reason as a warning and does not open the block.
  CheckResult r = Check(*app_, "secure@example.org", "Reply", notice, {}, {});
  ASSERT_FALSE(r.verdict.signals.empty());
  // The warning is expected as the last signal, after whatever the ordinary check added.
  EXPECT_EQ(r.verdict.signals.back().name, "reply");
  EXPECT_EQ(r.verdict.signals.back().detail,
            "It claims to be a reply written in the Corvane secure viewer, but the network could "
            "not be reached to check it.");
  EXPECT_EQ(r.verdict.risk, protect::Risk::kCaution);
  EXPECT_EQ(r.verdict.headline, "Could not confirm this reply");
  EXPECT_TRUE(r.decrypted.empty());
}

}  // namespace
}  // namespace corvane::app
