/*
 * Walks the MIME parts of a message in order and hands the leaves, the parts that are not
 * multiparts, to a visitor. WalkMIME reads the message's header and passes the body to
 * WalkMIMEBody, which starts a Walker; its container() calls itself for nested multiparts and
 * leaf() calls the visitor. Limits on bytes, depth and number of leaves bound the work, and a
 * problem is recorded in the WalkEnd while the leaves already visited stand. ListLeaves is a
 * visitor that keeps what it sees after the walk.
 */
#include "app/outgoing/mime_walk.h"

#include <optional>

#include "app/outgoing/mime_multipart.h"

namespace corvane::app {
namespace {

// State of one walk, shared by all levels of the recursion. It is initialised by position in
// WalkMIMEBody, so the order of the fields matters, and it holds references to the limits and the
// visitor, which must outlive it.
struct Walker {
  const WalkLimits& limits;
  const LeafVisitor& visit;
  WalkEnd end;
  size_t leaves = 0;
  bool stopped = false;
  std::vector<std::string> containers;

  void incomplete(std::string problem) {
    // The first problem is the one reported; later ones often follow from it, as when a cut body
    // lacks its closing delimiter.
    if (end.complete) end.problem = std::move(problem);
    end.complete = false;
  }

  // Visits one leaf; false when the walk is over.
  bool leaf(MIMELeaf& l) {
    // Counted before the visit: with a limit of 2 the third leaf ends the walk and is not handed
    // on.
    if (++leaves > limits.max_leaves) {
      incomplete("the message has more than " + std::to_string(limits.max_leaves) + " parts");
      stopped = true;
      return false;
    }
    // Points at the live list, which changes as the walk goes on; a visitor that keeps it must
    // copy it, as ListLeaves does.
    l.containers = &containers;
    const WalkStep step = visit(l);
    if (step == WalkStep::kStop) {
      end.complete = false;
      stopped = true;
      return false;
    }
    // Any step other than kNext and kStop gives false with `stopped` unset: the current container
    // ends, but the one around it goes on with its next part.
    return step == WalkStep::kNext;
  }

