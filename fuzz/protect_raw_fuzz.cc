// Outgoing messages as a mail program may submit them, through the rewriting steps of the
// protect pipeline: header block, Content-Type rewrite, sealable text, footer placement and the
// listed recipients; then ProtectRaw itself with an identity but no reachable node, which must
// answer an error value, never crash. The same bytes as a received text go through Check, whose
// armoured-block and footer readers and key trials must give a verdict whatever they hold.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/incoming/check_raw.h"
#include "app/outgoing/mime_read.h"
#include "app/outgoing/mime_rewrite.h"
#include "app/outgoing/parts_manifest.h"
#include "crypto/crypto.h"
#include "protect/attestation.h"
#include "support/ports.h"
#include "support/temp_dir.h"

namespace {

using namespace corvane::app;

const std::vector<std::string> kRecipients = {"bob@example.org", "Carol <Carol@Example.org>"};
const std::string kID(64, 'e');

App& OfflineApp() {
  static std::shared_ptr<App> app = [] {
    static const std::string kHome = corvane::test::MakeTempDir("corvane-fuzz");
    setenv("HOME", kHome.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    SetVaultKDFParamsForTest({1, 64, 4, 1000});
    // Held for the whole run: every connection to the node is refused.
    static corvane::test::ClosedPort nobody;
    auto a = App::New(nobody.http(), false);
    a->stores().SetFamiliar(std::make_shared<Familiar>());
    (void)a->Setup("", "fuzz passphrase", "ann@example.org", "");
    return a;
  }();
  return *app;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view message(reinterpret_cast<const char*>(data), size);

  const ptrdiff_t b = HeaderLength(message);
  if (b > static_cast<ptrdiff_t>(size)) __builtin_trap();
  if (b > 0) {
    const std::string_view header = message.substr(0, static_cast<size_t>(b));
    const std::string_view body = message.substr(static_cast<size_t>(b));
    // Whatever the header held, the rewritten one names the new type.
    const std::string rewritten = RewriteContentType(header, "text/plain; charset=utf-8");
    if (MediatypeOf(rewritten, "none") != "text/plain") __builtin_trap();

    MediaType mt;
    if (auto parsed = ParseHeaderBlock(message)) {
      if (const std::string* ct = parsed->first.Find("Content-Type")) {
        if (auto m = ParseMediaType(*ct)) mt = std::move(*m);
      }
      (void)ListedRecipients(parsed->first, kRecipients);
    }
    (void)SealableText(mt.type, mt.params, body, "quoted-printable");
    // Base64 text takes the footer inside its encoding; the reader's view is checked below.
    (void)AppendFooterToText(mt.type, mt.params, body, kID);
  }

  // Where the footer can be placed, the recipient's reader finds it, and the text it signs is
  // the text it had.
  if (auto parsed = ParseHeaderBlock(message); parsed && HeaderLength(message) > 0) {
    const std::string_view header = message.substr(0, parsed->second);
    const std::string_view body = message.substr(parsed->second);
    MediaType mt;
    bool typed = false;
    if (const std::string* ct = parsed->first.Find("Content-Type")) {
      if (auto m = ParseMediaType(*ct)) {
        mt = std::move(*m);
        typed = true;
      }
    }
    const std::string before = ReadableText(message);
    if (!before.empty()) {
      auto footed = AppendFooterToText(typed ? mt.type : "", mt.params, body, kID,
                                       parsed->first.Get("Content-Transfer-Encoding"));
      if (footed.ok()) {
        const std::string after = ReadableText(std::string(header) + *footed);
        if (after.find(kID) == std::string::npos) __builtin_trap();
        corvane::crypto::SHA512Hasher h;
        if (corvane::protect::HashBody(h, after) != corvane::protect::HashBody(h, before))
          __builtin_trap();
      }
    }
  }

  auto out = ProtectRaw(OfflineApp(), message, kRecipients);
  if (out.ok()) __builtin_trap();  // nothing can be published without a node

  CheckResult checked =
      Check(OfflineApp(), "bob@example.org", "subject", message, {"example.com"}, {});
  if (corvane::protect::OutcomeName(checked.verdict.outcome).empty()) __builtin_trap();

  // Every leaf lies inside the message, and the parts manifest of them reads back as written.
  const LeafList leaves = ListLeaves(message, WholeMessageLimits());
  std::vector<PartEntry> entries;
  for (const LeafSpan& l : leaves.leaves) {
    if (l.in_message && (l.header_begin > l.begin || l.begin > l.end || l.end > size))
      __builtin_trap();
    entries.push_back(EntryOf(l, message));
  }
  if (!entries.empty()) {
    auto back = ParseManifest("text\n\n" + RenderManifest(entries, "\r\n"));
    if (!back || back->size() != entries.size()) __builtin_trap();
    for (size_t i = 0; i < entries.size(); ++i)
      if ((*back)[i].Line() != entries[i].Line()) __builtin_trap();
  }
  // The whole message as received: a verdict, files under safe names, and no part called
  // covered (nothing is signed without a node).
  RawCheckInput in;
  in.raw = message;
  const RawCheckResult whole = CheckRawMessage(OfflineApp(), in);
  if (corvane::protect::OutcomeName(whole.check.verdict.outcome).empty()) __builtin_trap();
  if (whole.check.verdict.outcome == corvane::protect::Outcome::kVerified) __builtin_trap();
  for (const auto& f : whole.files)
    if (f.name.empty() || f.name.find('/') != std::string::npos ||
        f.name.find('\\') != std::string::npos || f.name.front() == '.')
      __builtin_trap();
  return 0;
}
