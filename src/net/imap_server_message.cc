#include "net/imap_server_message.h"

#include <algorithm>

#include "base/ascii.h"

namespace corvane::net {
namespace {

constexpr int kMaxDepth = 20;

std::string LowerCopy(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerASCII(c);
  return out;
}
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}
std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

struct Field {
  std::string_view name;
  std::string_view raw;  // the whole field, its line breaks included
  std::string value;     // unfolded, trimmed
};

struct Param {
  std::string name, value;
};

// "type/subtype; a=b; c="d"" read loosely, as servers do.
struct ContentType {
  std::string type, subtype;
  std::vector<Param> params;
};

// Parameters after the first ';' of a structured field.
std::vector<Param> ParseParams(std::string_view s) {
  std::vector<Param> out;
  while (!s.empty()) {
    size_t semi = s.find(';');
    if (semi == std::string_view::npos) break;
    s.remove_prefix(semi + 1);
    s = Trim(s);
    size_t eq = s.find('=');
    if (eq == std::string_view::npos) break;
    Param p;
    p.name = LowerCopy(Trim(s.substr(0, eq)));
    s.remove_prefix(eq + 1);
    s = Trim(s);
    if (!s.empty() && s.front() == '"') {
      size_t i = 1;
      for (; i < s.size() && s[i] != '"'; ++i) {
        if (s[i] == '\\' && i + 1 < s.size()) ++i;
        p.value.push_back(s[i]);
      }
      s.remove_prefix(std::min(i + 1, s.size()));
    } else {
      size_t end = s.find(';');
      p.value = std::string(Trim(s.substr(0, end)));
      s.remove_prefix(end == std::string_view::npos ? s.size() : end);
    }
    if (!p.name.empty()) out.push_back(std::move(p));
  }
  return out;
}

std::optional<ContentType> ParseContentType(std::string_view v) {
  std::string_view head = Trim(v.substr(0, v.find(';')));
  size_t slash = head.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentType ct;
  ct.type = std::string(Trim(head.substr(0, slash)));
  ct.subtype = std::string(Trim(head.substr(slash + 1)));
  if (ct.type.empty() || ct.subtype.empty()) return std::nullopt;
  for (char c : ct.type + ct.subtype)
    if (c == ' ' || c == '\t' || c == '"') return std::nullopt;
  ct.params = ParseParams(v);
  return ct;
}

}  // namespace

struct IMAPMessageView::Entity {
  size_t begin = 0;       // the header block
  size_t body_begin = 0;  // after the empty line
  size_t end = 0;
  std::vector<Field> fields;
  ContentType type;
  bool is_message = false;  // the whole message, or one inside a message/rfc822 part
  std::vector<std::unique_ptr<Entity>> children;
  std::unique_ptr<Entity> embedded;  // message/rfc822
  size_t lines = 0;

  const Field* find(std::string_view name) const {
    for (const auto& f : fields)
      if (EqualFold(f.name, name)) return &f;
    return nullptr;
  }
  std::optional<std::string> get(std::string_view name) const {
    const Field* f = find(name);
    if (!f) return std::nullopt;
    return f->value;
  }
  bool multipart() const { return EqualFold(type.type, "multipart"); }
  bool rfc822() const {
    return EqualFold(type.type, "message") && EqualFold(type.subtype, "rfc822");
  }
};

