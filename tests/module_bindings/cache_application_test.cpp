// Applying parsed updates to the table caches: key indexes, pairing of updates, order of the walk.
#include "hex.h"
#include "module_bindings/cache_application.h"
#include "module_bindings/contexts.h"

#include <gtest/gtest.h>

using namespace module_bindings;
namespace sdb = spacetimedb;

namespace {

// Pairs a row with its own encoding, the form in which a parsed update carries it. Equal rows give
// equal bytes, which is what the cache counts by.
template <class Row>
EncodedRow<Row> encoded(const Row& row) {
  return EncodedRow<Row>{encode_row(row).value(), row};
}

// Only item and price vary. Since item_id is the key, offer(7, 10) and offer(7, 12) are two
// versions of one row.
ShopOffer offer(std::uint32_t item, std::uint32_t price) { return ShopOffer{item, price, 1, 1, 1, 60, {}}; }
// near_furnace has no key, so furnace(3, 1) and furnace(3, 2) are unrelated rows although they
// share an id.
Furnace furnace(std::uint32_t id, std::uint16_t x) { return Furnace{id, x, 0, 0, 1000}; }

// The table caches must exist before the first update is applied, so the constructor creates them.
// A test that applies several updates builds up state in this one cache.
struct Fixture {
  sdb::ClientCache cache;
  Fixture() { create_table_caches(cache); }
  DbDiff apply(const DbUpdate& update) { return apply_db_update_to_cache(update, cache); }
};

}  // namespace

TEST(CacheApplication, EveryTableHasACacheAndEveryKeyedTableItsIndex) {
  Fixture f;
  EXPECT_EQ(f.cache.table_count(), 72u);
  std::size_t keyed = 0;
  // The argument matters only for its type, which carries the table's name, row type and key. A
  // failed ASSERT inside the lambda leaves that one call, so the walk still goes on to the next
  // table.
  for_each_table([&](auto table) {
    using T = decltype(table);
    const auto* cache = f.cache.find<typename T::Row>(T::name);
    ASSERT_NE(cache, nullptr) << T::name;
    if constexpr (T::keyed) {
      ++keyed;
      EXPECT_EQ(cache->index_columns(), std::vector<std::string>{std::string(T::key_column)}) << T::name;
    } else {
      EXPECT_TRUE(cache->index_columns().empty()) << T::name;
    }
  });
  EXPECT_EQ(keyed, 29u);
  EXPECT_EQ(f.cache.find<ItemDefinition>("item_definition")->index_columns(), std::vector<std::string>{"item_id"});
  EXPECT_EQ(f.cache.find<EnchantingBalance>("enchanting_balance")->index_columns(), std::vector<std::string>{"tag"});
}

TEST(CacheApplication, AnEmptyUpdateChangesNothing) {
  Fixture f;
  DbDiff diff = f.apply(empty_db_update());
  // The table's index selects its field of the diff at compile time, so the check reaches tables
  // that no other test here fills.
  for_each_table([&](auto table) { EXPECT_TRUE(DbDiffField<decltype(table)::index>::get(diff).empty()); });
}

TEST(CacheApplication, ADeleteAndInsertOfOneKeyIsAnUpdateOnlyInKeyedTables) {
  Fixture f;
  DbUpdate first;
  first.shop_offer.inserts = {encoded(offer(7, 10)), encoded(offer(8, 10))};
  first.near_furnace.inserts = {encoded(furnace(3, 1))};
  f.apply(first);

  // Key 7 stands on both sides with a new price, key 8 is only deleted and key 9 only inserted.
  // That should give one update, one delete and one insert for the offers.
  DbUpdate second;
  second.shop_offer.deletes = {encoded(offer(7, 10)), encoded(offer(8, 10))};
  second.shop_offer.inserts = {encoded(offer(7, 12)), encoded(offer(9, 10))};
  second.near_furnace.deletes = {encoded(furnace(3, 1))};
  second.near_furnace.inserts = {encoded(furnace(3, 2))};
  DbDiff diff = f.apply(second);

  ASSERT_EQ(diff.shop_offer.updates.size(), 1u);
  // In an update pair, first is the row that was held and second the row that takes its place.
  EXPECT_EQ(diff.shop_offer.updates[0].first->buy_price, 10u);
  EXPECT_EQ(diff.shop_offer.updates[0].second->buy_price, 12u);
  ASSERT_EQ(diff.shop_offer.deletes.size(), 1u);
  EXPECT_EQ(diff.shop_offer.deletes[0]->item_id, 8u) << "different keys stay a delete and an insert";
  ASSERT_EQ(diff.shop_offer.inserts.size(), 1u);
  EXPECT_EQ(diff.shop_offer.inserts[0]->item_id, 9u);
  // Furnace 3 is also on both sides, but without a key nothing links the two rows, so they are
  // reported separately.
  EXPECT_EQ(diff.near_furnace.deletes.size(), 1u);
  EXPECT_EQ(diff.near_furnace.inserts.size(), 1u);
  EXPECT_TRUE(diff.near_furnace.updates.empty());

  // Two offers less two deletes plus two inserts leaves 7 and 9. The lookups go through the
  // item_id index, which must lead to the new row for 7 and give null for the removed 8.
  const auto* offers = f.cache.find<ShopOffer>("shop_offer");
  EXPECT_EQ(offers->size(), 2u);
  EXPECT_EQ(offers->find<std::uint32_t>("item_id", 7u)->buy_price, 12u);
  EXPECT_EQ(offers->find<std::uint32_t>("item_id", 8u), nullptr);
}

