#pragma once
// What differs between the systems in tests: the error code each gives for the same failure, and whether
// a Windows test runs under Wine, which lacks a few Windows 10 behaviours.
#ifdef _WIN32
#include <windows.h>
#define SYSTEM_ERROR(posix, windows) (windows)

inline bool under_wine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }
#else
#include <cerrno>
#define SYSTEM_ERROR(posix, windows) (posix)
#endif
