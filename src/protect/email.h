// Canonical e-mail addresses. Every address that enters a record or a comparison is first put in
// this form, so that "Ann@Example.org " and "ann@example.org" name the same mailbox.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace corvane::protect {

inline constexpr size_t kMaxEmailBytes = 254;

// Surrounding Unicode white space removed, then the Unicode simple lower-case mapping.
std::string NormalizeEmail(std::string_view email);

// True when the canonical form of `email` is 1 to 254 bytes of "a"-"z", "0"-"9", ".", "-", "_",
// "+" and "@", with exactly one "@" that is neither first nor last, and a domain that holds a dot,
// neither begins nor ends with one and has no two in a row.
bool ValidEmail(std::string_view email);

// The part of the canonical form after its last "@"; empty when there is no "@".
std::string DomainOf(std::string_view email);

}  // namespace corvane::protect
