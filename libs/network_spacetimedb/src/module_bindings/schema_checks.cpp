// Compile-time checks of schema.def: a mistyped field, length, offset, key or order fails the build here.

#include "module_bindings/catalogue.h"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <type_traits>

namespace module_bindings {
namespace {

using spacetimedb::Codec;

// How schema.def states a record's length: bytes is the minimum, and exact is true when every
// value takes just that many.
struct EncodedLength {
  std::size_t bytes;
  bool exact;
};
#define EXACTLY(n) EncodedLength{n, true}
#define AT_LEAST(n) EncodedLength{n, false}

// Both halves must agree: a fixed-length type stated with AT_LEAST fails even if its byte count is
// right.
template <class T>
constexpr bool has_length(EncodedLength length) {
  return Codec<T>::min_size == length.bytes && Codec<T>::fixed_size == length.exact;
}

// A fixed-length record states every field's offset and a variable-length one none; the stated offsets
// must be where the fields fall.
struct OffsetCheck {
  // Sum of the minimum sizes of the fields seen so far, which is the next field's offset as long
  // as those fields are of fixed length.
  std::size_t at = 0;
  std::size_t fields = 0;
  std::size_t offsets = 0;
  bool in_place = true;

  template <class Field>
  constexpr void field(std::optional<std::size_t> offset) {
    ++fields;
    // Tests whether an offset was stated, not its value, so a first field's stated 0 counts.
    if (offset) {
      ++offsets;
      in_place = in_place && *offset == at;
    }
    // Advances for each field, stated or not. A u32, a u8 and a u64 must state 0, 4 and 5, and at
    // ends at 13.
    at += Codec<Field>::min_size;
  }
  constexpr bool ok(EncodedLength length) const { return in_place && offsets == (length.exact ? fields : 0); }
};

// CharacterSlot lives in character_slot_type.
constexpr bool module_named_after(std::string_view type, std::string_view module) {
  // Walks both names together. For CharacterSlot, 'C' wants 'c', "haracter" matches as it is, 'S'
  // wants '_' and then 's', "lot" matches, and what is left of the module name has to be exactly
  // "_type".
  std::size_t at = 0;
  // The bounds test comes first, so a module name that is too short gives false instead of being
  // read past its end.
  auto next = [&](char c) { return at < module.size() && module[at++] == c; };
  for (std::size_t i = 0; i < type.size(); ++i) {
    const char c = type[i];
    if (c >= 'A' && c <= 'Z') {
      if (i > 0 && !next('_')) return false;
      if (!next(static_cast<char>(c - 'A' + 'a'))) return false;
    } else if (!next(c)) {
      return false;
    }
  }
  return module.substr(at) == "_type";
}

// Without a stated offset the braces are empty and the optional holds no value, so variable-length
// records need no placeholder.
#define F(type, name, ...) check.field<type>(std::optional<std::size_t>{__VA_ARGS__});
#define CHECK_RECORD(Type, module, length, fields)                                               \
  static_assert(has_length<Type>(length), #Type ": encoded length differs from the stated one"); \
  static_assert(                                                                                 \
      [] {                                                                                       \
        OffsetCheck check;                                                                       \
        fields return check.ok(length);                                                          \
      }(),                                                                                       \
      #Type ": field offsets differ from the stated ones");                                      \
  static_assert(module_named_after(#Type, #module), #Type ": namespace not named after the type");
#define NESTED CHECK_RECORD
#define ROW CHECK_RECORD
#include "module_bindings/schema.def"
#undef CHECK_RECORD

// ---- Types ----

#define NESTED(Type, module, length, fields) #Type,
// The elements deduce to const char*. The checks below take each one as a string_view, so that the
// text is compared and not the pointer.
constexpr std::array nested_types{
#include "module_bindings/schema.def"
};
#define ROW(Type, module, length, fields) #Type,
constexpr std::array row_types{
#include "module_bindings/schema.def"
};
// 70 row types with one table each, plus CharacterAppearance with two, make the 72 tables of the
// catalogue.
static_assert(row_types.size() == 71);
static_assert(nested_types.size() == 11);

constexpr std::size_t tables_of(std::string_view row_type) {
  return static_cast<std::size_t>(std::count_if(catalogue.begin(), catalogue.end(),
                                                [&](const TableInfo& t) { return t.row_type == row_type; }));
}

// Every row type serves one table, but CharacterAppearance serves my_appearance and near_appearance; no
// nested type is the row type of a table.
static_assert(std::all_of(row_types.begin(), row_types.end(), [](std::string_view type) {
  return tables_of(type) == (type == "CharacterAppearance" ? 2u : 1u);
}));
static_assert(catalogue[16].name == "my_appearance" && catalogue[16].row_type == "CharacterAppearance");
static_assert(catalogue[34].name == "near_appearance" && catalogue[34].row_type == "CharacterAppearance");
static_assert(std::none_of(nested_types.begin(), nested_types.end(),
                           [](std::string_view type) { return tables_of(type) > 0; }));

// Types whose fields have the same types in the same order share their bytes. Exactly these groups exist.
#define F(type, name, ...) #type ","
// Adjacent literals join, so a record of a u32 and a u64 gets the fields text "u32,u64,". Field
// names and offsets are left out, and types are compared as they are spelled in schema.def.
#define LAYOUT(Type, module, length, fields) Layout{#Type, fields},
#define NESTED LAYOUT
#define ROW LAYOUT
struct Layout {
  std::string_view type;
  std::string_view fields;
};
constexpr std::array layouts{
#include "module_bindings/schema.def"
};
#undef LAYOUT

// Types with the same number share a layout. The numbers mean nothing else, but must not be
// negative, since layout_group returns -1 for a type without a group.
struct LayoutGroupMember {
  int group;
  std::string_view type;
};
constexpr LayoutGroupMember identical_layouts[] = {
    {0, "BankChest"},         {0, "Furnace"},          {0, "QuestObject"},
    {1, "EditorHead"},        {1, "PlayerPopulation"}, {1, "ServerPopulation"},
    {2, "FishingCatalogState"}, {2, "GearCatalogState"},
    {3, "ProductionStation"}, {3, "ResourceOrientation"}, {3, "ResourceScale"}, {3, "SmeltingIngredient"},
};

constexpr int layout_group(std::string_view type) {
  for (const LayoutGroupMember& member : identical_layouts) {
    if (member.type == type) return member.group;
  }
  return -1;
}

// Fails in both directions: BankChest and Furnace must have equal field texts, and two types not
// listed in one group must not. A new record that happens to match another's layout therefore
// stops the build until it is listed.
constexpr bool layouts_shared_exactly_within_groups() {
  for (const Layout& a : layouts) {
    for (const Layout& b : layouts) {
      if (a.type == b.type) continue;
      // Without the >= 0 test, two ungrouped types would both give -1 and pass for one group.
      const bool same_group = layout_group(a.type) >= 0 && layout_group(a.type) == layout_group(b.type);
      if ((a.fields == b.fields) != same_group) return false;
    }
  }
  return true;
}
// The 71 row types and the 11 nested types together.
static_assert(layouts.size() == 82);
static_assert(layouts_shared_exactly_within_groups());

// ---- The catalogue ----

static_assert(table_count == 72);

constexpr std::size_t tables_named(std::string_view name) {
  return static_cast<std::size_t>(
      std::count_if(catalogue.begin(), catalogue.end(), [&](const TableInfo& t) { return t.name == name; }));
}
// Gives catalogue.size() for a name that is not there and the first position for a repeated one,
// so a repeat shows up directly only in tables_named.
constexpr std::size_t position_of(std::string_view name) {
  return static_cast<std::size_t>(
      std::find_if(catalogue.begin(), catalogue.end(), [&](const TableInfo& t) { return t.name == name; }) -
      catalogue.begin());
}

// Each name once, the stated index its position, and the names in byte order: string_view compares
// bytes, so '_' (0x5F) sorts before every lowercase letter.
#define TABLE(i, table, Row, key)                                                                         \
  static_assert(tables_named(#table) == 1, #table ": more than one table has this name");                \
  static_assert(position_of(#table) == i, #table ": the stated index differs from its catalogue position"); \
  static_assert(position_of(#table) == 0 || catalogue[position_of(#table) - 1].name < #table,            \
                #table ": not in byte order after the table before it");
#include "module_bindings/schema.def"
// my_quests comes last because its ninth byte, 's' (0x73), is above the '_' (0x5F) of the other
// two.
static_assert(catalogue[30].name == "my_quest_editor" && catalogue[31].name == "my_quest_read" &&
              catalogue[32].name == "my_quests");
// The names part at the ninth byte, where 'n' sorts before 'o'.
static_assert(catalogue[69].name == "world_config" && catalogue[70].name == "world_coordinates");

constexpr std::size_t count_group(TableGroup group) {
  return static_cast<std::size_t>(
      std::count_if(catalogue.begin(), catalogue.end(), [&](const TableInfo& t) { return t.group == group; }));
}
// 29, 20 and 23 add up to the 72 tables, so none lies outside these three groups.
static_assert(count_group(TableGroup::DefinitionsAndRules) == 29);
static_assert(count_group(TableGroup::PlayersOwn) == 20);
static_assert(count_group(TableGroup::NearbyWorld) == 23);
// Holds in both directions, so the 29 tables of that group have a key and the other 43 have none.
static_assert(std::all_of(catalogue.begin(), catalogue.end(), [](const TableInfo& t) {
  return t.keyed() == (t.group == TableGroup::DefinitionsAndRules);
}));

// Names are 7 (my_bank) to 25 (near_resource_orientation) bytes long.
constexpr auto shorter = [](const TableInfo& a, const TableInfo& b) { return a.name.size() < b.name.size(); };
// min_element returns the first of equally short names, so another 7-byte name earlier in the
// catalogue would fail here as well.
static_assert(std::min_element(catalogue.begin(), catalogue.end(), shorter)->name == "my_bank");
static_assert(std::max_element(catalogue.begin(), catalogue.end(), shorter)->name == "near_resource_orientation");

template <class Row>
constexpr std::string_view first_field_name() {
  std::string_view first;
  spacetimedb::Product<Row>::fields([&](std::string_view name, auto) {
    first = name;
    // Ends the visit after one field; further calls would overwrite first with later names.
    return false;
  });
  return first;
}

// The key column is the row type's first field, and of the stated type.
template <class Table>
constexpr bool key_is_first_field() {
  if constexpr (Table::keyed) {
    using Row = typename Table::Row;
    // remove_const_t drops a const on key_member itself, which is_same would otherwise count as a
    // different type.
    return first_field_name<Row>() == Table::key_column &&
           std::is_same_v<std::remove_const_t<decltype(Table::key_member)>, typename Table::Key Row::*>;
  } else {
    return true;
  }
}
#define TABLE(i, table, Row, key) \
  static_assert(key_is_first_field<TableSchema<i>>(), #table ": the key is not the row type's first field");
#include "module_bindings/schema.def"

template <class Key>
constexpr std::size_t tables_keyed_by() {
  std::size_t count = 0;
  for_each_table([&](auto table) {
    using Table = decltype(table);
    // The constexpr branch discards the comparison for unkeyed tables, so those need no Key type
    // to compile.
    if constexpr (Table::keyed) count += std::is_same_v<typename Table::Key, Key> ? 1 : 0;
  });
  return count;
}
// 11, 1, 15, 1 and 1 add up to the 29 keyed tables, so no other key type is in use. A table that
// changes its key type has to be moved from one count to another.
static_assert(tables_keyed_by<u8>() == 11);
static_assert(tables_keyed_by<u16>() == 1);
static_assert(tables_keyed_by<u32>() == 15);
static_assert(tables_keyed_by<u64>() == 1);
static_assert(tables_keyed_by<String>() == 1);

}  // namespace
}  // namespace module_bindings
