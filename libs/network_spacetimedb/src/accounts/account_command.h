#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <variant>

namespace accounts {

// `registration` set opens the identity provider's registration page instead of its login page and skips
// the remembered login.
struct SignIn {
  bool registration = false;
};

struct SignOut {};

struct CreateCharacter {
  std::string name;
};

struct Play {
  std::filesystem::path game_path;
  std::uint64_t character_id = 0;
};

// What the interface asks of the account worker; the variant order is part of the interface.
using AccountCommand = std::variant<SignIn, SignOut, CreateCharacter, Play>;

}  // namespace accounts