namespace {

using Entity = IMAPMessageView::Entity;

// The header block of [begin, end): its fields and where the body starts.
void ReadHeader(std::string_view raw, Entity& e) {
  size_t pos = e.begin;
  e.body_begin = e.end;
  while (pos < e.end) {
    size_t nl = raw.find('\n', pos);
    size_t line_end = (nl == std::string_view::npos || nl >= e.end) ? e.end : nl + 1;
    std::string_view line = raw.substr(pos, line_end - pos);
    std::string_view bare = line;
    while (!bare.empty() && (bare.back() == '\n' || bare.back() == '\r')) bare.remove_suffix(1);
    if (bare.empty()) {
      e.body_begin = line_end;
      return;
    }
    if ((bare.front() == ' ' || bare.front() == '\t') && !e.fields.empty()) {
      Field& f = e.fields.back();
      f.raw = raw.substr(f.raw.data() - raw.data(), line_end - (f.raw.data() - raw.data()));
      f.value += " ";
      f.value += std::string(Trim(bare));
    } else {
      size_t colon = bare.find(':');
      Field f;
      f.raw = line;
      if (colon != std::string_view::npos) {
        f.name = Trim(bare.substr(0, colon));
        f.value = std::string(Trim(bare.substr(colon + 1)));
      }
      e.fields.push_back(std::move(f));
    }
    pos = line_end;
  }
}

void ParseEntity(std::string_view raw, Entity& e, bool digest_default, int depth);

// The parts of a multipart body between its delimiter lines; each part's content ends before the
// line break that precedes the next delimiter.
void SplitMultipart(std::string_view raw, Entity& e, int depth) {
  std::string boundary;
  for (const auto& p : e.type.params)
    if (p.name == "boundary") boundary = p.value;
  if (boundary.empty()) return;
  const std::string dash = "--" + boundary;
  const bool digest = EqualFold(e.type.subtype, "digest");
  size_t pos = e.body_begin;
  std::optional<size_t> part_start;
  while (pos < e.end) {
    size_t nl = raw.find('\n', pos);
    size_t line_end = (nl == std::string_view::npos || nl >= e.end) ? e.end : nl + 1;
    std::string_view line = raw.substr(pos, line_end - pos);
    if (line.size() >= dash.size() && line.compare(0, dash.size(), dash) == 0) {
      std::string_view after = line.substr(dash.size());
      const bool close = after.size() >= 2 && after[0] == '-' && after[1] == '-';
      if (close) after.remove_prefix(2);
      while (!after.empty() &&
             (after.front() == ' ' || after.front() == '\t' || after.front() == '\r' ||
              after.front() == '\n'))
        after.remove_prefix(1);
      if (after.empty()) {
        if (part_start) {
          size_t stop = pos;
          // The line break before the delimiter belongs to the delimiter.
          if (stop > *part_start && raw[stop - 1] == '\n') --stop;
          if (stop > *part_start && raw[stop - 1] == '\r') --stop;
          auto child = std::make_unique<Entity>();
          child->begin = *part_start;
          child->end = std::max(stop, *part_start);
          ParseEntity(raw, *child, digest, depth + 1);
          e.children.push_back(std::move(child));
        }
        if (close) return;
        part_start = line_end;
      }
    }
    pos = line_end;
  }
  if (part_start) {
    // The last part ran to the end without its closing delimiter.
    auto child = std::make_unique<Entity>();
    child->begin = *part_start;
    child->end = e.end;
    ParseEntity(raw, *child, digest, depth + 1);
    e.children.push_back(std::move(child));
  }
}

void ParseEntity(std::string_view raw, Entity& e, bool digest_default, int depth) {
  ReadHeader(raw, e);
  auto ct = e.get("Content-Type");
  std::optional<ContentType> parsed;
  if (ct) parsed = ParseContentType(*ct);
  if (parsed) {
    e.type = std::move(*parsed);
  } else if (digest_default) {
    e.type = ContentType{"message", "rfc822", {}};
  } else {
    e.type = ContentType{"text", "plain", {{"charset", "us-ascii"}}};
  }
  e.lines = static_cast<size_t>(
      std::count(raw.begin() + static_cast<long>(e.body_begin), raw.begin() + static_cast<long>(e.end), '\n'));
  if (depth >= kMaxDepth) return;
  if (e.multipart()) {
    SplitMultipart(raw, e, depth);
  } else if (e.rfc822()) {
    e.embedded = std::make_unique<Entity>();
    e.embedded->begin = e.body_begin;
    e.embedded->end = e.end;
    e.embedded->is_message = true;
    ParseEntity(raw, *e.embedded, false, depth + 1);
  }
}

bool NeedsLiteral(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u == '\r' || u == '\n' || u == 0 || u >= 0x80) return true;
  }
  return false;
}

std::string Literal(std::string_view s) {
  std::string out = "{" + std::to_string(s.size()) + "}\r\n";
  out.append(s);
  return out;
}

std::string ParamList(const std::vector<Param>& params) {
  if (params.empty()) return "NIL";
  std::string out = "(";
  for (size_t i = 0; i < params.size(); ++i) {
    if (i) out += " ";
    out += IMAPString(params[i].name) + " " + IMAPString(params[i].value);
  }
  return out + ")";
}

