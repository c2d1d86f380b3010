/*
 * Picks a text formatter for a value at compile time. debug_text starts an empty string, and
 * append_debug_text hands it to the DebugText specialization for the value's type. The
 * specializations for options, lists and records call append_debug_text again for what they hold,
 * so nested values append to the same string. A type without a matching specialization does not
 * compile, because the primary template is declared but never defined.
 */
#pragma once

// The diagnostic text form of BSATN values: records as `Name { field: value, … }`, options as `Some(…)` or
// `None`, lists as `[…]`, strings quoted with escapes, integers in decimal. Meant for logs; never parsed.

#include "spacetimedb/bsatn.h"

#include <charconv>
#include <concepts>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace spacetimedb {

template <class T>
struct DebugText;

template <class T>
void append_debug_text(std::string& out, const T& value) {
  DebugText<T>::append(out, value);
}

template <class T>
std::string debug_text(const T& value) {
  std::string out;
  append_debug_text(out, value);
  return out;
}

// The text in double quotes; quotes, backslashes and control characters escaped with a backslash.
void append_quoted(std::string& out, std::string_view text);

template <class T>
  requires(std::integral<T> && !std::same_as<T, bool>)
struct DebugText<T> {
  static void append(std::string& out, T value) {
    // The longest 64-bit values, such as -9223372036854775808, take 20 characters, so to_chars has
    // room and its error code needs no check.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
    out.append(digits, end);
  }
};

template <>
struct DebugText<bool> {
  static void append(std::string& out, bool value) { out += value ? "true" : "false"; }
};

template <>
struct DebugText<std::string> {
  static void append(std::string& out, const std::string& value) { append_quoted(out, value); }
};

template <>
struct DebugText<Identity> {
  static void append(std::string& out, const Identity& value) {
    out += "Identity(";
    out += to_hex(value);
    out += ')';
  }
};

template <>
struct DebugText<Timestamp> {
  static void append(std::string& out, Timestamp value) {
    out += "Timestamp { __timestamp_micros_since_unix_epoch__: ";
    append_debug_text(out, value.micros_since_unix_epoch);
    out += " }";
  }
};

template <class T>
struct DebugText<std::optional<T>> {
  static void append(std::string& out, const std::optional<T>& value) {
    if (!value) {
      out += "None";
      return;
    }
    out += "Some(";
    append_debug_text(out, *value);
    out += ')';
  }
};

template <class T>
struct DebugText<std::vector<T>> {
  // An empty list gives "[]"; the separator goes before each element but the first, so two
  // elements 1 and 2 give "[1, 2]".
  static void append(std::string& out, const std::vector<T>& value) {
    out += '[';
    for (std::size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      append_debug_text(out, value[i]);
    }
    out += ']';
  }
};

template <IsProduct T>
struct DebugText<T> {
  static void append(std::string& out, const T& value) {
    out += Product<T>::name;
    bool first = true;
    Product<T>::fields([&](std::string_view name, auto member) {
      // The first field opens the brace and later ones add a comma, as in "Name { a: 1, b: 2 }". A
      // record without fields leaves first true and prints its bare name, with no braces.
      out += first ? " { " : ", ";
      first = false;
      out += name;
      out += ": ";
      append_debug_text(out, value.*member);
      return true;
    });
    if (!first) out += " }";
  }
};

}  // namespace spacetimedb
