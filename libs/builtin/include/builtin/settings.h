#pragma once
// The launcher's built-in configuration. There is no configuration file: each executable links one
// of the two settings libraries (production, or loopback for tests and the demo).
#include <string_view>

namespace builtin {

std::string_view download_base();  // HTTPS, path /downloads/ (the trailing slash matters: names resolve below it)
std::string_view issuer();         // identity realm address, no trailing slash
std::string_view game_service();   // ws:// or wss:// origin of the game service
// A PEM file of the certificate authorities trusted for https and wss instead of the system's store.
// Empty in production, which trusts the system's store only; the loopback set names the test authority.
std::string_view ca_file();

inline constexpr std::string_view module_name = "quillmere-game";
inline constexpr std::string_view client_id = "quillmere-launcher";
inline constexpr std::string_view callback_url = "http://127.0.0.1:48765/callback";

}  // namespace builtin
