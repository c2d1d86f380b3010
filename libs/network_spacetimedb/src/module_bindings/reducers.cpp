/*
 * Encodes a reducer call's arguments, renders a call as text, and checks the reducer list while
 * compiling. Both run-time conversions visit the active alternative of ReducerInvocation and hand
 * its struct to generic code, so a new reducer needs no branch of its own in them. The
 * static_asserts expand schema.def once more and compare each entry's number, name, length and
 * field offsets with what the generated types yield; a mismatch stops the build.
 */
#include "module_bindings/reducers.h"

#include "module_bindings/types.h"

#include <algorithm>

namespace module_bindings {

std::expected<std::vector<std::uint8_t>, spacetimedb::EncodeError> encode_reducer_args(
    const ReducerInvocation& invocation) {
  // The bytes do not say which reducer they belong to, so whoever sends them also needs
  // reducer_wire_name of the same invocation.
  return std::visit([](const auto& args) { return spacetimedb::encode(args); }, invocation);
}

std::string reducer_invocation_text(const ReducerInvocation& invocation) {
  return std::visit(
      [](const auto& args) -> std::string {
        using Args = std::decay_t<decltype(args)>;
        if constexpr (spacetimedb::field_count<Args>() == 0) {
          return std::string(spacetimedb::Product<Args>::name);
        } else {
          return spacetimedb::debug_text(args);
        }
      },
      invocation);
}

bool format_reducer_invocation(const ReducerInvocation& invocation, std::ostream& sink) {
  return write_debug_text(reducer_invocation_text(invocation), sink);
}

// ---- What the build checks of the reducer list ----

namespace {

static_assert(reducer_count == 76);
// reducer_wire_name subscripts reducer_names with the variant's index, which stays in range only
// while both have the same size.
static_assert(std::variant_size_v<ReducerInvocation> == reducer_count);
// is_sorted alone would accept equal neighbours; adjacent_find rules those out, so the names
// ascend strictly.
static_assert(std::is_sorted(reducer_names.begin(), reducer_names.end()) &&
              std::adjacent_find(reducer_names.begin(), reducer_names.end()) == reducer_names.end());

// create_character is CreateCharacter.
constexpr bool camel_case_of(std::string_view wire, std::string_view variant) {
  // Counts the variant letters matched so far. For create_character, 'c' must match 'C', "reate"
  // matches as it is, '_' is skipped and sets start, and the next 'c' must match 'C' again.
  std::string_view::size_type at = 0;
  bool start = true;
  for (char c : wire) {
    if (c == '_') {
      start = true;
      continue;
    }
    const char want = start && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    if (at >= variant.size() || variant[at++] != want) return false;
    start = false;
  }
  // Letters left over in the variant name fail too: CreateCharacter has to be used up at 15.
  return at == variant.size();
}

struct ArgsLength {
  std::size_t bytes;
  bool exact;
};
#define EXACTLY(n) ArgsLength{n, true}
#define AT_LEAST(n) ArgsLength{n, false}

template <class Field>
constexpr std::size_t field_at(std::size_t& at, std::size_t stated, bool& in_place, std::size_t& offsets) {
  // Compares before advancing: for a u32 followed by a u64 the stated offsets must be 0 and 4, and
  // at ends at 12.
  in_place = in_place && stated == at;
  ++offsets;
  at += spacetimedb::Codec<Field>::min_size;
  return at;
}

// A field without a stated offset expands to nothing, so it neither advances at nor counts. In a
// fixed-length reducer that leaves offsets below field_count and fails the check; in a
// variable-length one offsets has to stay 0.
#define F(type, name, ...) __VA_OPT__(field_at<type>(at, __VA_ARGS__, in_place, offsets);)
#define REDUCER(index, name, Variant, length, fields)                                                          \
  static_assert(std::is_same_v<std::variant_alternative_t<index, ReducerInvocation>, Variant>,                 \
                #name ": not at its stated variant number");                                                   \
  static_assert(reducer_names[index] == std::string_view{#name});                                              \
  static_assert(camel_case_of(#name, #Variant), #Variant ": not the CamelCase of " #name);                    \
  static_assert(spacetimedb::Codec<Variant>::min_size == length.bytes &&                                       \
                    spacetimedb::Codec<Variant>::fixed_size == length.exact,                                   \
                #name ": argument length differs from the stated one");                                        \
  static_assert(                                                                                               \
      [] {                                                                                                     \
        std::size_t at = 0, offsets = 0;                                                                       \
        bool in_place = true;                                                                                  \
        fields return in_place && offsets == (length.exact ? spacetimedb::field_count<Variant>() : 0);         \
      }(),                                                                                                     \
      #name ": argument offsets differ from the stated ones");
#include "module_bindings/schema.def"

static_assert(reducer_names[0] == "activate_ability" && reducer_names[75] == "walk_to");
// Pins the two reducers that have call functions of their own. One new name sorting before
// create_character would shift it to 18 and fail here until the numbers are updated.
static_assert(reducer_names[17] == "create_character" && reducer_names[30] == "enter_lobby");

}  // namespace

}  // namespace module_bindings
