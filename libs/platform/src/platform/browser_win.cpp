#include "platform/browser.h"

#include "platform/windows_text.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

namespace platform {

// The shell opens the address with the user's default handler for http(s). It reports a missing handler
// before it returns, so there is nothing to wait for afterwards.
std::expected<void, std::string> open_in_browser(std::string_view address, std::chrono::milliseconds) {
    if (!is_web_address(address)) return std::unexpected("not a web address");
    HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    std::wstring target = windows::wide(address);
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.lpVerb = L"open";
    info.lpFile = target.c_str();
    info.nShow = SW_SHOWNORMAL;
    BOOL opened = ShellExecuteExW(&info);
    if (SUCCEEDED(com)) CoUninitialize();
    if (!opened) return std::unexpected("no browser could open the address");
    return {};
}

}  // namespace platform
