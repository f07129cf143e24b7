/*
 * Splits header blocks into fields and reads the structured values in them. Finding fields and the
 * end of the block is done by hand on the bytes; media types, dispositions and address lists go
 * through GMime, reached by the function table that GMime() loads at first use. The value parsers
 * share one pattern: refuse a NUL, parse with fresh options, copy the strings out into the
 * document's own types, and let the owning pointers free GMime's objects on return.
 */
#include "app/outgoing/mime_header.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "app/outgoing/mime_bytes.h"
#include "base/text.h"

namespace corvane::app {
namespace {

// Collects what GMime's value parsers complain about, per call.
struct Complaints {
  bool invalid_content_type = false;
};

// `data` is the Complaints given to ParserOptions. Other warnings are ignored, so a merely untidy
// value is not refused for them.
void OnWarning(gint64, GMimeParserWarning code, const gchar*, gpointer data) {
  if (code == GMIME_WARN_INVALID_CONTENT_TYPE)
    static_cast<Complaints*>(data)->invalid_content_type = true;
}

// The options keep a bare pointer to `sink`, so it must outlive them; callers declare it first.
ParserOptionsPtr ParserOptions(Complaints* sink) {
  const GMimeAPI& m = GMime();
  ParserOptionsPtr o(m.g_mime_parser_options_new());
  m.g_mime_parser_options_set_warning_callback(o.get(), OnWarning, sink);
  return o;
}

// Parameters keep their order and duplicates, and HeaderParams::Get returns the first match. A
// parameter without a name is skipped, one without a value becomes empty.
HeaderParams ParamsOf(GMimeParamList* list) {
  const GMimeAPI& m = GMime();
  HeaderParams out;
  if (list == nullptr) return out;
  const int n = m.g_mime_param_list_length(list);
  for (int i = 0; i < n; ++i) {
    GMimeParam* p = m.g_mime_param_list_get_parameter_at(list, i);
    const char* name = p != nullptr ? m.g_mime_param_get_name(p) : nullptr;
    if (name == nullptr) continue;
    const char* value = m.g_mime_param_get_value(p);
    out.Add(ASCIILower(name), value != nullptr ? value : "");
  }
  return out;
}

// GMime reads C strings: a value with a NUL in it is not a header value.
std::optional<std::string> CString(std::string_view value) {
  // As a C string the value would end at the NUL, and the part before it would pass for the whole.
  if (value.find('\0') != std::string_view::npos) return std::nullopt;
  return std::string(value);
}

}  // namespace

const GMimeAPI& GMime() {
  // A function-local static is initialised once, and threads that arrive meanwhile wait for it. No
  // caller sees the table before g_mime_init has run.
  static const GMimeAPI kAPI = [] {
    constexpr char kSoname[] = "libgmime-3.0.so.0";
    GMimeAPI api;
    std::string why;
    void* library = platform::OpenSharedLibrary(kSoname, why);
    std::string missing;
    if (library != nullptr) {
      CORVANE_GMIME_FUNCTIONS(CORVANE_API_LOAD)
      if (!missing.empty()) why = "it has no " + missing;
    }
    // One absent function is as fatal as an absent library, since callers use the table's pointers
    // without checking them.
    if (library == nullptr || !missing.empty()) {
      std::fprintf(stderr, "corvane: %s could not be loaded: %s\n", kSoname, why.c_str());
      std::fflush(stderr);
      std::abort();
    }
    api.g_mime_init();
    return api;
  }();
  return kAPI;
}

// ---- header fields ----

void HeaderMap::Add(std::string name, std::string value) {
  fields_.push_back({std::move(name), std::move(value)});
}

// The first field of that name wins, whatever its case. The pointer leads into the map and must
// not outlive it.
const std::string* HeaderMap::Find(std::string_view name) const {
  for (const Field& f : fields_)
    if (ASCIIEqualFold(f.name, name)) return &f.value;
  return nullptr;
}

// An absent field and an empty one look the same here; Find tells them apart.
std::string HeaderMap::Get(std::string_view name) const {
  const std::string* v = Find(name);
  return v != nullptr ? *v : std::string();
}

void HeaderParams::Add(std::string name, std::string value) {
  params_.emplace_back(std::move(name), std::move(value));
}

std::string HeaderParams::Get(std::string_view name) const {
  for (const auto& [n, v] : params_)
    if (ASCIIEqualFold(n, name)) return v;
  return "";
}

std::optional<MediaType> ParseMediaType(std::string_view value) {
  const auto text = CString(value);
  if (!text) return std::nullopt;
  const GMimeAPI& m = GMime();
  Complaints complaints;
  const ParserOptionsPtr options = ParserOptions(&complaints);
  const GPtr<GMimeContentType> ct(m.g_mime_content_type_parse(options.get(), text->c_str()));
  // An object alone does not prove the value good: the warning callback may have marked it invalid
  // during the parse.
  if (!ct || complaints.invalid_content_type) return std::nullopt;
  const char* type = m.g_mime_content_type_get_media_type(ct.get());
  const char* subtype = m.g_mime_content_type_get_media_subtype(ct.get());
  if (type == nullptr || subtype == nullptr || *type == '\0' || *subtype == '\0')
    return std::nullopt;
  MediaType out;
  // Lower-cased so that callers can compare directly: "Text/HTML" becomes "text/html".
  out.type = ASCIILower(std::string(type) + "/" + subtype);
  out.params = ParamsOf(m.g_mime_content_type_get_parameters(ct.get()));
  return out;
}

std::optional<Disposition> ParseDisposition(std::string_view value) {
  const auto text = CString(value);
  if (!text) return std::nullopt;
  const GMimeAPI& m = GMime();
  Complaints complaints;
  const ParserOptionsPtr options = ParserOptions(&complaints);
  const GPtr<GMimeContentDisposition> cd(
      m.g_mime_content_disposition_parse(options.get(), text->c_str()));
  // Unlike a media type, a value that drew a warning is still accepted, provided it names a
  // disposition.
  if (!cd) return std::nullopt;
  const char* disposition = m.g_mime_content_disposition_get_disposition(cd.get());
  if (disposition == nullptr || *disposition == '\0') return std::nullopt;
  Disposition out;
  out.disposition = ASCIILower(disposition);
  out.params = ParamsOf(m.g_mime_content_disposition_get_parameters(cd.get()));
  return out;
}

// Returns the fields and the offset where the body begins, or nullopt as soon as one line is
// malformed. For "A: 1", " b", an empty line and a body, with CR LF breaks, that is A = "1 b" and
// offset 12.
std::optional<std::pair<HeaderMap, size_t>> ParseHeaderBlock(std::string_view data) {
  HeaderMap headers;
  std::string name, value;
  bool open = false;  // a field is being read
  // A field is stored once the next one, the empty line or the end of data shows it complete.
  // Clearing after the move puts both strings back into a known state.
  auto flush = [&] {
    if (open) headers.Add(std::move(name), std::move(value));
    name.clear();
    value.clear();
    open = false;
  };
  size_t pos = 0;
  while (pos < data.size()) {
    size_t eol = data.find('\n', pos);
    const size_t next = eol == std::string_view::npos ? data.size() : eol + 1;
    if (eol == std::string_view::npos) eol = data.size();
    std::string_view line = data.substr(pos, eol - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Advanced before the line is judged, so that at the empty line `pos` is already the start of
    // the body.
    pos = next;
    if (line.empty()) {
      flush();
      return std::make_pair(std::move(headers), pos);
    }
    if (mime::IsWSP(line.front())) {
      if (!open) return std::nullopt;  // a continuation with nothing to continue
      const std::string_view more = mime::TrimWSP(line);
      // Folds collapse to one space. A blank continuation adds nothing, and a value that starts on
      // the second line gets no leading space.
      if (!more.empty()) {
        if (!value.empty()) value.push_back(' ');
        value.append(more);
      }
      continue;
    }
    flush();
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view field = line.substr(0, colon);
    while (!field.empty() && mime::IsWSP(field.back())) field.remove_suffix(1);
    if (field.empty()) return std::nullopt;
    // Printable ASCII without the space. Bytes from 0x80 up fail either way: negative where char
    // is signed, above 126 where it is not.
    for (const char c : field)
      if (c < 33 || c > 126) return std::nullopt;
    name = std::string(field);
    value = std::string(mime::TrimWSP(line.substr(colon + 1)));
    open = true;
  }
  // The block ran to the end of the data: a message of header fields only.
  flush();
  return std::make_pair(std::move(headers), data.size());
}

// Looks for the empty line without judging the fields, so it also serves blocks that
// ParseHeaderBlock refuses. "A: 1" and an empty line, with CR LF, give 8; a line of blanks does
// not end the block.
size_t HeaderBlockEnd(std::string_view data) {
  size_t pos = 0;
  while (pos < data.size()) {
    const size_t eol = data.find('\n', pos);
    if (eol == std::string_view::npos) return std::string_view::npos;
    if (eol == pos || (eol == pos + 1 && data[pos] == '\r')) return eol + 1;
    pos = eol + 1;
  }
  return std::string_view::npos;
}

namespace {

// Groups nested in an opened group are opened too. With `open_groups` false their members are left
// out, and mailboxes beside them are still collected.
void CollectMailboxes(const GMimeAPI& m, InternetAddressList* list, bool open_groups,
                      std::vector<std::string>& out) {
  if (list == nullptr) return;
  const int n = m.internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = m.internet_address_list_get_address(list, i);
    if (a == nullptr) continue;
    if (m.IsMailbox(a)) {
      const char* addr =
          m.internet_address_mailbox_get_addr(reinterpret_cast<InternetAddressMailbox*>(a));
      if (addr != nullptr && *addr != '\0') out.emplace_back(addr);
    } else if (open_groups && m.IsGroup(a)) {
      CollectMailboxes(
          m, m.internet_address_group_get_members(reinterpret_cast<InternetAddressGroup*>(a)),
          true, out);
    }
  }
}

}  // namespace

std::vector<std::string> MailboxAddresses(std::string_view address_list, bool open_groups) {
  std::vector<std::string> out;
  const auto text = CString(address_list);
  if (!text) return out;
  const GMimeAPI& m = GMime();
  const ParserOptionsPtr options(m.g_mime_parser_options_new());
  // The list owns the address strings, so they are copied into `out` before it is released. A
  // failed parse gives a null list and an empty result.
  const GPtr<InternetAddressList> list(m.internet_address_list_parse(options.get(), text->c_str()));
  CollectMailboxes(m, list.get(), open_groups, out);
  return out;
}

std::string FirstMailbox(std::string_view address_list) {
  // A group at the front is passed over, and the first mailbox outside a group is taken. Empty
  // means there was none.
  const std::vector<std::string> all = MailboxAddresses(address_list, /*open_groups=*/false);
  return all.empty() ? "" : ToLowerSimple(TrimSpace(all.front()));
}

}  // namespace corvane::app
