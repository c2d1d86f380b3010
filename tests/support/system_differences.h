#pragma once
// What differs between the systems in tests: the error code each gives for the same failure, whether a
// Windows test runs under Wine (which lacks a few Windows 10 behaviours), and the Linux name Wine gives a
// Windows path, for the test peers that run on the Linux side.
#ifdef _WIN32
#include <windows.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#define SYSTEM_ERROR(posix, windows) (windows)

inline bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

inline std::string wine_unix_path(const std::filesystem::path& path) {
    using Convert = char*(__cdecl*)(const wchar_t*);
    auto convert = reinterpret_cast<Convert>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (convert == nullptr) throw std::runtime_error("this test runs a peer on the Linux side: it needs Wine");
    char* name = convert(std::filesystem::absolute(path).c_str());
    if (name == nullptr) throw std::runtime_error("no Linux name for " + path.string());
    std::string result(name);
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}
#else
#include <cerrno>
#define SYSTEM_ERROR(posix, windows) (posix)
#endif
