#include "base/error.h"

#include <gtest/gtest.h>

namespace corvane {
namespace {

// Context added on the way up keeps what the caller decides on: the kind and the SMTP codes.
TEST(Error, WrapKeepsKindAndCodes) {
  const Error cancelled(ErrorKind::kCancelled, "the mail connection was stopped");
  const Error wrapped = cancelled.Wrap("could not open INBOX: ").Wrap("watch: ");
  EXPECT_EQ(wrapped.text(), "watch: could not open INBOX: the mail connection was stopped");
  EXPECT_TRUE(wrapped.Is(ErrorKind::kCancelled));

  const Error refused("550 5.1.1 no such user", 550, "5.1.1");
  const Error sent = refused.Wrap("could not send: ");
  EXPECT_EQ(sent.smtp_code(), 550);
  EXPECT_EQ(sent.enhanced_code(), "5.1.1");
  EXPECT_TRUE(sent.Is(ErrorKind::kOther));

  // The words alone never make a kind.
  EXPECT_TRUE(Error("lookup x: no such host").Is(ErrorKind::kOther));
}

}  // namespace
}  // namespace corvane
