#pragma once

// BSATN, SpacetimeDB's compact binary encoding: a bounds-checked reader over a byte span, a writer, and a
// generic codec for the value types the game service uses (integers, bool, strings, byte strings, Option,
// Vec, Identity, Timestamp and records).
//
// A record type joins the codec by specialising `Product<T>` with its name and its fields in wire order:
//
//   template <> struct spacetimedb::Product<Point> {
//     static constexpr std::string_view name = "Point";
//     template <class V> static constexpr bool fields(V&& v) {
//       return v("x", &Point::x) && v("y", &Point::y);
//     }
//   };

#include <algorithm>
#include <array>
#include <bit>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <iosfwd>
#include <new>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace spacetimedb {

// The identity of a client: a 256-bit unsigned number, held as its 32 wire bytes, least significant first.
struct Identity {
  std::array<std::uint8_t, 32> bytes{};
  bool operator==(const Identity&) const = default;
  auto operator<=>(const Identity&) const = default;
};

// 64 lowercase hexadecimal digits, most significant first (the wire bytes in reverse order).
std::string to_hex(const Identity& identity);

// A point in time: microseconds since the Unix epoch.
struct Timestamp {
  std::int64_t micros_since_unix_epoch = 0;
  bool operator==(const Timestamp&) const = default;
  auto operator<=>(const Timestamp&) const = default;
};

// A 128-bit number in its 16 wire bytes, least significant first (connection ids).
using U128 = std::array<std::uint8_t, 16>;

struct DecodeError {
  enum class Kind : std::uint8_t {
    ShortInput,   // fewer bytes left than the next read needs
    InvalidBool,  // a bool byte other than 0 and 1
    InvalidTag,   // a sum tag outside the sum's variants
    InvalidUtf8,  // string bytes that are not UTF-8
    Allocation,   // no memory for a list's elements
  };
  Kind kind = Kind::ShortInput;
  // ShortInput: what was being read ("u8", "u32", "u256", "[u8]" …). InvalidTag: the sum ("option").
  std::string_view name;
  std::size_t needed = 0;  // ShortInput
  std::size_t left = 0;    // ShortInput
  std::uint8_t value = 0;  // InvalidBool: the byte. InvalidTag: the tag.

  static DecodeError short_input(std::string_view name, std::size_t needed, std::size_t left) {
    return {Kind::ShortInput, name, needed, left, 0};
  }
  static DecodeError invalid_bool(std::uint8_t byte) { return {Kind::InvalidBool, {}, 0, 0, byte}; }
  static DecodeError invalid_tag(std::uint8_t tag, std::string_view sum_name) {
    return {Kind::InvalidTag, sum_name, 0, 0, tag};
  }
  static DecodeError invalid_utf8() { return {Kind::InvalidUtf8, {}, 0, 0, 0}; }
  static DecodeError allocation() { return {Kind::Allocation, {}, 0, 0, 0}; }

  bool operator==(const DecodeError&) const = default;
};

std::string to_string(const DecodeError& error);
std::ostream& operator<<(std::ostream& out, const DecodeError& error);

template <class T>
using DecodeResult = std::expected<T, DecodeError>;

// The only way encoding fails: a string or list longer than a u32 can count.
struct EncodeError {
  bool operator==(const EncodeError&) const = default;
};
std::string to_string(const EncodeError& error);  // "len too long"
std::ostream& operator<<(std::ostream& out, const EncodeError& error);

bool is_valid_utf8(std::span<const std::uint8_t> bytes) noexcept;

// Reads values from the front of a byte span. Every read checks what is left first and never touches a
// byte past the end. A failed read returns false and leaves its reason in error(); the position is then
// unspecified and the reader should be dropped.
class Reader {
 public:
  Reader() = default;
  explicit Reader(std::span<const std::uint8_t> bytes) noexcept
      : pos_(bytes.data()), end_(bytes.data() + bytes.size()) {}

