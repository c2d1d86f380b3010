#include "spacetimedb/bsatn.h"

#include <array>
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

// Strict UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF) as a state machine
// over byte classes, so that mixed text costs a table step per byte instead of a mispredicted branch.
enum Utf8Class : std::uint8_t {
  Ascii,
  Cont80,    // 80..8F
  Cont90,    // 90..9F
  ContA0,    // A0..BF
  Invalid,   // C0, C1, F5..FF
  Lead2,     // C2..DF
  LeadE0,    // E0: second byte A0..BF
  Lead3,     // E1..EC, EE, EF
  LeadED,    // ED: second byte 80..9F (no surrogates)
  LeadF0,    // F0: second byte 90..BF
  Lead4,     // F1..F3
  LeadF4,    // F4: second byte 80..8F
  class_count
};
enum Utf8State : std::uint8_t { Accept, Reject, Need1, Need2, Need3, AfterE0, AfterED, AfterF0, AfterF4, state_count };

constexpr std::array<std::uint8_t, 256> utf8_classes = [] {
  std::array<std::uint8_t, 256> classes{};
  for (int b = 0; b < 256; ++b) {
    Utf8Class c;
    if (b < 0x80) c = Ascii;
    else if (b < 0x90) c = Cont80;
    else if (b < 0xA0) c = Cont90;
    else if (b < 0xC0) c = ContA0;
    else if (b < 0xC2) c = Invalid;
    else if (b < 0xE0) c = Lead2;
    else if (b == 0xE0) c = LeadE0;
    else if (b == 0xED) c = LeadED;
    else if (b < 0xF0) c = Lead3;
    else if (b == 0xF0) c = LeadF0;
    else if (b < 0xF4) c = Lead4;
    else if (b == 0xF4) c = LeadF4;
    else c = Invalid;
    classes[b] = c;
  }
  return classes;
}();

constexpr std::array<std::array<std::uint8_t, class_count>, state_count> utf8_steps = [] {
  std::array<std::array<std::uint8_t, class_count>, state_count> steps{};
  for (auto& row : steps) row.fill(Reject);
  auto& start = steps[Accept];
  start[Ascii] = Accept;
  start[Lead2] = Need1;
  start[LeadE0] = AfterE0;
  start[Lead3] = Need2;
  start[LeadED] = AfterED;
  start[LeadF0] = AfterF0;
  start[Lead4] = Need3;
  start[LeadF4] = AfterF4;
  for (const auto c : {Cont80, Cont90, ContA0}) {
    steps[Need1][c] = Accept;
    steps[Need2][c] = Need1;
    steps[Need3][c] = Need2;
  }
  steps[AfterE0][ContA0] = Need1;
  steps[AfterED][Cont80] = steps[AfterED][Cont90] = Need1;
  steps[AfterF0][Cont90] = steps[AfterF0][ContA0] = Need2;
  steps[AfterF4][Cont80] = Need2;
  return steps;
}();

// One step per byte: the next state, kept multiplied by 256 so it indexes the table directly. Reject
// leads only to itself, so a whole string is walked without a branch and judged by its final state.
constexpr std::array<std::uint16_t, state_count * 256> utf8_table = [] {
  std::array<std::uint16_t, state_count * 256> table{};
  for (int state = 0; state < state_count; ++state) {
    for (int byte = 0; byte < 256; ++byte) {
      table[state * 256 + byte] = static_cast<std::uint16_t>(utf8_steps[state][utf8_classes[byte]] * 256);
    }
  }
  return table;
}();

}  // namespace

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept {
  const std::uint8_t* const p = bytes.data();
  const std::size_t size = bytes.size();
  std::size_t i = 0;
  // Long text is usually ASCII: skip it eight bytes at a time, up to the first block that is not.
  if (size >= 32) {
    for (; i + 8 <= size; i += 8) {
      std::uint64_t block;
      std::memcpy(&block, p + i, 8);
      if (block & 0x8080808080808080ull) break;
    }
  }
  unsigned state = Accept * 256;
  for (; i < size; ++i) state = utf8_table[state + p[i]];
  return state == Accept * 256;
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
