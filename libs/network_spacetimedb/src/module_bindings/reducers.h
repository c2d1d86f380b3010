#pragma once

// The game service's 76 reducers as one tagged union, ReducerInvocation: one variant per reducer with its
// arguments as fields, the variant number being the position of the reducer's name in byte order.

#include "module_bindings/schema_types.h"
#include "spacetimedb/bsatn.h"
#include "spacetimedb/debug_text.h"

#include <array>
#include <expected>
#include <iosfwd>
#include <string_view>
#include <variant>
#include <vector>

namespace module_bindings {

#define F MODULE_BINDINGS_FIELD_MEMBER
#define REDUCER(index, name, Variant, length, fields) \
  struct Variant {                                    \
    fields bool operator==(const Variant&) const = default; \
  };
#include "module_bindings/schema.def"

namespace detail {
template <class First, class... Rest>
struct VariantOfRest {
  using type = std::variant<Rest...>;
};
}  // namespace detail

#define REDUCER(index, name, Variant, length, fields) , Variant
using ReducerInvocation = detail::VariantOfRest<void
#include "module_bindings/schema.def"
                                                >::type;

#define REDUCER(index, name, Variant, length, fields) std::string_view{#name},
inline constexpr std::array reducer_names{
#include "module_bindings/schema.def"
};

inline constexpr std::size_t reducer_count = reducer_names.size();

// The name the service knows the reducer by ("create_character").
constexpr std::string_view reducer_wire_name(const ReducerInvocation& invocation) {
  return reducer_names[invocation.index()];
}

// The arguments' BSATN, back to back in declaration order: no tag, no count, no overall length. Fails only
// for a string or list longer than a u32 can count ("len too long").
std::expected<std::vector<std::uint8_t>, spacetimedb::EncodeError> encode_reducer_args(
    const ReducerInvocation& invocation);

// "CloseBank" for a reducer without arguments, otherwise like `CreateCharacter { name: "Ada" }`.
std::string reducer_invocation_text(const ReducerInvocation& invocation);
bool format_reducer_invocation(const ReducerInvocation& invocation, std::ostream& sink);

}  // namespace module_bindings

#define F MODULE_BINDINGS_FIELD_VISIT
#define REDUCER(index, name, Variant, length, visits) \
  MODULE_BINDINGS_PRODUCT(module_bindings::Variant, #Variant, visits)
#include "module_bindings/schema.def"
