#include "base/log.h"

#include <atomic>
#include <cstdio>
#include <ctime>
#include <mutex>

#include "base/mutex.h"

namespace corvane {
namespace {
std::atomic<int> g_level{static_cast<int>(LogLevel::kInfo)};
Mutex g_mu;

std::string Stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

void AppendValue(std::string& out, std::string_view v) {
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

void Emit(const std::string& line) {
  MutexLock lock(g_mu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}
}  // namespace

void SetLogLevel(LogLevel level) { g_level = static_cast<int>(level); }

void Log(LogLevel level, std::string_view message, LogAttrs attrs) {
  if (static_cast<int>(level) < g_level.load()) return;
  std::string line = Stamp();
  line += level == LogLevel::kWarning ? " WARN corvane: "
          : level == LogLevel::kDebug ? " DEBUG corvane: "
                                      : " INFO corvane: ";
  line.append(message);
  for (const auto& [k, v] : attrs) {
    line.push_back(' ');
    line.append(k);
    line.push_back('=');
    AppendValue(line, v);
  }
  line.push_back('\n');
  Emit(line);
}

void LogPlain(std::string_view text) {
  std::string line = Stamp();
  line.push_back(' ');
  line.append(text);
  line.push_back('\n');
  Emit(line);
}

}  // namespace corvane
