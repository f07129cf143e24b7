// Reading of the Mozilla autoconfig document (config-v1.1.xml): only the display name, the first
// outgoing server and the first IMAP incoming server are taken.
#pragma once

#include <cstddef>
#include <string_view>

#include "app/discovery/mail_settings.h"
#include "base/error.h"

namespace corvane::app {

// Autoconfig documents are a few kilobytes; anything past this is not read.
inline constexpr size_t kMaxAutoconfigBytes = 256 * 1024;

// Builds settings with source "autoconfig" from a document fetched for `domain`. Fails with a
// reason when the text is not XML, is larger than kMaxAutoconfigBytes, or names no usable
// outgoing server.
Result<MailSettings> ParseAutoconfig(std::string_view xml, std::string_view domain);

}  // namespace corvane::app