// Addresses of an address-list field, read loosely: "Name <box@host>", "box@host", groups.
std::string AddressList(const std::optional<std::string>& v) {
  if (!v || Trim(*v).empty()) return "NIL";
  std::vector<std::string> items;
  std::string_view s = *v;
  std::string cur;
  int angle = 0;
  bool quote = false;
  std::vector<std::string> pieces;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (quote) {
      if (c == '\\' && i + 1 < s.size()) {
        cur.push_back(c);
        c = s[++i];
      } else if (c == '"') {
        quote = false;
      }
      cur.push_back(c);
      continue;
    }
    if (c == '"') quote = true;
    if (c == '<') ++angle;
    if (c == '>' && angle > 0) --angle;
    if (c == ',' && angle == 0) {
      pieces.push_back(cur);
      cur.clear();
      continue;
    }
    cur.push_back(c);
  }
  pieces.push_back(cur);
  for (const auto& p : pieces) {
    std::string_view a = Trim(p);
    if (a.empty()) continue;
    std::string name, spec;
    size_t lt = a.rfind('<');
    if (lt != std::string_view::npos && a.find('>', lt) != std::string_view::npos) {
      std::string_view n = Trim(a.substr(0, lt));
      if (n.size() >= 2 && n.front() == '"' && n.back() == '"') {
        for (size_t i = 1; i + 1 < n.size(); ++i) {
          if (n[i] == '\\' && i + 2 < n.size()) ++i;
          name.push_back(n[i]);
        }
      } else {
        name = std::string(n);
      }
      spec = std::string(a.substr(lt + 1, a.find('>', lt) - lt - 1));
    } else {
      spec = std::string(a);
    }
    size_t at = spec.rfind('@');
    std::string box = at == std::string::npos ? spec : spec.substr(0, at);
    std::optional<std::string> host;
    if (at != std::string::npos) host = spec.substr(at + 1);
    items.push_back("(" + (name.empty() ? std::string("NIL") : IMAPString(name)) + " NIL " +
                    IMAPString(box) + " " + IMAPNString(host) + ")");
  }
  if (items.empty()) return "NIL";
  std::string out = "(";
  for (const auto& i : items) out += i;
  return out + ")";
}

std::string Envelope(const Entity& e) {
  auto from = e.get("From");
  auto sender = e.get("Sender");
  auto reply = e.get("Reply-To");
  if (!sender || Trim(*sender).empty()) sender = from;
  if (!reply || Trim(*reply).empty()) reply = from;
  return "(" + IMAPNString(e.get("Date")) + " " + IMAPNString(e.get("Subject")) + " " +
         AddressList(from) + " " + AddressList(sender) + " " + AddressList(reply) + " " +
         AddressList(e.get("To")) + " " + AddressList(e.get("Cc")) + " " +
         AddressList(e.get("Bcc")) + " " + IMAPNString(e.get("In-Reply-To")) + " " +
         IMAPNString(e.get("Message-ID")) + ")";
}

std::string Disposition(const Entity& e) {
  auto d = e.get("Content-Disposition");
  if (!d) return "NIL";
  std::string_view head = Trim(std::string_view(*d).substr(0, d->find(';')));
  if (head.empty()) return "NIL";
  return "(" + IMAPString(head) + " " + ParamList(ParseParams(*d)) + ")";
}

std::string Language(const Entity& e) {
  auto l = e.get("Content-Language");
  if (!l) return "NIL";
  std::vector<std::string> langs;
  std::string_view s = *l;
  while (!s.empty()) {
    size_t comma = s.find(',');
    std::string_view one = Trim(s.substr(0, comma));
    if (!one.empty()) langs.emplace_back(one);
    s.remove_prefix(comma == std::string_view::npos ? s.size() : comma + 1);
  }
  if (langs.empty()) return "NIL";
  if (langs.size() == 1) return IMAPString(langs[0]);
  std::string out = "(";
  for (size_t i = 0; i < langs.size(); ++i) out += (i ? " " : "") + IMAPString(langs[i]);
  return out + ")";
}

std::string BodyStructureOf(const Entity& e, bool ext) {
  if (e.multipart() && !e.children.empty()) {
    std::string out = "(";
    for (const auto& c : e.children) out += BodyStructureOf(*c, ext);
    out += " " + IMAPString(e.type.subtype);
    if (ext) {
      out += " " + ParamList(e.type.params) + " " + Disposition(e) + " " + Language(e) + " " +
             IMAPNString(e.get("Content-Location"));
    }
    return out + ")";
  }
  std::string out = "(" + IMAPString(e.type.type) + " " + IMAPString(e.type.subtype) + " " +
                    ParamList(e.type.params) + " " + IMAPNString(e.get("Content-ID")) + " " +
                    IMAPNString(e.get("Content-Description")) + " ";
  auto cte = e.get("Content-Transfer-Encoding");
  out += cte && !Trim(*cte).empty() ? IMAPString(*cte) : std::string("\"7bit\"");
  out += " " + std::to_string(e.end - e.body_begin);
  if (EqualFold(e.type.type, "text")) {
    out += " " + std::to_string(e.lines);
  } else if (e.rfc822() && e.embedded) {
    out += " " + Envelope(*e.embedded) + " " + BodyStructureOf(*e.embedded, ext) + " " +
           std::to_string(e.lines);
  }
  if (ext) {
    out += " " + IMAPNString(e.get("Content-MD5")) + " " + Disposition(e) + " " + Language(e) +
           " " + IMAPNString(e.get("Content-Location"));
  }
  return out + ")";
}

}  // namespace

