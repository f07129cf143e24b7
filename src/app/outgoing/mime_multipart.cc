/*
 * Cuts a multipart body into parts at its delimiter lines and undoes quoted-printable in a part's
 * content. The constructor builds the strings to search for, find() locates the next delimiter
 * line, and Next() moves pos_ from just after one delimiter to just after the following one,
 * handing out views that last only as long as the body. Once done_ is set, by the closing
 * delimiter or an error, later calls give nullopt, so an error shows up once.
 */
#include "app/outgoing/mime_multipart.h"

#include <algorithm>

#include "app/outgoing/mime_bytes.h"
#include "app/outgoing/transfer_encoding.h"
#include "base/text.h"

namespace corvane::app {

// needle_ is built from dash_, so dash_ must stay declared before it.
MultipartReader::MultipartReader(std::string_view body, std::string_view boundary)
    : body_(body), dash_("--" + std::string(boundary)), needle_("\n" + dash_) {
  // A boundary is one line of text; one that spans lines never delimits anything.
  if (boundary.empty() || boundary.find_first_of("\r\n") != std::string_view::npos) done_ = true;
}

std::optional<MultipartReader::Delimiter> MultipartReader::find(size_t from) const {
  // Is there a delimiter line starting at `start`?
  auto at = [&](size_t start) -> std::optional<Delimiter> {
    // Both callers have matched dash_ at `start`, so `t` is at most the body size, as compare()
    // requires.
    size_t t = start + dash_.size();
    if (body_.compare(t, 2, "--") == 0) {
      const size_t eol = body_.find('\n', t);
      return Delimiter{start, eol == std::string_view::npos ? body_.size() : eol + 1, true};
    }
    while (t < body_.size() && mime::IsWSP(body_[t])) ++t;  // transport padding
    if (t == body_.size()) return Delimiter{start, t, false};
    if (body_[t] == '\n') return Delimiter{start, t + 1, false};
    if (body_[t] == '\r' && (t + 1 == body_.size() || body_[t + 1] == '\n'))
      return Delimiter{start, std::min(t + 2, body_.size()), false};
    // For the boundary XYZ, a line `--XYZW` lands here and stays content.
    return std::nullopt;
  };
  if (from == 0 && body_.substr(0, dash_.size()) == dash_) {
    if (auto d = at(0)) return d;
  }
  // The needle holds its only line feed first, so candidates never overlap and the scan stays
  // linear however the body is built.
  size_t search = from == 0 ? 0 : from - 1;
  // Starting one byte back lets the line feed that ended the last delimiter open the needle, so
  // two delimiters in a row are both found.
  while (search < body_.size()) {
    const size_t hit = FindBytes(body_, needle_, search);
    if (hit == std::string_view::npos) return std::nullopt;
    const size_t start = hit + 1;
    if (auto d = at(start)) return d;
    search = start;
  }
  return std::nullopt;
}

Result<std::optional<MIMEPart>> MultipartReader::Next() {
  if (done_) return std::optional<MIMEPart>();
  if (!started_) {
    const auto first = find(0);
    if (!first) {
      done_ = true;
      return Error("multipart: no boundary line");
    }
    started_ = true;
    pos_ = first->after;
    if (first->close) {
      done_ = true;
      return std::optional<MIMEPart>();
    }
  }
  const auto next = find(pos_);
  if (!next) {
    done_ = true;
    return Error("multipart: a part does not end");
  }
  // The line break before a delimiter belongs to the delimiter.
  size_t end = next->start;
  // When the next delimiter follows at once, `end` equals pos_ and the part is empty; the checks
  // keep `end` from dropping below pos_.
  if (end > pos_ && body_[end - 1] == '\n') --end;
  if (end > pos_ && body_[end - 1] == '\r') --end;
  const std::string_view slice = body_.substr(pos_, end - pos_);
  auto block = ParseHeaderBlock(slice);
  if (!block) {
    done_ = true;
    return Error("multipart: malformed part header");
  }
  if (next->close) {
    done_ = true;
  } else {
    pos_ = next->after;
  }
  return std::optional<MIMEPart>(
      MIMEPart{std::move(block->first), slice.substr(block->second), next->start, slice});
}

Result<PartContent> ReadPartContent(const MIMEPart& part) {
  PartContent out;
  out.encoding = part.headers.Get("Content-Transfer-Encoding");
  if (mime::NameKey(out.encoding) == "quoted-printable") {
    if (!DecodeQuotedPrintableAsRead(part.raw, out.decoded))
      return Error("multipart: quoted-printable content does not decode");
    out.was_decoded = true;
    out.encoding.clear();
    return out;
  }
  out.raw = part.raw;
  return out;
}

}  // namespace corvane::app
