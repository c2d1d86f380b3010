#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Sets (or, given nullptr, unsets) one environment variable; on Windows an empty value unsets it too.
inline void set_environment(const std::string& name, const char* value) {
#ifdef _WIN32
    // Sets the C runtime's copy and the process environment alike.
    ::_putenv_s(name.c_str(), value ? value : "");
#else
    value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
#endif
}

// Sets (or, given nullptr, unsets) one environment variable for the life of the value.
struct ScopedEnvironment {
    std::string name;
    std::optional<std::string> saved;

    ScopedEnvironment(std::string variable, const char* value) : name(std::move(variable)) {
        if (const char* old = std::getenv(name.c_str())) saved = old;
        set_environment(name, value);
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() { set_environment(name, saved ? saved->c_str() : nullptr); }
};