TEST(CacheApplication, ADuplicateKeyReplacesTheRowItHolds) {
  Fixture f;
  DbUpdate first;
  first.shop_offer.inserts = {encoded(offer(7, 10))};
  f.apply(first);
  DbUpdate second;  // a new row for key 7 without the old one's delete
  second.shop_offer.inserts = {encoded(offer(7, 15))};
  DbDiff diff = f.apply(second);
  // The row already held under key 7 becomes the old half of an update, though no delete named it.
  ASSERT_EQ(diff.shop_offer.updates.size(), 1u);
  EXPECT_EQ(diff.shop_offer.updates[0].first->buy_price, 10u);
  EXPECT_EQ(diff.shop_offer.updates[0].second->buy_price, 15u);
  // One row remains: had the old one stayed beside its replacement, the table would hold two rows
  // for one key.
  const auto rows = f.cache.rows<ShopOffer>("shop_offer");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].buy_price, 15u);
}

// Each insert of identical bytes raises a count and each delete lowers it. The diff reports a row
// only when it appears or finally goes: here the count runs 2, 1, 0.
TEST(CacheApplication, RowsAreCountedByTheirBytes) {
  Fixture f;
  DbUpdate twice;
  twice.near_furnace.inserts = {encoded(furnace(3, 1)), encoded(furnace(3, 1))};
  DbDiff diff = f.apply(twice);
  EXPECT_EQ(diff.near_furnace.inserts.size(), 1u) << "one row, held twice";
  DbUpdate once;
  once.near_furnace.deletes = {encoded(furnace(3, 1)), encoded(furnace(4, 1))};  // the second was never held
  // The count of furnace 3 falls from 2 to 1, so the row stays and no delete is reported. Deleting
  // furnace 4, which has no count, has no effect.
  diff = f.apply(once);
  EXPECT_TRUE(diff.near_furnace.deletes.empty());
  EXPECT_EQ(f.cache.rows<Furnace>("near_furnace").size(), 1u);
  // The same update again takes the count from 1 to 0. Now the delete is reported, once, and the
  // table is empty.
  diff = f.apply(once);
  EXPECT_EQ(diff.near_furnace.deletes.size(), 1u);
  EXPECT_TRUE(f.cache.rows<Furnace>("near_furnace").empty());
}

TEST(CacheApplication, CallbacksRunInPlainCatalogueOrder) {
  Fixture f;
  DbUpdate update;
  update.axe_definition.inserts = {encoded(AxeDefinition{1, 2})};
  update.my_appearance.inserts = {encoded(CharacterAppearance{1, {1}})};
  update.near_appearance.inserts = {encoded(CharacterAppearance{2, {2}})};
  update.shop_offer.inserts = {encoded(offer(1, 1))};
  update.xp_threshold.inserts = {encoded(XpThreshold{2, 83})};
  DbDiff diff = f.apply(update);

  sdb::RowCallbacks callbacks;
  std::vector<std::string> log;
  // The inner lambda copies the table name because it outlives the parameter, but refers to log,
  // which must outlive the callbacks. Its generic row parameter lets it serve tables of different
  // row types.
  auto note = [&](std::string table) { return [&log, table](const RowEventContext&, const auto&) { log.push_back(table); }; };
  // Callbacks are registered in the reverse of the expected order, with ids 1 to 5 running the
  // same way, so neither registration order nor id order could produce the expected log.
  callbacks.table<RowEventContext, XpThreshold>("xp_threshold").on_insert.emplace_back(1, note("xp_threshold"));
  callbacks.table<RowEventContext, ShopOffer>("shop_offer").on_insert.emplace_back(2, note("shop_offer"));
  callbacks.table<RowEventContext, CharacterAppearance>("near_appearance").on_insert.emplace_back(3, note("near_appearance"));
  callbacks.table<RowEventContext, CharacterAppearance>("my_appearance").on_insert.emplace_back(4, note("my_appearance"));
  callbacks.table<RowEventContext, AxeDefinition>("axe_definition").on_insert.emplace_back(5, note("axe_definition"));
  dispatch_row_callbacks(diff, RowEventContext{}, callbacks);
  EXPECT_EQ(log, (std::vector<std::string>{"axe_definition", "my_appearance", "near_appearance", "shop_offer", "xp_threshold"}));
}
