// Whatever arrives on the callback port must be answered, never crash the launcher.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "accounts/sign_in.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view request(reinterpret_cast<const char*>(data), size);
    (void)accounts::parse_sign_in_callback(request, "c3RhdGUtc2VudC13aXRoLWl0");
    (void)accounts::decode_form(request);
    return 0;
}
