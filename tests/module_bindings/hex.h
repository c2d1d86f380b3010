#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

// Bytes from hexadecimal text; spaces and commas between the digits are ignored.
inline std::vector<std::uint8_t> hex(std::string_view text) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  std::vector<std::uint8_t> bytes;
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ',') continue;
    if (high < 0) {
      high = nibble(c);
    } else {
      bytes.push_back(static_cast<std::uint8_t>(high << 4 | nibble(c)));
      high = -1;
    }
  }
  return bytes;
}
