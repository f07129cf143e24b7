// Bytes as a hostile mail program may send them to the local IMAP server: the command assembler
// must keep to its limits however the bytes are split, and every command must read (tag, name,
// FETCH items and sections) or fail cleanly; what a FETCH names must answer from a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/imap_server.h"
#include "net/imap_server_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace corvane::net;
  if (size == 0) return 0;
  const size_t step = 1 + data[0] % 64;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  const IMAPCommandLimits limits{.max_text = 2048, .max_literals = 4096, .max_literal_count = 4};
  static const IMAPMessageView kMessage(IMAPCanonicalLineEnds(
      "From: a@example.test\nSubject: s\nContent-Type: multipart/mixed; boundary=b\n\n--b\n"
      "Content-Type: text/plain\n\nhello\n--b\nContent-Type: message/rfc822\n\nSubject: in\n\n"
      "inner\n--b--\n"));
  IMAPCommandAssembler a(limits);
  while (!in.empty()) {
    auto fed = a.Feed(in.substr(0, step));
    if (fed.used == 0 && fed.event == IMAPCommandAssembler::Event::kNone) __builtin_trap();
    if (a.Held() > limits.max_literals + limits.max_text) __builtin_trap();
    in.remove_prefix(fed.used);
    if (fed.event == IMAPCommandAssembler::Event::kFatal) return 0;
    if (fed.event != IMAPCommandAssembler::Event::kCommand) continue;
    IMAPRawCommand raw = a.Take();
    if (raw.literals.size() != raw.literal_at.size()) __builtin_trap();
    auto cmd = ParseIMAPCommand(raw.text);
    if (!cmd) continue;
    if (cmd->name != "FETCH") continue;
    auto fetch = ParseIMAPFetch(cmd->args);
    if (!fetch) continue;
    for (const auto& item : fetch->items) {
      (void)kMessage.Answer(item);
      (void)IMAPSetContains(fetch->set, 3, 10);
    }
  }
  return 0;
}
