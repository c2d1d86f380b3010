#pragma once
// A fresh folder below the system temporary folder, removed with everything in it at the end; also the
// LOCALAPPDATA of the test while it lives.

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>

class TemporaryFolder {
public:
    TemporaryFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-signin-XXXXXX").string();
        path = ::mkdtemp(pattern.data());
    }
    ~TemporaryFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::filesystem::path path;
};

class LocalAppData : public TemporaryFolder {
public:
    LocalAppData() { ::setenv("LOCALAPPDATA", path.c_str(), 1); }
    ~LocalAppData() { ::unsetenv("LOCALAPPDATA"); }
};
