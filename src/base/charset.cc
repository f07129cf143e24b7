#include "base/charset.h"

#include <unicode/ucnv.h>
#include <unicode/ustring.h>

#include <memory>

#include "base/text.h"

namespace corvane {

std::optional<std::string> CharsetToUTF8(std::string_view label, std::string_view data) {
  std::string name = ToLowerSimple(TrimSpace(label));
  if (name.empty() || name.size() > 64 || name.find('\0') != std::string::npos)
    return std::nullopt;
  // Mail labelled GB2312 is mostly written by GBK programs; GB18030 reads both.
  if (name == "gb2312" || name == "gbk" || name == "x-gbk" || name == "cp936") name = "gb18030";
  UErrorCode err = U_ZERO_ERROR;
  UConverter* cnv = ucnv_open(name.c_str(), &err);
  if (U_FAILURE(err) || cnv == nullptr) return std::nullopt;
  const std::unique_ptr<UConverter, decltype(&ucnv_close)> owner(cnv, &ucnv_close);
  ucnv_setToUCallBack(cnv, UCNV_TO_U_CALLBACK_SUBSTITUTE, nullptr, nullptr, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  std::u16string wide;
  wide.resize(data.size() + 16);
  const char* src = data.data();
  const char* const src_end = src + data.size();
  UChar* dst = wide.data();
  for (;;) {
    err = U_ZERO_ERROR;
    ucnv_toUnicode(cnv, &dst, wide.data() + wide.size(), &src, src_end, nullptr, true, &err);
    if (err != U_BUFFER_OVERFLOW_ERROR) break;
    const size_t used = static_cast<size_t>(dst - wide.data());
    wide.resize(wide.size() * 2);
    dst = wide.data() + used;
  }
  if (U_FAILURE(err)) return std::nullopt;
  wide.resize(static_cast<size_t>(dst - wide.data()));
  std::string out;
  out.resize(wide.size() * 3);
  int32_t len = 0;
  err = U_ZERO_ERROR;
  u_strToUTF8WithSub(out.data(), static_cast<int32_t>(out.size()), &len, wide.data(),
                     static_cast<int32_t>(wide.size()), 0xFFFD, nullptr, &err);
  if (U_FAILURE(err)) return std::nullopt;
  out.resize(static_cast<size_t>(len));
  return out;
}

}  // namespace corvane
