// Errors are values: a user-facing sentence and a kind that callers decide on (never the sentence),
// optionally with an SMTP reply code.
#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

// What went wrong, as far as a caller tells failures apart. Most errors are kOther: their sentence
// is all there is to say.
enum class ErrorKind {
  kOther,
  kNotFound,           // a host name that does not resolve
  kConnectionRefused,  // nothing accepts connections at the address
  kCertificate,        // the peer's certificate does not verify
  kTLS,                // the TLS handshake failed otherwise (not in time or by a closed connection)
  kTimeout,            // the peer did not answer in time
  kClosed,             // the peer closed the connection (end of stream)
  kEnded,              // the peer ended the session on purpose (an IMAP BYE)
  kCancelled,          // stopped from this side: a Cancel, Stop or Close
  kTooLarge,           // past a size limit
  kMalformed,          // an answer that cannot be read
  kUnsupported,        // a message that must go unchanged (its own signature or encryption)
  kAlreadyDone,        // the peer refuses a repeat of what it has already done
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(ErrorKind kind, std::string text) : text_(std::move(text)), kind_(kind) {}
  Error(std::string text, int smtp_code, std::string enhanced_code)
      : text_(std::move(text)), smtp_code_(smtp_code), enhanced_code_(std::move(enhanced_code)) {}

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }
  int smtp_code() const { return smtp_code_; }  // 0 when not SMTP-facing
  const std::string& enhanced_code() const { return enhanced_code_; }

  // A new error whose text is prefix followed by this text; the kind and SMTP codes carry over.
  Error Wrap(std::string_view prefix) const {
    Error e(std::string(prefix) + text_, smtp_code_, enhanced_code_);
    e.kind_ = kind_;
    return e;
  }

  bool operator==(const Error& o) const { return text_ == o.text_; }

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kOther;
  int smtp_code_ = 0;
  std::string enhanced_code_;
};

// Result<T> holds a T or an Error. Result<void> holds nothing or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  // Anything a T can be made from (a json::object for a Result<json::value>, say).
  template <typename U,
            typename = std::enable_if_t<!std::is_same_v<std::decay_t<U>, T> &&
                                        !std::is_same_v<std::decay_t<U>, Error> &&
                                        !std::is_same_v<std::decay_t<U>, Result> &&
                                        std::is_constructible_v<T, U&&>>>
  Result(U&& v) : v_(std::in_place_index<0>, T(std::forward<U>(v))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const { assert(!ok()); return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : err_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const { assert(!ok()); return *err_; }

 private:
  std::optional<Error> err_;
};

using Status = Result<void>;

inline Status Ok() { return Status(); }

}  // namespace corvane
