// Log lines on standard error: "2026/12/20 01:02:03 corvane: message key=value".
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

namespace corvane {

enum class LogLevel { kDebug = 0, kInfo = 1, kWarning = 2 };

using LogAttrs = std::initializer_list<std::pair<std::string_view, std::string_view>>;

void SetLogLevel(LogLevel level);
// `message` gets the "corvane: " prefix; values with spaces or quotes are quoted.
void Log(LogLevel level, std::string_view message, LogAttrs attrs = {});
inline void LogDebug(std::string_view m, LogAttrs a = {}) { Log(LogLevel::kDebug, m, a); }
inline void LogInfo(std::string_view m, LogAttrs a = {}) { Log(LogLevel::kInfo, m, a); }
inline void LogWarning(std::string_view m, LogAttrs a = {}) { Log(LogLevel::kWarning, m, a); }
// A line with date and time but no prefix or level (for the entry's own start failure).
void LogPlain(std::string_view line);

}  // namespace corvane