  std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - pos_); }
  std::span<const std::uint8_t> unread() const noexcept { return {pos_, remaining()}; }
  const DecodeError& error() const noexcept { return error_; }

  bool read(bool& out) {
    std::uint8_t byte = 0;
    if (!read(byte)) return false;
    if (byte > 1) [[unlikely]] return invalid_bool(byte);
    out = byte == 1;
    return true;
  }
  bool read(std::uint8_t& out) { return fixed(out, "u8"); }
  bool read(std::uint16_t& out) { return fixed(out, "u16"); }
  bool read(std::uint32_t& out) { return fixed(out, "u32"); }
  bool read(std::uint64_t& out) { return fixed(out, "u64"); }
  bool read(std::int8_t& out) { return fixed(out, "i8"); }
  bool read(std::int16_t& out) { return fixed(out, "i16"); }
  bool read(std::int32_t& out) { return fixed(out, "i32"); }
  bool read(std::int64_t& out) { return fixed(out, "i64"); }
  bool read(U128& out) { return raw(out.data(), out.size(), "u128"); }
  bool read(Identity& out) { return raw(out.bytes.data(), out.bytes.size(), "u256"); }
  bool read(Timestamp& out) { return read(out.micros_since_unix_epoch); }

  // A u32 length, then that many bytes, returned as a view into the input.
  bool read_bytes(std::span<const std::uint8_t>& out) {
    std::uint32_t length = 0;
    if (!read(length)) return false;
    if (remaining() < length) [[unlikely]] return short_input("[u8]", length);
    out = {pos_, length};
    pos_ += length;
    return true;
  }
  // A byte string whose bytes must be UTF-8, as a view into the input.
  bool read_string(std::string_view& out) {
    std::span<const std::uint8_t> bytes;
    if (!read_bytes(bytes)) return false;
    if (!is_valid_utf8(bytes)) [[unlikely]] return invalid_utf8();
    out = {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    return true;
  }
  bool read(std::string& out) {
    std::string_view text;
    if (!read_string(text)) return false;
    out = std::string(text);
    return true;
  }
  bool read(std::vector<std::uint8_t>& out) {
    std::span<const std::uint8_t> bytes;
    if (!read_bytes(bytes)) return false;
    out.assign(bytes.begin(), bytes.end());
    return true;
  }
  // The tag of an Option: true for some (0), false for none (1).
  bool read_option_tag(bool& present) {
    std::uint8_t tag = 0;
    if (!read(tag)) return false;
    if (tag > 1) [[unlikely]] return invalid_tag(tag, "option");
    present = tag == 0;
    return true;
  }
  // The next `count` bytes as a view, failing with the short-input error for `name`.
  bool take(std::size_t count, std::string_view name, std::span<const std::uint8_t>& out) {
    if (remaining() < count) [[unlikely]] return short_input(name, count);
    out = {pos_, count};
    pos_ += count;
    return true;
  }

  // Record a failure and return false, for readers of sums and other composite values built on this one.
  [[gnu::cold]] bool invalid_tag(std::uint8_t tag, std::string_view sum_name);
  bool fail(DecodeError error) {
    error_ = error;
    return false;
  }

 private:
  template <class T>
  bool fixed(T& out, std::string_view name) {
    if (remaining() < sizeof(T)) [[unlikely]] return short_input(name, sizeof(T));
    std::memcpy(&out, pos_, sizeof(T));
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) out = std::byteswap(out);
    pos_ += sizeof(T);
    return true;
  }
  bool raw(std::uint8_t* out, std::size_t count, std::string_view name) {
    if (remaining() < count) [[unlikely]] return short_input(name, count);
    std::memcpy(out, pos_, count);
    pos_ += count;
    return true;
  }
  [[gnu::cold]] bool short_input(std::string_view name, std::size_t needed);
  [[gnu::cold]] bool invalid_bool(std::uint8_t byte);
  [[gnu::cold]] bool invalid_utf8();

  const std::uint8_t* pos_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  DecodeError error_;
};

// Appends values to a growing byte buffer. A length that does not fit in a u32 marks the writer as failed:
// nothing of that value is written and finish() returns the error instead of partial bytes.
class Writer {
 public:
  Writer() = default;
  explicit Writer(std::size_t reserve) { bytes_.reserve(reserve); }

