// Whole messages as a mail program or an IMAP server may hand them over: the readable text must
// always come back as UTF-8, and the split must keep to its body limit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "app/outgoing/mime_read.h"
#include "base/text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::app;
  const std::string_view message(reinterpret_cast<const char*>(data), size);
  const std::string text = ReadableText(message);
  if (!corvane::ValidUTF8(text)) __builtin_trap();

  // The part the walk found lies inside the message, and is what the reader read.
  const TextPart part = FindTextPart(message);
  if (part.text != text) __builtin_trap();
  if (part.found && part.in_message &&
      !(part.begin <= part.end && part.end <= part.after && part.after <= message.size()))
    __builtin_trap();
  if (part.found &&
      !corvane::ValidUTF8(DisplayText(part.encoding, part.charset, part.content(message))))
    __builtin_trap();

  const MessageParts parts = SplitMessage(message);
  if (parts.body.size() > kMaxBodyBytes && parts.body != message) __builtin_trap();

  // The body as a multipart of a fixed boundary, and the transfer decoders on the same bytes.
  if (!corvane::ValidUTF8(FirstTextPart(message, "b", 0))) __builtin_trap();
  (void)DecodeTransfer("base64", message);
  (void)DecodeTransfer("quoted-printable", message);
  return 0;
}
