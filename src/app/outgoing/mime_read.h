// A small, forgiving reader of Internet messages: the first plain-text part of a message of any
// MIME shape as UTF-8, every leaf of it (mime_walk.h), the raw Subject lines, and loose decoding
// of RFC 2047 encoded words. It never fails: what it cannot read gives an empty text or the input
// unchanged. Pure, and safe to call from any number of threads at once.
//
// GMime parses header-field values (media types and dispositions with their RFC 2231
// parameters). The message layout itself (header block, multipart delimiters, quoted-printable)
// is read here, because a malformed layout must end the search rather than be repaired. One
// concept per header:
//   mime_header.h         header block and its fields, media types, dispositions, addresses
//   mime_multipart.h      multipart bodies, one part at a time
//   transfer_encoding.h   quoted-printable and base64
//   charset.h             bytes in a charset as text
//   header_words.h        raw Subject lines, RFC 2047 encoded words
//   text_part.h           the part that is the message's readable text
//   mime_walk.h           every leaf of a message, as spans over its bytes
#pragma once

#include "app/outgoing/charset.h"
#include "app/outgoing/header_words.h"
#include "app/outgoing/mime_header.h"
#include "app/outgoing/mime_multipart.h"
#include "app/outgoing/text_part.h"
#include "app/outgoing/transfer_encoding.h"
