// Header fields: the header block of a message or part (where it ends, its fields unfolded),
// and the structured values that GMime parses (media types and dispositions with their RFC 2231
// parameters, address lists).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/outgoing/gmime_ptr.h"

namespace corvane::app {

// The header fields of a message or a part, in order, with values unfolded and trimmed (not
// RFC 2047-decoded).
class HeaderMap {
 public:
  struct Field {
    std::string name;  // as written
    std::string value;
  };

  void Add(std::string name, std::string value);
  // The first field of that name, ignoring ASCII case; null when there is none.
  const std::string* Find(std::string_view name) const;
  // The first value of that name, or empty.
  std::string Get(std::string_view name) const;
  const std::vector<Field>& Fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// Parameters of a structured header field: names lower-cased, values decoded (RFC 2231
// continuations and charsets, as GMime reads them). The first of a repeated name counts.
class HeaderParams {
 public:
  void Add(std::string name, std::string value);
  std::string Get(std::string_view name) const;  // empty when absent
  const std::vector<std::pair<std::string, std::string>>& All() const { return params_; }

 private:
  std::vector<std::pair<std::string, std::string>> params_;
};

struct MediaType {
  std::string type;  // "type/subtype", lower-cased
  HeaderParams params;
};

struct Disposition {
  std::string disposition;  // lower-cased: "attachment", "inline", ...
  HeaderParams params;
};

// A Content-Type value; nullopt when it does not parse as "type/subtype".
std::optional<MediaType> ParseMediaType(std::string_view value);
// A Content-Disposition value; nullopt when it does not parse.
std::optional<Disposition> ParseDisposition(std::string_view value);

// The header block at the start of `data` (up to the first empty line, or the end of the data):
// the fields and the offset of what follows the empty line. Nullopt when a line is neither a
// field ("name: value", the name printable ASCII) nor the continuation of one.
std::optional<std::pair<HeaderMap, size_t>> ParseHeaderBlock(std::string_view data);

// Where the header block at the start of `data` ends: the offset just after its first empty
// line (LF or CR LF), or npos when there is none. The one rule for every reader and writer here.
size_t HeaderBlockEnd(std::string_view data);

// The mailbox addresses of an address-list header value, in order, as written; the members of
// groups too unless `open_groups` is false. None when the value holds a NUL or does not parse.
std::vector<std::string> MailboxAddresses(std::string_view address_list, bool open_groups = true);

// The first mailbox address of an address-list header value (From, To), trimmed and
// lower-cased; empty when there is none or it does not parse.
std::string FirstMailbox(std::string_view address_list);

}  // namespace corvane::app
