#include "platform/data_protection.h"

#include "platform/windows_text.h"

#include <windows.h>
#include <dpapi.h>

namespace platform {

namespace {

// Windows' own protection for the current user (DPAPI): bound to the user's logon secret, no dialog
// ever, no description or extra entropy.
std::expected<ProtectedBytes, std::string> transform(std::span<const unsigned char> input, bool protect) {
    if (input.size() > 0xffffffffu) return std::unexpected(windows::error_text(ERROR_ARITHMETIC_OVERFLOW));
    DATA_BLOB in{static_cast<DWORD>(input.size()), const_cast<BYTE*>(input.data())};
    DATA_BLOB out{};
    BOOL done = protect ? CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                        : CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
    if (!done) return std::unexpected(windows::last_error_text());
    ProtectedBytes result(out.pbData, out.pbData + out.cbData);
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

}  // namespace

std::expected<ProtectedBytes, std::string> protect_for_user(std::span<const unsigned char> plain) {
    return transform(plain, true);
}

std::expected<ProtectedBytes, std::string> restore_for_user(std::span<const unsigned char> blob) {
    return transform(blob, false);
}

}  // namespace platform
