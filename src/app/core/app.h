// The application core: the one object that holds the identity while the program runs.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>

#include "base/json.h"

namespace corvane::app {

class App {
 public:
  // `base` is the -api value, `insecure` the -insecure-node flag. Never fails.
  static std::shared_ptr<App> New(const std::string& base, bool insecure);

  const std::string& APIBase() const { return api_base_; }
  bool Insecure() const { return insecure_; }

  // The answer of "/api/status".
  json::value Status() const;

 private:
  App(std::string base, bool insecure) : api_base_(std::move(base)), insecure_(insecure) {}

  const std::string api_base_;  // trailing "/" removed
  const bool insecure_;
  mutable std::shared_mutex mu_;
};

}  // namespace corvane::app
