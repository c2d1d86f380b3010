#include "spacetimedb/bsatn.h"

#include <ostream>

namespace spacetimedb {

std::string to_hex(const Identity& identity) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string text;
  text.reserve(64);
  for (auto byte = identity.bytes.rbegin(); byte != identity.bytes.rend(); ++byte) {
    text += digits[*byte >> 4];
    text += digits[*byte & 0xF];
  }
  return text;
}

std::string to_string(const DecodeError& error) {
  using Kind = DecodeError::Kind;
  switch (error.kind) {
    case Kind::ShortInput:
      return "data too short for " + std::string(error.name) + ": needed " + std::to_string(error.needed) +
             " bytes, " + std::to_string(error.left) + " left";
    case Kind::InvalidBool:
      return "invalid bool byte " + std::to_string(error.value);
    case Kind::InvalidTag:
      return "invalid tag " + std::to_string(error.value) + " for sum type " + std::string(error.name);
    case Kind::InvalidUtf8:
      return "invalid UTF-8 in string";
    case Kind::Allocation:
      return "out of memory for list elements";
  }
  return "invalid decode error";
}

std::ostream& operator<<(std::ostream& out, const DecodeError& error) { return out << to_string(error); }

std::string to_string(const EncodeError&) { return "len too long"; }

std::ostream& operator<<(std::ostream& out, const EncodeError& error) { return out << to_string(error); }

namespace {

// Strict UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_multibyte(const std::uint8_t* p, const std::uint8_t* end, const std::uint8_t*& next) noexcept {
  const std::uint8_t lead = *p;
  std::size_t length;
  std::uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;        // overlong
    else if (lead == 0xED) high = 0x9F;  // surrogates
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;        // overlong
    else if (lead == 0xF4) high = 0x8F;  // above U+10FFFF
  } else {
    return false;
  }
  if (static_cast<std::size_t>(end - p) < length) return false;
  if (p[1] < low || p[1] > high) return false;
  for (std::size_t i = 2; i < length; ++i) {
    if ((p[i] & 0xC0) != 0x80) return false;
  }
  next = p + length;
  return true;
}

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* p = bytes.data();
  const std::uint8_t* const end = p + bytes.size();
  while (p != end) {
    // Eight ASCII bytes at a time.
    while (end - p >= 8) {
      std::uint64_t block;
      std::memcpy(&block, p, 8);
      if (block & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    if (*p < 0x80) {
      ++p;
      continue;
    }
    if (!valid_multibyte(p, end, p)) return false;
  }
  return true;
}

bool Reader::short_input(std::string_view name, std::size_t needed) {
  return fail(DecodeError::short_input(name, needed, remaining()));
}

bool Reader::invalid_bool(std::uint8_t byte) {
  return fail(DecodeError::invalid_bool(byte));
}

bool Reader::invalid_tag(std::uint8_t tag, std::string_view sum_name) {
  return fail(DecodeError::invalid_tag(tag, sum_name));
}

bool Reader::invalid_utf8() { return fail(DecodeError::invalid_utf8()); }

}  // namespace spacetimedb
