#pragma once
// The engine's log: one line per message on the standard error stream.

#include <string_view>

namespace engine {

enum class LogLevel { Debug, Info, Warn, Error };

void log(LogLevel level, std::string_view message);
inline void log_info(std::string_view message) { log(LogLevel::Info, message); }
inline void log_warn(std::string_view message) { log(LogLevel::Warn, message); }
inline void log_error(std::string_view message) { log(LogLevel::Error, message); }

// Messages below this level are left out (Info by default).
void set_log_level(LogLevel level);

}  // namespace engine
