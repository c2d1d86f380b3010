#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "builtin/settings.h"
#include "platform/lock_file.h"

// The remembered login: who signed in and the latest refresh token, one file per client id, protected
// for the current user, plus the session lock that a running game holds.
namespace accounts {

struct SavedLogin {
    std::string issuer;
    std::string client_id;
    std::string subject;
    std::string nonce;
    std::string refresh_token;
    // Set: a renewal saves the record. Never written to the file.
    bool persist = false;
};

inline constexpr std::string_view launcher_client_id = "quillmere-launcher";
inline constexpr std::string_view editor_client_id = "quillmere-editor";
inline constexpr std::size_t saved_login_size_limit = 65536;

// Appends the compact JSON form (issuer, client_id, subject, nonce, refresh_token, in this order). Room for
// the whole form is reserved before the first byte is written, so `out` never moves to a larger buffer
// and leaves a copy of the secrets behind in the old one. Fails on a text that is not UTF-8.
std::expected<void, std::string> serialize_saved_login(const SavedLogin& login, std::string& out);

// The most bytes that the JSON form of `login` can take, with every byte escaped.
std::size_t saved_login_json_bound(const SavedLogin& login);

// Overwrites a text (or every text of a record) before its memory is given back.
void wipe(std::string& secret);
void wipe(SavedLogin& login);

// A text holding secrets, overwritten when it goes away. Neither copied nor moved, so no second buffer
// holds them unseen.
struct SecretText {
    std::string text;

    SecretText() = default;
    SecretText(const SecretText&) = delete;
    SecretText& operator=(const SecretText&) = delete;
    ~SecretText() { wipe(text); }
};

// Strict reader: an object with exactly the five string fields, each once, or an array of the five
// strings in field order, followed by nothing but whitespace.
std::expected<SavedLogin, std::string> deserialize_saved_login(std::string_view json);

// The field index (in declaration order) of a JSON key of the record, or none.
std::optional<std::size_t> saved_login_field(std::string_view key);

// `built_in_issuer` is the launcher's built-in issuer address; the forms without it use that setting
// (inline, so only programs that call them need the settings linked in).
std::filesystem::path login_file_path(std::string_view client_id, std::string_view built_in_issuer);
inline std::filesystem::path login_file_path(std::string_view client_id) {
    return login_file_path(client_id, builtin::issuer());
}

// No record when the file does not exist.
std::expected<std::optional<SavedLogin>, std::string> load_saved_login(const std::filesystem::path& path);
inline std::expected<std::optional<SavedLogin>, std::string> load_launcher_login() {
    return load_saved_login(login_file_path(launcher_client_id));
}

std::expected<void, std::string> save_login(const SavedLogin& login, std::string_view built_in_issuer);
inline std::expected<void, std::string> save_login(const SavedLogin& login) {
    return save_login(login, builtin::issuer());
}

std::expected<void, std::string> forget_launcher_login(std::string_view built_in_issuer);
inline std::expected<void, std::string> forget_launcher_login() { return forget_launcher_login(builtin::issuer()); }

enum class TransformDirection { protect, restore };
std::expected<std::vector<unsigned char>, std::string> dpapi_transform(std::span<const unsigned char> bytes,
                                                                       TransformDirection direction);

// The session lock, opened and taken (the caller lets it go), or none while a running game holds it. A
// lock file that cannot be used at all fails with a message that names it.
using SessionLock = std::expected<std::optional<platform::LockFile>, std::string>;
SessionLock open_session_lock(std::string_view built_in_issuer);
inline SessionLock open_session_lock() { return open_session_lock(builtin::issuer()); }

}  // namespace accounts
