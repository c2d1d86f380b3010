#pragma once

#include <cstdlib>
#include <optional>
#include <string>

// Sets (or, given nullptr, unsets) one environment variable for the life of the value.
struct ScopedEnvironment {
    std::string name;
    std::optional<std::string> saved;

    ScopedEnvironment(std::string variable, const char* value) : name(std::move(variable)) {
        if (const char* old = std::getenv(name.c_str())) saved = old;
        value ? ::setenv(name.c_str(), value, 1) : ::unsetenv(name.c_str());
    }
    ScopedEnvironment(const ScopedEnvironment&) = delete;
    ScopedEnvironment& operator=(const ScopedEnvironment&) = delete;
    ~ScopedEnvironment() { saved ? ::setenv(name.c_str(), saved->c_str(), 1) : ::unsetenv(name.c_str()); }
};
