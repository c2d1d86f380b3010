#pragma once

// The game service's 71 row types and 11 nested record types, declared from schema.def. Each lives in a
// namespace of its own named after it (`module_bindings::character_slot_type::CharacterSlot`) and is also
// reachable as `module_bindings::CharacterSlot`. Copies are deep and equality compares every field.

#include "module_bindings/schema_types.h"
#include "spacetimedb/bsatn.h"
#include "spacetimedb/debug_text.h"

#include <expected>
#include <iosfwd>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace module_bindings {

#define F MODULE_BINDINGS_FIELD_MEMBER
#define MODULE_BINDINGS_RECORD(Type, module, members)     \
  namespace module {                                      \
  struct Type {                                           \
    members bool operator==(const Type&) const = default; \
  };                                                      \
  }                                                       \
  using module::Type;
#define NESTED(Type, module, length, members) MODULE_BINDINGS_RECORD(Type, module, members)
#define ROW(Type, module, length, members) MODULE_BINDINGS_RECORD(Type, module, members)
#include "module_bindings/schema.def"
#undef MODULE_BINDINGS_RECORD

}  // namespace module_bindings

#define F MODULE_BINDINGS_FIELD_VISIT
#define MODULE_BINDINGS_RECORD_PRODUCT(Type, module, visits)                                         \
  MODULE_BINDINGS_PRODUCT(                                                                           \
      module_bindings::module::Type, #Type, visits,                                                  \
      static constexpr std::string_view full_name = "network_spacetimedb::module_bindings::" #module \
                                                    "::" #Type;)
#define NESTED(Type, module, length, visits) MODULE_BINDINGS_RECORD_PRODUCT(Type, module, visits)
#define ROW(Type, module, length, visits) MODULE_BINDINGS_RECORD_PRODUCT(Type, module, visits)
#include "module_bindings/schema.def"
#undef MODULE_BINDINGS_RECORD_PRODUCT

namespace module_bindings {

// One of the 82 record types of the schema.
template <class T>
concept SchemaRecord = requires { spacetimedb::Product<T>::full_name; };

// The type's own name, as the diagnostic text shows it ("CharacterSlot").
template <SchemaRecord T>
inline constexpr std::string_view type_name = spacetimedb::Product<T>::name;

// The name that decode failures report
// ("network_spacetimedb::module_bindings::character_slot_type::CharacterSlot").
template <SchemaRecord T>
inline constexpr std::string_view full_type_name = spacetimedb::Product<T>::full_name;

// Decodes one T from the reader's position, its fields in declaration order, and advances past it. Bytes
// after the value stay unread; a failure returns the reader's error unchanged and keeps nothing.
template <SchemaRecord T>
spacetimedb::DecodeResult<T> decode_row(spacetimedb::Reader& reader) {
  return spacetimedb::decode<T>(reader);
}

template <SchemaRecord T>
spacetimedb::DecodeResult<T> decode_row(std::span<const std::uint8_t> bytes) {
  spacetimedb::Reader reader(bytes);
  return decode_row<T>(reader);
}

template <SchemaRecord T>
std::expected<std::vector<std::uint8_t>, spacetimedb::EncodeError> encode_row(const T& row) {
  return spacetimedb::encode(row);
}

// The diagnostic text form: "BankView { chest_id: 7, capacity: 40, placeholders: false, items: [] }".
template <SchemaRecord T>
std::string row_debug_text(const T& row) {
  return spacetimedb::debug_text(row);
}

// Writes the diagnostic text to the sink; false when the sink failed.
bool write_debug_text(std::string_view text, std::ostream& sink);

template <SchemaRecord T>
bool format_row_debug(const T& row, std::ostream& sink) {
  return write_debug_text(row_debug_text(row), sink);
}

// The deep copy the table cache keeps of a row.
template <SchemaRecord T>
T clone_row(const T& row) {
  return row;
}

// Each type's codec and text are compiled once, in types.cpp.
#define MODULE_BINDINGS_EXTERN(Type)                                                          \
  extern template spacetimedb::DecodeResult<Type> decode_row<Type>(spacetimedb::Reader&);     \
  extern template std::expected<std::vector<std::uint8_t>, spacetimedb::EncodeError> encode_row<Type>( \
      const Type&);                                                                           \
  extern template std::string row_debug_text<Type>(const Type&);
#define NESTED(Type, module, length, fields) MODULE_BINDINGS_EXTERN(Type)
#define ROW(Type, module, length, fields) MODULE_BINDINGS_EXTERN(Type)
#include "module_bindings/schema.def"
#undef MODULE_BINDINGS_EXTERN

}  // namespace module_bindings