  // The parts of one multipart body (`level`: its depth, the top multipart being 0). `base` is
  // the offset of `body` in the message when `in_message`.
  void container(std::string_view body, size_t base, bool in_message, std::string_view boundary,
                 int level) {
    if (boundary.empty()) {
      incomplete("a multipart part has no boundary");
      return;
    }
    // With a max_depth of 1 the top multipart (level 0) is read and one inside it is not.
    // `stopped` stays unset, so the parts after the refused one are still visited.
    if (level >= limits.max_depth) {
      incomplete("the message nests its parts more than " + std::to_string(limits.max_depth) +
                 " deep");
      return;
    }
    MultipartReader reader(body, boundary);
    for (;;) {
      auto next = reader.Next();
      if (!next.ok()) {
        incomplete(next.error().text());
        return;
      }
      if (!next->has_value()) return;
      const MIMEPart& part = **next;
      std::optional<MediaType> mt;
      if (const std::string* ct = part.headers.Find("Content-Type")) mt = ParseMediaType(*ct);
      // Valid because `raw` is a view into `body`; a copy of the part would make this pointer
      // difference meaningless.
      const size_t raw_at = static_cast<size_t>(part.raw.data() - body.data());
      if (mt && mt->type.starts_with("multipart/")) {
        const auto content = ReadPartContent(part);
        if (!content.ok()) {
          incomplete(content.error().text());
          return;
        }
        // Offsets survive only while nothing was decoded: a nested body 40 bytes into one at
        // offset 100 gets the base 140. Decoded bytes exist in `content` alone, so the base
        // restarts at 0 and `in_message` stays false for all levels below. Views into them end
        // with this block.
        const bool same = !content->was_decoded;
        containers.push_back(mt->type);
        container(content->data(), same ? base + raw_at : 0, in_message && same,
                  mt->params.Get("boundary"), level + 1);
        containers.pop_back();
        if (stopped) return;
        continue;
      }
      MIMELeaf l;
      l.headers = &part.headers;
      // The part's header block runs from the start of its slice to its content.
      const size_t slice_at = static_cast<size_t>(part.slice.data() - body.data());
      l.header = part.slice.substr(0, part.slice.size() - part.raw.size());
      l.content = part.raw;
      l.in_message = in_message;
      l.header_begin = base + slice_at;
      l.begin = base + raw_at;
      l.end = l.begin + part.raw.size();
      l.after = base + part.delimiter;
      l.typed = mt.has_value();
      // MIME's default for a part without a usable Content-Type; `typed` keeps the difference
      // visible.
      l.type = mt ? mt->type : "text/plain";
      if (mt) l.params = mt->params;
      l.encoding = part.headers.Get("Content-Transfer-Encoding");
      if (const std::string* cd = part.headers.Find("Content-Disposition")) {
        if (auto d = ParseDisposition(*cd)) {
          l.disposition = std::move(d->disposition);
          l.disposition_params = std::move(d->params);
        }
      }
      // Parts start at 1, which leaves 0 for a body that is itself the leaf; WalkMIME tells the
      // two apart by this.
      l.depth = level + 1;
      if (!leaf(l)) return;
    }
  }
};

}  // namespace

WalkEnd WalkMIMEBody(std::string_view media_type, const HeaderParams& params, std::string_view body,
                     std::string_view transfer_encoding, size_t base, const WalkLimits& limits,
                     const LeafVisitor& visit) {
  Walker w{limits, visit, {}, 0, false, {}};
  // The limit applies to the body without the header. The problem is noted before the walk, so it
  // takes precedence over those the cut causes.
  if (body.size() > limits.max_bytes) {
    body = body.substr(0, limits.max_bytes);
    w.end.cut = true;
    w.incomplete("the message is longer than the " + std::to_string(limits.max_bytes) +
                 " bytes that are read");
  }
  if (media_type.starts_with("multipart/")) {
    w.containers.push_back(std::string(media_type));
    w.container(body, base, true, params.Get("boundary"), 0);
    return w.end;
  }
  // Any other body is one leaf: the body itself.
  static const HeaderMap kNoFields;
  // Static, because the leaf holds a pointer to its fields and the caller may have none to offer.
  MIMELeaf l;
  l.headers = &kNoFields;
  l.content = body;
  l.header_begin = base;
  l.begin = base;
  l.end = l.after = base + body.size();
  l.typed = !media_type.empty();
  l.type = l.typed ? std::string(media_type) : "text/plain";
  l.params = params;
  l.encoding = std::string(transfer_encoding);
  w.leaf(l);
  return w.end;
}

WalkEnd WalkMIME(std::string_view message, const WalkLimits& limits, const LeafVisitor& visit) {
  auto block = ParseHeaderBlock(message);
  // Without a header block that parses, the whole message is treated as one untyped body from
  // offset 0.
  if (!block) return WalkMIMEBody("", HeaderParams(), message, "", 0, limits, visit);
  const HeaderMap& headers = block->first;
  std::optional<MediaType> mt;
  if (const std::string* ct = headers.Find("Content-Type")) mt = ParseMediaType(*ct);
  const std::string_view header = message.substr(0, block->second);
  return WalkMIMEBody(mt ? std::string_view(mt->type) : std::string_view(),
                      mt ? mt->params : HeaderParams(), message.substr(block->second),
                      headers.Get("Content-Transfer-Encoding"), block->second, limits,
                      [&](const MIMELeaf& leaf) {
                        if (leaf.depth > 0) return visit(leaf);
                        // The body itself: its fields and header are the message's.
                        MIMELeaf top = leaf;
                        top.headers = &headers;
                        top.header = header;
                        top.header_begin = 0;
                        if (const std::string* cd = headers.Find("Content-Disposition")) {
                          if (auto d = ParseDisposition(*cd)) {
                            top.disposition = std::move(d->disposition);
                            top.disposition_params = std::move(d->params);
                          }
                        }
                        return visit(top);
                      });
}

std::string LeafFileName(const MIMELeaf& leaf) {
  // The disposition's filename wins; the older `name` parameter of Content-Type is used when that
  // is absent or empty.
  std::string name = leaf.disposition_params.Get("filename");
  if (name.empty()) name = leaf.params.Get("name");
  return name;
}

std::string_view LeafSpan::Content(std::string_view message) const {
  // The cast matters: substr on the std::string would make a temporary, and the returned view
  // would dangle. For spans in the message, the caller must pass the same bytes that were listed.
  if (!in_message) return std::string_view(copy).substr(begin, end - begin);
  return message.substr(begin, end - begin);
}

std::string_view LeafSpan::Header(std::string_view message) const {
  if (!in_message) return std::string_view(copy).substr(0, begin - header_begin);
  return message.substr(header_begin, begin - header_begin);
}

LeafList ListLeaves(std::string_view message, const WalkLimits& limits) {
  LeafList out;
  out.end = WalkMIME(message, limits, [&](const MIMELeaf& l) {
    LeafSpan s;
    s.header_begin = l.header_begin;
    s.begin = l.begin;
    s.end = l.end;
    s.type = l.type;
    s.encoding = l.encoding;
    s.disposition = l.disposition;
    s.filename = LeafFileName(l);
    s.charset = l.params.Get("charset");
    s.content_id = l.headers != nullptr ? l.headers->Get("Content-ID") : "";
    s.depth = l.depth;
    s.containers = *l.containers;
    s.in_message = l.in_message;
    if (!l.in_message) {
      // Offsets of a decoded container are its own: keep the bytes.
      s.copy = std::string(l.header) + std::string(l.content);
      s.header_begin = 0;
      s.begin = l.header.size();
      s.end = s.begin + l.content.size();
    }
    out.leaves.push_back(std::move(s));
    return WalkStep::kNext;
  });
  return out;
}

}  // namespace corvane::app