std::string IMAPCanonicalLineEnds(std::string_view in) {
  std::string out;
  out.reserve(in.size() + in.size() / 32 + 2);
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '\n' && (i == 0 || in[i - 1] != '\r')) out.push_back('\r');
    out.push_back(in[i]);
  }
  return out;
}

std::string IMAPString(std::string_view s) {
  if (NeedsLiteral(s)) return Literal(s);
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

std::string IMAPNString(const std::optional<std::string>& s) {
  return s ? IMAPString(*s) : std::string("NIL");
}

IMAPMessageView::IMAPMessageView(std::string raw) : raw_(std::move(raw)) {
  root_ = std::make_unique<Entity>();
  root_->begin = 0;
  root_->end = raw_.size();
  root_->is_message = true;
  ParseEntity(raw_, *root_, false, 0);
}
IMAPMessageView::~IMAPMessageView() = default;
IMAPMessageView::IMAPMessageView(IMAPMessageView&&) noexcept = default;
IMAPMessageView& IMAPMessageView::operator=(IMAPMessageView&&) noexcept = default;

std::string IMAPMessageView::Structure(bool extensible) const {
  return BodyStructureOf(*root_, extensible);
}

std::string IMAPMessageView::Section(const IMAPSection& s) const {
  std::string_view raw = raw_;
  const Entity* e = root_.get();
  bool in_body = false;  // "1" of a message that is not multipart was taken: no deeper parts
  for (uint32_t k : s.part) {
    if (in_body) return {};
    if (e->multipart() && !e->children.empty()) {
      if (k > e->children.size()) return {};
      e = e->children[k - 1].get();
    } else if (e->rfc822() && e->embedded && e != root_.get()) {
      const Entity* inner = e->embedded.get();
      if (inner->multipart() && !inner->children.empty()) {
        if (k > inner->children.size()) return {};
        e = inner->children[k - 1].get();
      } else if (k == 1) {
        e = inner;
        in_body = true;
      } else {
        return {};
      }
    } else if (k == 1) {
      // A part that is not multipart is its own part 1 (a message's body is its part 1).
      in_body = true;
    } else {
      return {};
    }
  }
  auto span = [&](size_t a, size_t b) { return std::string(raw.substr(a, b - a)); };
  if (s.spec.empty()) {
    if (s.part.empty()) return raw_;
    return span(e->body_begin, e->end);
  }
  if (s.spec == "MIME") return span(e->begin, e->body_begin);
  // HEADER, TEXT and the field lists are of a message: the whole one, or a message/rfc822 part's.
  const Entity* m = s.part.empty() ? root_.get() : (e->rfc822() && e->embedded ? e->embedded.get() : nullptr);
  if (!m) return {};
  if (s.spec == "HEADER") return span(m->begin, m->body_begin);
  if (s.spec == "TEXT") return span(m->body_begin, m->end);
  const bool negate = s.spec == "HEADER.FIELDS.NOT";
  std::string out;
  for (const auto& f : m->fields) {
    bool listed = false;
    for (const auto& want : s.fields)
      if (EqualFold(f.name, want)) listed = true;
    if (listed != negate && !f.name.empty()) out.append(f.raw);
  }
  out += "\r\n";
  return out;
}

std::optional<std::string> IMAPMessageView::Answer(const IMAPFetchItem& item) const {
  const std::string& n = item.name;
  if (n == "RFC822.SIZE") return "RFC822.SIZE " + std::to_string(raw_.size());
  if (n == "BODYSTRUCTURE") return "BODYSTRUCTURE " + Structure(true);
  if (n == "BODY" && !item.has_section) return "BODY " + Structure(false);
  if (n == "RFC822") return "RFC822 " + Literal(raw_);
  if (n == "RFC822.HEADER")
    return "RFC822.HEADER " + Literal(Section(IMAPSection{{}, "HEADER", {}}));
  if (n == "RFC822.TEXT") return "RFC822.TEXT " + Literal(Section(IMAPSection{{}, "TEXT", {}}));
  if ((n == "BODY" || n == "BODY.PEEK") && item.has_section) {
    std::string bytes = Section(item.section);
    std::string name = "BODY[" + item.section_text + "]";
    if (item.origin) {
      name += "<" + std::to_string(*item.origin) + ">";
      if (*item.origin >= bytes.size()) {
        bytes.clear();
      } else {
        bytes = bytes.substr(*item.origin, item.count ? *item.count : std::string::npos);
      }
    }
    return name + " " + Literal(bytes);
  }
  return std::nullopt;
}

}  // namespace corvane::net
