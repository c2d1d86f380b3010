/*
 * Checks that three views of the table list agree: table_index maps a name to a number, the
 * catalogue array holds the table's facts at that number, and TableSchema carries them as types
 * for compile-time use. The tests go from names to indexes, from entries to their key columns, and
 * through for_each_table, so that one index means the same table in all three.
 */
#include "module_bindings/catalogue.h"

#include <gtest/gtest.h>

namespace module_bindings {
namespace {

TEST(Catalogue, NamesAreFoundByExactBytesInByteOrder) {
  struct Case {
    std::string_view name;
    std::optional<std::size_t> index;
  };
  // The underscore sorts before the letter s, so my_quest_editor and my_quest_read come ahead of
  // my_quests. The near misses differ by case, a trailing space, a missing letter or a trailing
  // NUL, which the explicit length of 14 keeps in the view.
  const Case cases[] = {
      {"axe_definition", 0},
      {"my_quest_editor", 30},
      {"my_quest_read", 31},
      {"my_quests", 32},
      {"near_resource_orientation", 48},
      {"near_resource_scale", 49},
      {"shop_enchanted_gear", 61},
      {"shop_offer", 62},
      {"shop_rules", 63},
      {"world_config", 69},
      {"world_coordinates", 70},
      {"xp_threshold", 71},
      {"my_bank", 17},
      {"my_characters", 18},
      {"My_characters", std::nullopt},
      {"my_characters ", std::nullopt},
      {"my_character", std::nullopt},
      {std::string_view("my_characters\0", 14), std::nullopt},
      {"", std::nullopt},
      {"zzz", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(table_index(c.name), c.index);
  }
  for (const TableInfo& table : catalogue) EXPECT_EQ(table_index(table.name), table.index);
}

TEST(Catalogue, KeyedTablesAreExactlyTheDefinitionTables) {
  for (const TableInfo& table : catalogue) {
    SCOPED_TRACE(std::string(table.name));
    EXPECT_EQ(table.keyed(), table.group == TableGroup::DefinitionsAndRules);
  }
  EXPECT_EQ(catalogue[0].key_column, "item_id");
  EXPECT_EQ(catalogue[4].key_column, "tag");
  EXPECT_EQ(catalogue[15].key_column, "");
}

TEST(Catalogue, TablePerIndexCarriesRowTypeAndKeyGetter) {
  static_assert(std::is_same_v<TableSchema<15>::Row, PlayerAccount>);
  static_assert(std::is_same_v<TableSchema<18>::Row, CharacterSlot>);
  // Two tables may share a row type, so the row type alone does not identify a table.
  static_assert(std::is_same_v<TableSchema<16>::Row, TableSchema<34>::Row>);
  static_assert(!TableSchema<18>::keyed && TableSchema<62>::keyed);

  // The getter hands out the row's own field, not a copy.
  const EnchantingBalance balance{"fire", "source"};
  EXPECT_EQ(&TableSchema<4>::primary_key_getter(balance), &balance.tag);
  const ShopOffer offer{7, 1, 2, 3, 4, 5, {}};
  EXPECT_EQ(TableSchema<62>::primary_key_getter(offer), 7u);

  // Names are collected in visiting order, so the count and both ends show that the walk runs from
  // index 0 to 71.
  std::vector<std::string_view> names;
  for_each_table([&](auto table) {
    EXPECT_EQ(catalogue[decltype(table)::index].name, decltype(table)::name);
    names.push_back(decltype(table)::name);
  });
  ASSERT_EQ(names.size(), 72u);
  EXPECT_EQ(names.front(), "axe_definition");
  EXPECT_EQ(names.back(), "xp_threshold");
}

}  // namespace
}  // namespace module_bindings
