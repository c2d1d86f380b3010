#pragma once

// The catalogue of the game service's 72 tables, made from schema.def: each table's name, row type, group
// and key column. The index of a table is its position in ascending byte order of the names; it orders
// every walk over the tables.
//
// Two views of the same list:
//   catalogue             a constant array of TableInfo, for code that needs names and groups at run time;
//   TableSchema<index>    the same entry with its row type and key getter, for code generated per table;
//                         for_each_table(f) calls f(TableSchema<i>{}) for i = 0 … 71 in order.

#include "module_bindings/types.h"

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>

namespace module_bindings {

enum class TableGroup : std::uint8_t {
  DefinitionsAndRules,  // no prefix; exactly these tables have a primary key
  PlayersOwn,           // my_…
  NearbyWorld,          // near_…
};

constexpr TableGroup table_group_of(std::string_view name) {
  if (name.starts_with("my_")) return TableGroup::PlayersOwn;
  if (name.starts_with("near_")) return TableGroup::NearbyWorld;
  return TableGroup::DefinitionsAndRules;
}

struct TableInfo {
  std::size_t index;
  std::string_view name;
  std::string_view row_type;
  TableGroup group;
  std::string_view key_column;  // empty for a table without a primary key

  constexpr bool keyed() const { return !key_column.empty(); }
};

#define KEY(column, type) #column
#define NO_KEY ""
#define TABLE(index, name, RowType, key) TableInfo{index, #name, #RowType, table_group_of(#name), key},
inline constexpr std::array catalogue{
#include "module_bindings/schema.def"
};

inline constexpr std::size_t table_count = catalogue.size();

// The catalogue index of a table name, compared as exact bytes; nullopt for a name not in the catalogue.
constexpr std::optional<std::size_t> table_index(std::string_view name) {
  std::size_t low = 0, high = table_count;
  while (low < high) {
    const std::size_t mid = (low + high) / 2;
    if (catalogue[mid].name < name) {
      low = mid + 1;
    } else {
      high = mid;
    }
  }
  if (low < table_count && catalogue[low].name == name) return low;
  return std::nullopt;
}

template <std::size_t Index>
struct TableSchema;

// Keyed tables add `Key`, `key_column` and `primary_key_getter`, a reference to the row's key field.
#define KEY(column, type)                                                          \
  static constexpr bool keyed = true;                                              \
  using Key = type;                                                                \
  static constexpr std::string_view key_column = #column;                          \
  static constexpr Key Row::*key_member = &Row::column;                            \
  static constexpr const Key& primary_key_getter(const Row& row) { return row.column; }
#define NO_KEY static constexpr bool keyed = false;
#define TABLE(i, table, RowType, key)                               \
  template <>                                                       \
  struct TableSchema<i> {                                           \
    using Row = RowType;                                            \
    static constexpr std::size_t index = i;                         \
    static constexpr std::string_view name = #table;                \
    static constexpr TableGroup group = table_group_of(#table);     \
    key                                                             \
  };
#include "module_bindings/schema.def"

template <class F>
constexpr void for_each_table(F&& f) {
  [&]<std::size_t... I>(std::index_sequence<I...>) { (f(TableSchema<I>{}), ...); }(
      std::make_index_sequence<table_count>{});
}

}  // namespace module_bindings
