// What an IMAP server answers about one message it holds (RFC 3501 section 7.4.2): its size,
// its BODY and BODYSTRUCTURE, the sections BODY[...] and their partials, computed from the
// message's bytes with a MIME walk of its own. Pure code: no sockets.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/imap_server.h"

namespace corvane::net {

class IMAPMessageView {
 public:
  // `raw` with CR LF line ends (as a server gives a message out).
  explicit IMAPMessageView(std::string raw);
  ~IMAPMessageView();
  IMAPMessageView(IMAPMessageView&&) noexcept;
  IMAPMessageView& operator=(IMAPMessageView&&) noexcept;

  const std::string& raw() const { return raw_; }
  size_t size() const { return raw_.size(); }

  // One FETCH item with its value as it goes into a FETCH answer ("RFC822.SIZE 12",
  // "BODY[1]<0> {5}\r\nhello"); nullopt for the items this does not answer (FLAGS, UID,
  // INTERNALDATE, ENVELOPE, MODSEQ and the like stay the server's).
  std::optional<std::string> Answer(const IMAPFetchItem& item) const;
  // The bytes of a section ("" for one that does not exist), before any partial.
  std::string Section(const IMAPSection& section) const;
  std::string Structure(bool extensible) const;

  struct Entity;

 private:
  std::string raw_;
  std::unique_ptr<Entity> root_;
};

// Line ends made CR LF throughout (a bare LF becomes CR LF), as servers give messages out.
std::string IMAPCanonicalLineEnds(std::string_view in);
// Text as an IMAP string: quoted when it can be, else a literal.
std::string IMAPString(std::string_view s);
std::string IMAPNString(const std::optional<std::string>& s);

}  // namespace corvane::net
