// The node as the agent hears it: an HTTP answerer on loopback, in this process, gives every
// request the agent makes the next answer of the input, so ProtectRaw publishes, encrypts and
// places its footer, and the check of the result and of a secure-reply notice look their
// records up, all on whatever the node says.
//
// Input: the answers, as node_answerer.h reads them.
//
// What must hold: nothing crashes; a message is protected only when the node said it kept its
// record; a message is never "verified" unless an answer gave the agent's own record back (the
// node cannot sign for the sender); a reply notice is never confirmed (no answer can carry a
// gateway's signature); a protected message still holds the text it was given. CORVANE_FUZZ_TRACE=1 prints each request and the answer it got.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "app/core/app.h"
#include "app/core/check_stores.h"
#include "app/core/identity_watch.h"
#include "base/log.h"
#include "app/core/familiar.h"
#include "app/core/vault.h"
#include "app/incoming/check.h"
#include "app/incoming/check_raw.h"
#include "app/incoming/secure_reply.h"
#include "app/outgoing/mime_rewrite.h"
#include "base/json.h"
#include "protect/secure_reply.h"
#include "support/temp_dir.h"
#include "node_answerer.h"

namespace {

using namespace corvane::app;

constexpr char kMessage[] =
    "From: Ann <ann@example.org>\r\n"
    "To: Bob <bob@example.org>\r\n"
    "Subject: Figures\r\n"
    "Message-ID: <f1@example.org>\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "\r\n"
    "The figures are attached.\r\n";
const std::vector<std::string> kRecipients = {"bob@example.org"};

using Answerer = corvane::fuzz::NodeAnswerer;

Answerer& SharedAnswerer() {
  static Answerer* a = new Answerer();
  return *a;
}

App& SharedApp() {
  static std::shared_ptr<App> a = [] {
    static const std::string kHome = corvane::test::MakeTempDir("corvane-fuzz");
    corvane::SetLogLevel(corvane::LogLevel::kWarning);  // no log line per request
    setenv("HOME", kHome.c_str(), 1);
    unsetenv("XDG_CONFIG_HOME");
    SetVaultKDFParamsForTest({1, 64, 4, 1000});
    SharedAnswerer().Load("");
    auto made = App::New(SharedAnswerer().base(), false);
    made->watch().StopMonitor();  // its look-ups of the own identity would take answers at random
    made->stores().SetFamiliar(std::make_shared<Familiar>());
    (void)made->Setup("", "fuzz passphrase", "ann@example.org", "");
    return made;
  }();
  return *a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  App& a = SharedApp();
  SharedAnswerer().Load(std::string_view(reinterpret_cast<const char*>(data), size));

  auto out = ProtectRaw(a, kMessage, kRecipients);
  if (out.ok()) {
    // Signed or sealed mail carries the record's identifier: only a record the node kept.
    if (!SharedAnswerer().AttestationKept()) __builtin_trap();
    if (out->mode != kModeEncrypted && out->message.find("The figures are attached.") ==
                                           std::string::npos)
      __builtin_trap();
    RawCheckInput in;
    in.raw = out->message;
    in.readers = {"bob@example.org"};  // read as its recipient
    const RawCheckResult whole = CheckRawMessage(a, in);
    if (corvane::protect::OutcomeName(whole.check.verdict.outcome).empty()) __builtin_trap();
    if (whole.check.verdict.outcome == corvane::protect::Outcome::kVerified &&
        !SharedAnswerer().Echoed())
      __builtin_trap();
    if (SharedAnswerer().Tracing()) {
      std::fprintf(stderr, "checked: %s\n",
                   std::string(corvane::protect::OutcomeName(whole.check.verdict.outcome)).c_str());
    }
  }

  // A reply notice: its record, the gateways, the message and its anchor all come from the
  // answers that are left.
  static const std::string kNotice =
      corvane::protect::ReplyMailBody("kelenc:v1:e30=", std::string(64, 'a'));
  CheckResult reply = Check(a, "secure@example.org", "Reply", kNotice, {}, {});
  if (reply.verdict.outcome == corvane::protect::Outcome::kSecureReply || !reply.decrypted.empty())
    __builtin_trap();
  return 0;
}
