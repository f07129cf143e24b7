#include "app/node/node_client.h"

#include <thread>

namespace corvane::app {
namespace {

constexpr char kBusy[] = "the network is busy right now; try again in a minute";

std::string TrimBase(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return std::string(base);
}

net::HTTPClientOptions TransportOptions(bool insecure, const NodeClientOptions& o) {
  net::HTTPClientOptions t;
  t.timeout = o.call_timeout;
  t.max_body_bytes = kAnswerLimit;
  t.insecure = insecure;
  return t;
}

// No answer at all (as opposed to an answer whose body broke off or was too long).
bool NoAnswer(const net::HTTPResult& r) {
  return !r.ok() && r.failure != net::HTTPFailure::kTooLarge && r.response.status == 0;
}

Error StatusError(long status) {
  return Error("the network could not take this right now (HTTP " + std::to_string(status) +
               "); try again in a moment");
}

}  // namespace

NodeClient::NodeClient(std::string_view api_base, bool insecure, NodeClientOptions options)
    : api_base_(TrimBase(api_base)),
      insecure_(insecure),
      options_(std::move(options)),
      http_(TransportOptions(insecure, options_)) {}

net::HTTPResult NodeClient::send(Client client, net::HTTPRequest request) const {
  request.timeout = client == Client::kUpload ? options_.upload_timeout : options_.call_timeout;
  request.max_body_bytes = kAnswerLimit;
  return http_.Do(request);
}

Status NodeClient::DecodeInto(std::string_view body, json::value* target) const {
  auto v = ParseJSON(body);
  if (!v.ok()) return v.error();
  if (target) *target = std::move(*v);
  return Ok();
}

Status NodeClient::fetch(std::string_view path, bool fresh, json::value* target) const {
  net::HTTPRequest req;
  req.method = net::HTTPRequest::Method::kGet;
  req.url = api_base_ + std::string(path);
  if (fresh) req.headers.emplace_back("Cache-Control", "no-cache");
  net::HTTPResult res = send(Client::kHTTP, std::move(req));
  if (NoAnswer(res)) return FriendlyNetworkError(res, api_base_);
  auto body = ReadAnswer(res);
  if (!body.ok()) return body.error();
  return DecodeInto(*body, target);
}

Status NodeClient::post(std::string_view path, const json::value& body, json::value* target) const {
  return PostRaw(Client::kHTTP, path, ToJSON(body), target);
}

Status NodeClient::PostRaw(Client client, std::string_view path, std::string_view bytes,
                           json::value* target) const {
  net::HTTPRequest req;
  req.method = net::HTTPRequest::Method::kPost;
  req.url = api_base_ + std::string(path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::string(bytes);
  net::HTTPResult res = send(client, std::move(req));
  if (NoAnswer(res)) return FriendlyNetworkError(res, api_base_);
  auto body = ReadAnswer(res);
  if (!body.ok()) return body.error();
  if (target == nullptr) return Ok();
  Status decoded = DecodeInto(*body, target);
  if (decoded.ok() || res.response.status < 400) return decoded;
  return StatusError(res.response.status);
}

Status NodeClient::PostRawStatus(std::string_view path, std::string_view bytes, json::value* target,
                                 int* status) const {
  if (status) *status = 0;
  net::HTTPRequest req;
  req.method = net::HTTPRequest::Method::kPost;
  req.url = api_base_ + std::string(path);
  req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::string(bytes);
  net::HTTPResult res = send(Client::kUpload, std::move(req));
  if (NoAnswer(res)) return FriendlyNetworkError(res, api_base_);
  if (status) *status = static_cast<int>(res.response.status);
  auto body = ReadAnswer(res);
  if (!body.ok()) return body.error();
  if (res.response.status == 503) return Error(kBusy);
  if (target == nullptr) return Ok();
  Status decoded = DecodeInto(*body, target);
  if (decoded.ok() || res.response.status < 400) return decoded;
  return StatusError(res.response.status);
}

Status NodeClient::PostUpload(std::string_view path, const json::value& body,
                              json::value* target) const {
  const std::string bytes = ToJSON(body);
  for (size_t attempt = 0;; ++attempt) {
    int status = 0;
    Status st = PostRawStatus(path, bytes, target, &status);
    if (status != 503) return st;
    if (attempt >= options_.busy_backoff.size()) return st;
    const auto wait = options_.busy_backoff[attempt];
    if (options_.sleep) {
      options_.sleep(wait);
    } else {
      std::this_thread::sleep_for(wait);
    }
  }
}

Result<std::string> ReadAnswer(const net::HTTPResult& result) {
  if (result.failure == net::HTTPFailure::kTooLarge ||
      (result.ok() && result.response.body.size() >= kAnswerLimit)) {
    return Error("the network's answer is larger than this application reads");
  }
  if (!result.ok()) {
    return Error("the network's answer could not be read: " + result.error_text);
  }
  return result.response.body;
}

std::string URLEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

namespace {

Error CertificateError(std::string_view base) {
  return Error(ErrorKind::kCertificate, "the node at " + std::string(base) +
               " uses a certificate this computer does not trust. If it is your own test node, "
               "start Corvane with -insecure-node to accept it; otherwise check the address");
}
Error UnreachableError(std::string_view base) {
  return Error(ErrorKind::kConnectionRefused, "could not reach the Kelvora node at " + std::string(base) +
               ". Check your connection, or point Corvane at a different node with -api");
}
Error TimeoutError(std::string_view base) {
  return Error(ErrorKind::kTimeout, "the node at " + std::string(base) +
               " did not answer in time. It may be busy or offline");
}

}  // namespace

Error FriendlyNetworkError(const net::HTTPResult& result, std::string_view base) {
  return FriendlyNetworkError(result.ToError(), base);
}

Error FriendlyNetworkError(const Error& error, std::string_view base) {
  switch (error.kind()) {
    case ErrorKind::kCertificate:
      return CertificateError(base);
    case ErrorKind::kConnectionRefused:
    case ErrorKind::kNotFound:
      return UnreachableError(base);
    case ErrorKind::kTimeout:
      return TimeoutError(base);
    default:
      return error;
  }
}

}  // namespace corvane::app
