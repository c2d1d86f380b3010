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
    std::wstring temporary(MAX_PATH + 1, L'\0');
    DWORD length = GetTempPathW(static_cast<DWORD>(temporary.size()), temporary.data());
    if (length > temporary.size()) {  // longer than MAX_PATH: the size it needs came back
        temporary.resize(length);
        length = GetTempPathW(length, temporary.data());
    }
    temporary.resize(length < temporary.size() ? length : 0);
    return std::filesystem::path(temporary);
}

std::expected<void, std::string> prepare_local_app_data() { return {}; }

}  // namespace platform
