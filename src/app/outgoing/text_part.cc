#include "app/outgoing/text_part.h"

#include <optional>

#include "app/outgoing/charset.h"
#include "app/outgoing/mime_bytes.h"
#include "app/outgoing/mime_walk.h"
#include "app/outgoing/transfer_encoding.h"

namespace corvane::app {

namespace {

struct SplitView {
  HeaderMap headers;
  std::string_view body;
};

SplitView SplitHeaderAndBody(std::string_view message) {
  auto block = ParseHeaderBlock(message);
  if (!block) return {HeaderMap(), message};
  std::string_view body = message.substr(block->second);
  if (body.size() > kMaxBodyBytes) body = body.substr(0, kMaxBodyBytes);
  return {std::move(block->first), body};
}

// The text of a part of a multipart as the reader takes it (quoted-printable undone by the part
// reader first).
std::string PartText(std::string_view encoding, std::string_view charset, std::string_view data) {
  if (mime::NameKey(encoding) == "quoted-printable") {
    std::string decoded;
    if (!DecodeQuotedPrintableAsRead(data, decoded)) return "";
    return DecodeCharset(charset, decoded);
  }
  return DecodePart(encoding, charset, data);
}

// The first plain-text part, depth first, taken from the one walk of the leaves. A part of the
// first container searched is taken even when its text is empty; one of a nested container only
// with some text, else the rest of that container is passed over.
TextPart TextPartOfBody(std::string_view media_type, bool typed, const HeaderParams& params,
                        std::string_view body, size_t base, std::string_view encoding,
                        bool in_place = false) {
  TextPart out;
  WalkLimits limits;
  limits.max_bytes = kMaxBodyBytes;
  limits.max_depth = kMaxMultipartDepth;
  limits.max_leaves = static_cast<size_t>(-1);  // the search ends at the first text
  const WalkEnd end =
      WalkMIMEBody(typed ? media_type : std::string_view(), params, body, encoding, base, limits,
                   [&](const MIMELeaf& leaf) {
                     if (leaf.depth == 0) {
                       // A single body: plain text, or no type at all.
                       if (leaf.typed && leaf.type != "text/plain") return WalkStep::kStop;
                       out.found = true;
                       out.begin = leaf.begin;
                       out.end = out.after = leaf.end;
                       out.encoding = std::string(encoding);
                       out.charset = leaf.typed ? params.Get("charset") : "";
                       if (in_place && leaf.in_message &&
                           DecodesAsIs(encoding, out.charset, leaf.content))
                         out.text_in_place = true;
                       else
                         out.text = DecodePart(encoding, out.charset, leaf.content);
                       return WalkStep::kStop;
                     }
                     if (leaf.type != "text/plain" || leaf.disposition == "attachment")
                       return WalkStep::kNext;
                     TextPart found;
                     found.found = true;
                     found.top = false;
                     found.in_message = leaf.in_message;
                     found.begin = leaf.begin;
                     found.end = leaf.end;
                     found.after = leaf.after;
                     found.encoding = leaf.encoding;
                     found.charset = leaf.typed ? leaf.params.Get("charset") : "";
                     found.containers = *leaf.containers;
                     if (!leaf.in_message) found.copy = std::string(leaf.content);
                     found.text = PartText(found.encoding, found.charset, leaf.content);
                     if (leaf.depth > 1 && found.text.empty()) return WalkStep::kLeaveContainer;
                     out = std::move(found);
                     return WalkStep::kStop;
                   });
  out.cut = end.cut;
  return out;
}

}  // namespace

TextPart FindTextPart(std::string_view message, bool in_place) {
  auto block = ParseHeaderBlock(message);
  if (!block) return TextPartOfBody("", false, HeaderParams(), message, 0, "", in_place);
  const HeaderMap& headers = block->first;
  std::optional<MediaType> mt;
  if (const std::string* ct = headers.Find("Content-Type")) mt = ParseMediaType(*ct);
  return TextPartOfBody(mt ? std::string_view(mt->type) : std::string_view(), mt.has_value(),
                        mt ? mt->params : HeaderParams(), message.substr(block->second),
                        block->second, headers.Get("Content-Transfer-Encoding"), in_place);
}

TextPart FindTextPartInBody(std::string_view media_type, const HeaderParams& params,
                            std::string_view body, std::string_view transfer_encoding) {
  return TextPartOfBody(media_type, !media_type.empty(), params, body, 0, transfer_encoding);
}

std::string ReadableText(std::string_view message) { return FindTextPart(message).text; }

std::string TextOfContent(const TextPart& part, std::string_view content) {
  if (!part.found) return "";
  return part.top ? DecodePart(part.encoding, part.charset, content)
                  : PartText(part.encoding, part.charset, content);
}

MessageParts SplitMessage(std::string_view message) {
  SplitView split = SplitHeaderAndBody(message);
  return {std::move(split.headers), std::string(split.body)};
}

std::string FirstTextPart(std::string_view body, std::string_view boundary, int depth) {
  if (depth >= kMaxMultipartDepth) return "";
  HeaderParams params;
  params.Add("boundary", std::string(boundary));
  // The walk counts levels from the container it starts in.
  WalkLimits limits;
  limits.max_bytes = body.size();
  limits.max_depth = kMaxMultipartDepth - depth;
  limits.max_leaves = static_cast<size_t>(-1);
  std::string text;
  WalkMIMEBody("multipart/mixed", params, body, "", 0, limits, [&](const MIMELeaf& leaf) {
    if (leaf.type != "text/plain" || leaf.disposition == "attachment") return WalkStep::kNext;
    std::string t =
        PartText(leaf.encoding, leaf.typed ? leaf.params.Get("charset") : "", leaf.content);
    if (leaf.depth > 1 && t.empty()) return WalkStep::kLeaveContainer;
    text = std::move(t);
    return WalkStep::kStop;
  });
  return text;
}

std::string DisplayTextOf(TextPart&& part, std::string_view source) {
  const std::string_view content = part.content(source);
  const std::string enc = mime::NameKey(part.encoding);
  // Neither reading undoes an encoding here, and both keep valid UTF-8 as it is; the part's text
  // is shorter than its content only when that was not valid UTF-8.
  if (enc != "base64" && enc != "quoted-printable" && IsUTF8Charset(part.charset) &&
      part.text.size() == content.size())
    return std::move(part.text);
  return DisplayText(part.encoding, part.charset, content);
}

}  // namespace corvane::app
