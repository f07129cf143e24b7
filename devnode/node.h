// The development node: the node service's endpoints on top of the store.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "http_server.h"
#include "options.h"
#include "store.h"

namespace corvane::devnode {

class Node {
 public:
  static Result<std::unique_ptr<Node>> New(const Options& options, std::unique_ptr<Store> store);
  ~Node();
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  // Answers one request; never throws for bad input.
  Response Handle(const Request& request);

 private:
  Node(const Options& options, std::unique_ptr<Store> store);

  Response version() const;

  const Options options_;
  std::unique_ptr<Store> store_;
};

}  // namespace corvane::devnode
