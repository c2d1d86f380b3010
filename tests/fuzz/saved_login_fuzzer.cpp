// The remembered-login reader gets whatever the file decrypts to.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "accounts/remembered.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto login = accounts::deserialize_saved_login(std::string_view(reinterpret_cast<const char*>(data), size));
    if (login) {
        // Whatever the reader accepts must serialize, and the resulting text must be accepted
        // again. Refused input is a normal outcome, so it skips this step.
        std::string json;
        if (!accounts::serialize_saved_login(*login, json) || !accounts::deserialize_saved_login(json)) __builtin_trap();
    }
    return 0;
}