  void write(bool value) { write(static_cast<std::uint8_t>(value ? 1 : 0)); }
  void write(std::uint8_t value) { fixed(value); }
  void write(std::uint16_t value) { fixed(value); }
  void write(std::uint32_t value) { fixed(value); }
  void write(std::uint64_t value) { fixed(value); }
  void write(std::int8_t value) { fixed(value); }
  void write(std::int16_t value) { fixed(value); }
  void write(std::int32_t value) { fixed(value); }
  void write(std::int64_t value) { fixed(value); }
  void write(const U128& value) { write_raw(value); }
  void write(const Identity& value) { write_raw(value.bytes); }
  void write(Timestamp value) { write(value.micros_since_unix_epoch); }

  // The u32 length or element count in front of a string or list; false (and failed) when it is too big.
  bool write_length(std::size_t length) {
    if (length > UINT32_MAX) [[unlikely]] {
      failed_ = true;
      return false;
    }
    write(static_cast<std::uint32_t>(length));
    return true;
  }
  bool write_bytes(std::span<const std::uint8_t> bytes) {
    if (!write_length(bytes.size())) return false;
    write_raw(bytes);
    return true;
  }
  bool write_string(std::string_view text) {
    return write_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void write_option_tag(bool present) { write(static_cast<std::uint8_t>(present ? 0 : 1)); }
  void write_raw(std::span<const std::uint8_t> bytes) {
    if (bytes.empty()) return;
    const std::size_t at = bytes_.size();
    bytes_.resize(at + bytes.size());
    std::memcpy(bytes_.data() + at, bytes.data(), bytes.size());
  }

  bool failed() const noexcept { return failed_; }
  const std::vector<std::uint8_t>& bytes() const noexcept { return bytes_; }
  std::expected<std::vector<std::uint8_t>, EncodeError> finish() && {
    if (failed_) return std::unexpected(EncodeError{});
    return std::move(bytes_);
  }

 private:
  template <class T>
  void fixed(T value) {
    if constexpr (std::endian::native == std::endian::big && sizeof(T) > 1) value = std::byteswap(value);
    const std::size_t at = bytes_.size();
    bytes_.resize(at + sizeof(T));
    std::memcpy(bytes_.data() + at, &value, sizeof(T));
  }

  std::vector<std::uint8_t> bytes_;
  bool failed_ = false;
};

// ---- The generic codec ----------------------------------------------------------------------------------

// Specialised by every record type (see the top of this file).
template <class T>
struct Product;

template <class T>
concept IsProduct = requires { Product<T>::name; };

// Codec<T>: read(Reader&, T&) and write(Writer&, const T&) returning false on failure, plus the encoded
// length: the exact length when `fixed_size`, otherwise the least one (empty strings and lists, absent
// options).
template <class T>
struct Codec;

template <class T>
concept Encodable = requires { Codec<T>::min_size; };

template <class T>
bool read_value(Reader& reader, T& out) {
  return Codec<T>::read(reader, out);
}
template <class T>
bool write_value(Writer& writer, const T& value) {
  return Codec<T>::write(writer, value);
}

template <class T>
concept FixedWidth = std::same_as<T, bool> || std::same_as<T, std::uint8_t> || std::same_as<T, std::uint16_t> ||
                     std::same_as<T, std::uint32_t> || std::same_as<T, std::uint64_t> ||
                     std::same_as<T, std::int8_t> || std::same_as<T, std::int16_t> ||
                     std::same_as<T, std::int32_t> || std::same_as<T, std::int64_t> || std::same_as<T, U128> ||
                     std::same_as<T, Identity> || std::same_as<T, Timestamp>;

template <FixedWidth T>
struct Codec<T> {
  static constexpr std::size_t min_size = std::same_as<T, bool> ? 1 : sizeof(T);
  static constexpr bool fixed_size = true;
  static bool read(Reader& reader, T& out) { return reader.read(out); }
  static bool write(Writer& writer, const T& value) {
    writer.write(value);
    return true;
  }
};

template <>
struct Codec<std::string> {
  static constexpr std::size_t min_size = 4;
  static constexpr bool fixed_size = false;
  static bool read(Reader& reader, std::string& out) { return reader.read(out); }
  static bool write(Writer& writer, const std::string& value) { return writer.write_string(value); }
};

template <>
struct Codec<std::vector<std::uint8_t>> {
  static constexpr std::size_t min_size = 4;
  static constexpr bool fixed_size = false;
  static bool read(Reader& reader, std::vector<std::uint8_t>& out) { return reader.read(out); }
  static bool write(Writer& writer, const std::vector<std::uint8_t>& value) { return writer.write_bytes(value); }
};

template <Encodable T>
struct Codec<std::vector<T>> {
  static constexpr std::size_t min_size = 4;
  static constexpr bool fixed_size = false;
  static bool read(Reader& reader, std::vector<T>& out) {
    std::uint32_t count = 0;
    if (!reader.read(count)) return false;
    out.clear();
    // The count comes from the wire: reserve no more elements than the bytes left could hold.
    constexpr std::size_t element_min = Codec<T>::min_size > 0 ? Codec<T>::min_size : 1;
    out.reserve(std::min<std::size_t>(count, reader.remaining() / element_min));
    for (std::uint32_t i = 0; i < count; ++i) {
      if (!Codec<T>::read(reader, out.emplace_back())) return false;
    }
    return true;
  }
  static bool write(Writer& writer, const std::vector<T>& value) {
    if (!writer.write_length(value.size())) return false;
    for (const T& element : value) {
      if (!Codec<T>::write(writer, element)) return false;
    }
    return true;
  }
};

template <Encodable T>
struct Codec<std::optional<T>> {
  static constexpr std::size_t min_size = 1;
  static constexpr bool fixed_size = false;
  static bool read(Reader& reader, std::optional<T>& out) {
    bool present = false;
    if (!reader.read_option_tag(present)) return false;
    if (!present) {
      out.reset();
      return true;
    }
    return Codec<T>::read(reader, out.emplace());
  }
  static bool write(Writer& writer, const std::optional<T>& value) {
    writer.write_option_tag(value.has_value());
    return !value || Codec<T>::write(writer, *value);
  }
};

namespace detail {
template <class C, class M>
M member_type_of(M C::*);
template <auto Member>
using MemberType = decltype(member_type_of(Member));

template <class T>
constexpr std::pair<std::size_t, bool> product_size() {
  std::size_t size = 0;
  bool fixed = true;
  Product<T>::fields([&](std::string_view, auto member) {
    using Field = decltype(member_type_of(member));
    size += Codec<Field>::min_size;
    fixed = fixed && Codec<Field>::fixed_size;
    return true;
  });
  return {size, fixed};
}
}  // namespace detail

template <IsProduct T>
struct Codec<T> {
  static constexpr std::size_t min_size = detail::product_size<T>().first;
  static constexpr bool fixed_size = detail::product_size<T>().second;
  static bool read(Reader& reader, T& out) {
    return Product<T>::fields([&](std::string_view, auto member) { return read_value(reader, out.*member); });
  }
  static bool write(Writer& writer, const T& value) {
    return Product<T>::fields([&](std::string_view, auto member) { return write_value(writer, value.*member); });
  }
};

// Number of fields of a record.
template <IsProduct T>
constexpr std::size_t field_count() {
  std::size_t count = 0;
  Product<T>::fields([&](std::string_view, auto) { return ++count > 0; });
  return count;
}

// Decodes one T from the reader's position and advances past it; bytes after it stay unread.
template <Encodable T>
DecodeResult<T> decode(Reader& reader) {
  try {
    DecodeResult<T> result(std::in_place);  // decoded in place, returned without a move
    if (!Codec<T>::read(reader, *result)) return std::unexpected(reader.error());
    return result;
  } catch (const std::bad_alloc&) {
    return std::unexpected(DecodeError::allocation());
  } catch (const std::length_error&) {
    return std::unexpected(DecodeError::allocation());
  }
}

template <Encodable T>
DecodeResult<T> decode(std::span<const std::uint8_t> bytes) {
  Reader reader(bytes);
  return decode<T>(reader);
}

template <Encodable T>
std::expected<std::vector<std::uint8_t>, EncodeError> encode(const T& value) {
  Writer writer(Codec<T>::min_size);
  if (!Codec<T>::write(writer, value)) return std::unexpected(EncodeError{});
  return std::move(writer).finish();
}

}  // namespace spacetimedb
