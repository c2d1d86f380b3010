#include "platform/data_folders.h"

#include <windows.h>

#include <string>

namespace platform {

namespace {

std::wstring environment_value(const wchar_t* name) {
    DWORD needed = GetEnvironmentVariableW(name, nullptr, 0);
    if (needed == 0) return {};
    std::wstring value(needed, L'\0');
    DWORD length = GetEnvironmentVariableW(name, value.data(), needed);
    value.resize(length < needed ? length : 0);
    return value;
}

}  // namespace

// Windows' temporary folder is the user's own (below the profile), so it serves as it is.
std::filesystem::path local_app_data() {
    std::wstring value = environment_value(L"LOCALAPPDATA");
    if (!value.empty()) return std::filesystem::path(value);
    wchar_t buffer[MAX_PATH + 1];
    DWORD length = GetTempPathW(MAX_PATH + 1, buffer);
    return std::filesystem::path(std::wstring(buffer, length));
}

std::expected<void, std::string> prepare_local_app_data() { return {}; }

}  // namespace platform
