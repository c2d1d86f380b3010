/*
 * Gives tests a private folder and whole-file reads and writes. The constructor claims a name that
 * is not yet taken and the destructor deletes the tree. The two helpers use binary streams, so
 * line endings are not translated on the way.
 */
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <string_view>

// A fresh folder below the system temporary folder, removed with everything in it when the value goes.
struct TempFolder {
    std::filesystem::path path;

    TempFolder() {
#ifdef _WIN32
        // No mkdtemp: a random name that create_directory does not find taken.
        std::random_device random;
        // create_directory returns false for a folder that already exists, which leaves path empty
        // and makes the loop draw another name.
        for (int attempt = 0; attempt < 100 && path.empty(); ++attempt) {
            auto candidate = std::filesystem::temp_directory_path() / ("quillmere-test-" + std::to_string(random()));
            if (std::filesystem::create_directory(candidate)) path = candidate;
        }
        if (path.empty()) throw std::runtime_error("no temporary folder could be made");
#else
        std::string pattern = (std::filesystem::temp_directory_path() / "quillmere-test-XXXXXX").string();
        // mkdtemp writes the chosen name over the six X's in place, so pattern holds the real path
        // afterwards.
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path = pattern;
#endif
    }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    ~TempFolder() {
        std::error_code ignored;
        // A test may have taken away access to the folder, which could stop the removal. Errors
        // are dropped because a destructor must not throw.
        std::filesystem::permissions(path, std::filesystem::perms::owner_all, ignored);
        std::filesystem::remove_all(path, ignored);
    }

    std::filesystem::path operator/(const std::filesystem::path& name) const { return path / name; }
};

inline void write_text(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << text;
}

inline std::string read_text(const std::filesystem::path& file) {
    // A file that cannot be opened reads as an empty string.
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
