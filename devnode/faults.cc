/*
 * Keeps a set of misbehaviour switches that HTTP requests read and change, and acts on some of
 * them. Inject decides, before a request is really answered, whether to delay or replace its
 * answer; TamperVotes spoils the votes of an anchor, working from the copy of the switches it is
 * handed. The switches for refuse_v3 and the gateways are only stored and reported here.
 */
#include "devnode/faults.h"

#include "anchor/verify.h"
#include "base/encoding.h"
#include "base/mutex.h"
#include "crypto/crypto.h"
#include "devnode/answers.h"
#include "devnode/dev_keys.h"
#include "types/ids.h"

namespace corvane::devnode {

json::value Faults::ToJSON() const {
  json::object o;
  o["busy"] = busy;
  o["busy_path"] = busy_path;
  o["html_errors"] = html_errors;
  o["refuse_v3"] = refuse_v3;
  o["delay_ms"] = delay_ms;
  o["drop_gateways"] = drop_gateways;
  o["bad_gateways"] = bad_gateways;
  o["forged_votes"] = forged_votes;
  o["few_votes"] = few_votes;
  return o;
}

void TamperVotes(json::value& anchor, const Faults& f) {
  if (!f.forged_votes && !f.few_votes) return;
  json::value* e = anchor.is_object() ? anchor.as_object().if_contains("anchor") : nullptr;
  json::object* epoch = e != nullptr ? e->if_object() : nullptr;
  if (epoch == nullptr || !epoch->contains("commit") || !epoch->at("commit").is_array()) return;
  json::array& votes = epoch->at("commit").as_array();
  // The cut comes before the forging, so both switches together leave two forged votes. Four votes
  // become two; two or fewer stay as they are.
  if (f.few_votes && votes.size() > 2) votes.resize(2);
  if (!f.forged_votes) return;
  const json::value* master = epoch->if_contains("master_hash");
  if (master == nullptr || !master->is_object()) return;
  auto hash = types::DataHashFromHex(MemberText(master->as_object(), "hash"));
  const json::value* height = master->as_object().if_contains("height");
  boost::system::error_code ec;
  const uint64_t h = height != nullptr ? height->to_number<uint64_t>(ec) : 0;
  if (!hash.ok() || height == nullptr || ec) return;
  const Bytes message = anchor::CommitMessage(h, *hash);
  for (json::value& vote : votes) {
    // A new key for each vote gives each its own validator id, derived as KeyID does it. The
    // signature is genuine for this height and hash, so the vote fails only because its key is no
    // validator's.
    const crypto::Ed25519Key forger = ThrowAwayKey();
    const auto digest = crypto::SHA512(forger.Public());
    vote = json::object{{"validator", HexEncode(ByteView(digest.data(), 32))},
                        {"pubkey", HexEncode(forger.Public())},
                        {"signature", HexEncode(forger.Sign(message))}};
  }
}

Faults FaultSwitches::Get() const {
  MutexLock lock(mu_);
  return faults_;
}

// A POST edits a copy that replaces the switches only once every value has parsed, so a refused
// body changes nothing. Switches it does not name keep their values.
Response FaultSwitches::Handle(const Request& r) {
  if (r.method == "POST") {
    auto body = ParseJSON(r.body);
    if (!body.ok() || !body->is_object()) return ErrorResponse(400, "send a JSON object");
    const json::object& o = body->as_object();
    Faults f = Get();
    auto flag = [&](const char* key, bool& into) -> Status {
      if (!FindFold(o, key)) return Ok();
      auto v = GetBool(o, key, true);
      if (!v.ok()) return v.error();
      into = *v;
      return Ok();
    };
    auto number = [&](const char* key, int& into) -> Status {
      if (!FindFold(o, key)) return Ok();
      auto v = GetInt(o, key, true);
      if (!v.ok()) return v.error();
      // Checked before the narrowing to int. The bound serves counts and delay_ms alike; as a
      // delay it is ten minutes.
      if (*v < 0 || *v > 600000) return Error(std::string(key) + " is out of range");
      into = static_cast<int>(*v);
      return Ok();
    };
    bool reset = false;
    for (const Status& s : {flag("reset", reset)}) {
      if (!s.ok()) return ErrorResponse(400, s.error().text());
    }
    // Reset goes first, so {"reset": true, "busy": 3} leaves busy at 3 and the rest at their
    // defaults.
    if (reset) f = Faults{};
    for (const Status& s :
         {number("busy", f.busy), number("html_errors", f.html_errors),
          number("delay_ms", f.delay_ms), flag("refuse_v3", f.refuse_v3),
          flag("drop_gateways", f.drop_gateways), flag("bad_gateways", f.bad_gateways),
          flag("forged_votes", f.forged_votes), flag("few_votes", f.few_votes)}) {
      if (!s.ok()) return ErrorResponse(400, s.error().text());
    }
    if (FindFold(o, "busy_path")) f.busy_path = MemberText(o, "busy_path");
    MutexLock lock(mu_);
    faults_ = f;
  }
  return JSONAnswer(Get().ToJSON());
}

// Tests and counts down under one lock, so two requests cannot both take the last count. The 502
// goes first, whatever the method: with html_errors and busy both 1, a first POST gets 502, a
// matching second 503 and a third the real answer.
FaultSwitches::Injected FaultSwitches::Inject(const Request& r) {
  Injected out;
  MutexLock lock(mu_);
  out.delay = std::chrono::milliseconds(faults_.delay_ms);
  if (faults_.html_errors > 0) {
    --faults_.html_errors;
    Response html;
    html.status = 502;
    html.content_type = "text/html";
    html.body =
        "<html><head><title>502 Bad Gateway</title></head><body><h1>Bad Gateway</h1>"
        "</body></html>\n";
    out.answer = std::move(html);
  } else if (faults_.busy > 0 && r.method == "POST" &&
             (faults_.busy_path.empty() || faults_.busy_path == r.path)) {
    --faults_.busy;
    out.answer = ErrorResponse(503, "the network is busy");
  }
  if (out.answer) out.answer->delay = out.delay;
  return out;
}

}  // namespace corvane::devnode
