/*
 * Drops messages below an atomic threshold and writes the rest to standard error under a mutex, so
 * lines from different threads do not interleave.
 */
#include "engine/log.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace engine {
namespace {
std::atomic<LogLevel> minimum{LogLevel::Info};
std::mutex write_lock;

const char* label(LogLevel level) {
  switch (level) {
    case LogLevel::Debug: return "DEBUG";
    case LogLevel::Info: return "INFO";
    case LogLevel::Warn: return "WARN";
    case LogLevel::Error: return "ERROR";
  }
  return "";
}
}  // namespace

void log(LogLevel level, std::string_view message) {
  if (level < minimum.load()) return;
  std::lock_guard lock(write_lock);
  // The precision bounds the print, because a string_view need not end in a null byte.
  std::fprintf(stderr, "%s engine: %.*s\n", label(level), static_cast<int>(message.size()),
               message.data());
}

void set_log_level(LogLevel level) { minimum.store(level); }

}  // namespace engine
