#include "devnode/attestations.h"

#include "base/text.h"
#include "base/time.h"
#include "devnode/answers.h"
#include "protect/attestation.h"

namespace corvane::devnode {

std::string AnchorStoreKind(std::string_view anchored_kind) {
  return "anchor:" + std::string(anchored_kind);
}

Response Attestations::Attest(const json::value& body) {
  auto a = protect::Attestation::FromJSON(body);
  if (!a.ok()) return RefusedAnswer(a.error());
  if (auto st = a->Verify(hasher_); !st.ok()) return RefusedAnswer(st.error());
  if (faults_.Get().refuse_v3 && !a->recipients.empty()) {
    return ErrorResponse(400, "this node does not take attestations with recipient hashes");
  }
  const std::string id = ASCIILower(a->id);
  Status st = writes_.PutNew(id, ToJSON(body), NowUnixNano());
  if (!st.ok()) return StoreFailedAnswer(st.error());
  json::object o;
  o["ok"] = true;
  o["id"] = id;
  return JSONAnswer(o);
}

Response Attestations::Attestation(const Request& r) const {
  const std::string id = ASCIILower(TrimSpace(r.Query("id")));
  if (id.empty()) return ErrorResponse(400, "give the identifier as ?id=");
  auto text = store_.Get(kAttestationKind, id);
  if (!text.ok()) return StoreFailedAnswer(text.error());
  if (!*text) return NotFoundAnswer();
  json::object o;
  o["found"] = true;
  o["attestation"] = ParseStored(**text);
  auto anchor = store_.Get(AnchorStoreKind(kAttestationAnchorKind), id);
  if (anchor.ok() && *anchor) {
    o["anchor"] = ParseStored(**anchor);
    TamperVotes(o["anchor"], faults_.Get());
  }
  return JSONAnswer(o);
}

Response Attestations::Anchor(const Request& r) const {
  const std::string kind = r.Query("kind");
  const std::string id = ASCIILower(TrimSpace(r.Query("id")));
  if (kind.empty() || id.empty()) return ErrorResponse(400, "give ?kind= and ?id=");
  auto text = store_.Get(AnchorStoreKind(kind), id);
  if (!text.ok()) return StoreFailedAnswer(text.error());
  if (!*text) return NotFoundAnswer();
  json::object o;
  o["found"] = true;
  o["anchor"] = ParseStored(**text);
  return JSONAnswer(o);
}

}  // namespace corvane::devnode
