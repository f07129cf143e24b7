// The replies to a secure link this account sent, opened for the page: each reply the network
// holds for the message, checked as its notice mail would be (recorded by an authorised gateway
// the message was sealed for, answering this message) and opened with the user's key, with its
// author, text, files and a verdict.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "protect/secure_message.h"
#include "protect/verdict.h"

namespace corvane::app {

class App;

struct OpenedSecureReply {
  std::string id;
  int64_t ts_nano = 0;
  std::string author;  // empty when the reply could not be opened
  std::string text;
  std::vector<protect::SecureAttachment> files;
  protect::Verdict verdict;

  json::value ToJSON() const;  // files with their bytes in standard Base64
};

// Oldest first, as the network lists them.
Result<std::vector<OpenedSecureReply>> OpenSecureReplies(const App& app, std::string_view id);

// "/api/secure/replies" {"id"}: {"replies": [{"id", "time", "author", "text", "files", "verdict"}]}.
Result<json::value> HandleSecureReplies(const App& app, const json::object& req);

}  // namespace corvane::app
