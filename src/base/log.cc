#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/mutex.h"

namespace corvane {
namespace {
std::atomic<int> gLevel{static_cast<int>(LogLevel::kInfo)};
Mutex gMu;

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void appendValue(std::string& out, std::string_view v) {
  bool quote = v.empty();
  for (char c : v)
    if (c == ' ' || c == '"' || c == '=' || static_cast<unsigned char>(c) < 0x20) quote = true;
  if (!quote) {
    out.append(v);
    return;
  }
  out.push_back('"');
  for (char c : v) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", static_cast<unsigned char>(c));
      out.append(b);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
}

void emit(const std::string& line) {
  MutexLock lock(gMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

void SetLogLevel(LogLevel level) { gLevel = static_cast<int>(level); }

void Log(LogLevel level, std::string_view message, LogAttrs attrs) {
  if (static_cast<int>(level) < gLevel.load()) return;
  std::string line = stamp();
  line += level == LogLevel::kWarning ? " WARN corvane: "
          : level == LogLevel::kDebug ? " DEBUG corvane: "
                                      : " INFO corvane: ";
  line.append(message);
  for (const auto& [k, v] : attrs) {
    line.push_back(' ');
    line.append(k);
    line.push_back('=');
    appendValue(line, v);
  }
  line.push_back('\n');
  emit(line);
}

void LogPlain(std::string_view text) {
  std::string line = stamp();
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  emit(line);
}

}  // namespace corvane
