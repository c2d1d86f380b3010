#pragma once

// The names that schema.def writes its field types in, and the pieces its users share.

#include "spacetimedb/bsatn.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace module_bindings {

using u8 = std::uint8_t;
using u16 = std::uint16_t;
using u32 = std::uint32_t;
using u64 = std::uint64_t;
using i16 = std::int16_t;
using i32 = std::int32_t;
using i64 = std::int64_t;
using String = std::string;
template <class T>
using Option = std::optional<T>;
template <class T>
using Vec = std::vector<T>;
using spacetimedb::Identity;
using spacetimedb::Timestamp;

}  // namespace module_bindings

// The struct of a record from its F(type, name) field list.
#define MODULE_BINDINGS_FIELD_MEMBER(type, name, ...) type name{};

// spacetimedb::Product<Type>, which gives a record its place in the generic codec and diagnostic text.
// `visits` is the field list expanded with MODULE_BINDINGS_FIELD_VISIT. Used at global scope.
#define MODULE_BINDINGS_FIELD_VISIT(type, name, ...) &&v(#name, &Self::name)
#define MODULE_BINDINGS_PRODUCT(QualifiedType, Name, visits, ...) \
  template <>                                                     \
  struct spacetimedb::Product<QualifiedType> {                    \
    using Self = QualifiedType;                                   \
    static constexpr std::string_view name = Name;                \
    __VA_ARGS__                                                   \
    template <class V>                                            \
    static constexpr bool fields([[maybe_unused]] V&& v) {        \
      return true visits;                                         \
    }                                                             \
  };
