#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

// Data protection for the current user: what one user's programs protect, only that user's programs on
// the same machine can restore. Other users, and copies of the data taken to another machine, cannot.
namespace platform {

using ProtectedBytes = std::vector<unsigned char>;

// Encrypts and authenticates `plain` for the current user.
std::expected<ProtectedBytes, std::string> protect_for_user(std::span<const unsigned char> plain);

// Restores what `protect_for_user` produced; any changed byte makes it fail.
std::expected<ProtectedBytes, std::string> restore_for_user(std::span<const unsigned char> blob);

// POSIX only, where no system service protects data for a user: the same two under the key kept in
// `key_file`, which is created on first use. The functions above use `user_key_file()` there.
std::expected<ProtectedBytes, std::string> protect_with_key_file(std::span<const unsigned char> plain,
                                                                 const std::filesystem::path& key_file);
std::expected<ProtectedBytes, std::string> restore_with_key_file(std::span<const unsigned char> blob,
                                                                 const std::filesystem::path& key_file);

// Where the current user's key lives: a private folder below the user's home (taken from the password
// database, not from the environment), away from the data it protects.
std::expected<std::filesystem::path, std::string> user_key_file();

}  // namespace platform
