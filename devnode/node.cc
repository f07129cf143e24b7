#include "node.h"

#include "base/json.h"
#include "base/log.h"

#ifndef CORVANE_VERSION
#define CORVANE_VERSION "0.0.0"
#endif

namespace corvane::devnode {
namespace {

Response jsonResponse(const json::value& v, int status = 200) {
  Response r;
  r.status = status;
  r.body = ToJSON(v);
  return r;
}

}  // namespace

Node::Node(const Options& options, std::unique_ptr<Store> store)
    : options_(options), store_(std::move(store)) {}

Node::~Node() = default;

Result<std::unique_ptr<Node>> Node::New(const Options& options, std::unique_ptr<Store> store) {
  return std::unique_ptr<Node>(new Node(options, std::move(store)));
}

Response Node::version() const {
  json::object o;
  o["desktop"] = options_.desktop_version.empty() ? CORVANE_VERSION : options_.desktop_version;
  o["node"] = CORVANE_VERSION;
  return jsonResponse(o);
}

Response Node::Handle(const Request& r) {
  if (options_.verbose) LogInfo("devnode: request", {{"method", r.method}, {"path", r.path}});
  if (r.path == "/version.json") {
    if (r.method != "GET") return ErrorResponse(405, "use GET for " + r.path);
    return version();
  }
  return ErrorResponse(404, "no such endpoint: " + r.path);
}

}  // namespace corvane::devnode
