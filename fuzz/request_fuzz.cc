// The local API's request decoder: any body bytes give a decoded object or an error value.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/server/call.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string body(reinterpret_cast<const char*>(data), size);
  corvane::app::Call call("POST", "/api/x", {}, [&](size_t limit) {
    corvane::app::Call::Body b;
    b.bytes = body.substr(0, limit);
    b.complete = body.size() <= limit;
    return corvane::Result<corvane::app::Call::Body>(b);
  });
  auto obj = call.Decode();
  if (obj) {
    for (const char* key : {"passphrase", "email", "code", "enable"}) {
      (void)corvane::GetString(*obj, key, true);
      (void)corvane::GetBool(*obj, key, true);
    }
    (void)corvane::ToJSONIndented(*obj);
  }
  return 0;
}
