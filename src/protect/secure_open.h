// Opening a secure message's content with its content key, or as its sender.
#pragma once

#include "base/bytes.h"
#include "base/error.h"
#include "protect/secure_message.h"

namespace corvane::protect {

Result<SecurePayload> OpenPayload(const SecureMessage& m, ByteView content_key);
Result<SecurePayload> OpenSecureAsSender(const SecureMessage& m, ByteView scalar, ByteView pub);

}  // namespace corvane::protect
