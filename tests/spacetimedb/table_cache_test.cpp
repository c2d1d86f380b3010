// What one update does to a keyed table cache, and what the row callbacks are told: per key, the change
// from the cache before the update to the cache after it.
#include "spacetimedb/row_callbacks.h"
#include "spacetimedb/table_cache.h"

#include <gtest/gtest.h>

using namespace spacetimedb;

namespace {

struct Offer {
  std::uint32_t item_id = 0;
  std::uint32_t price = 0;
};
// Returns a reference into the row, and serves both as the key of the unique index and as the key
// by which deletes and inserts are paired.
const std::uint32_t& item_id(const Offer& o) { return o.item_id; }

// Packs id and price as little-endian 32-bit values: offer(7, 10) gives 07 00 00 00 0a 00 00 00
// beside the decoded row. Two offers with one key but different prices thus differ in their bytes.
EncodedRow<Offer> offer(std::uint32_t id, std::uint32_t price) {
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t v : {id, price})
    for (int b = 0; b < 4; ++b) bytes.push_back(static_cast<std::uint8_t>(v >> (8 * b)));
  return {bytes, {id, price}};
}

std::string text(const Offer& o) { return "(" + std::to_string(o.item_id) + "," + std::to_string(o.price) + ")"; }

struct Table {
  TableCache<Offer> cache;
  RowCallbacks callbacks;
  std::vector<std::string> log;

  Table() {
    cache.add_unique_index<std::uint32_t>("item_id", &item_id);
    // The types and the table name here must match those given to invoke() in apply(). The
    // callbacks hold `this`, so a Table must stay where it was built.
    auto& c = callbacks.table<int, Offer>("shop_offer");
    c.on_insert.emplace_back(1, [this](const int&, const Offer& o) { log.push_back("insert " + text(o)); });
    c.on_delete.emplace_back(2, [this](const int&, const Offer& o) { log.push_back("delete " + text(o)); });
    c.on_update.emplace_back(3, [this](const int&, const Offer& a, const Offer& b) {
      log.push_back("update " + text(a) + "->" + text(b));
    });
  }

  // Applies one update as the bindings do (pairing by key afterwards) and runs its callbacks.
  void apply(const TableChanges<Offer>& changes) {
    // Keeps only the callbacks of the latest update, so the rows a case starts with leave no trace
    // in the log.
    log.clear();
    auto diff = cache.apply(changes);
    // Comes before the callbacks so that a delete of (7,9) and an insert of (7,11) are told as one
    // update, not as two changes.
    pair_updates_by_key(diff, &item_id);
    callbacks.invoke<int, Offer>("shop_offer", diff, 0);
  }

  std::vector<std::string> held() const {
    std::vector<std::string> out;
    for (const auto& o : cache.rows()) out.push_back(text(o));
    return out;
  }
};

}  // namespace

TEST(TableCache, CallbacksTellTheChangeOfEachKeyFromBeforeTheUpdateToAfterIt) {
  struct Case {
    std::string name;
    std::vector<EncodedRow<Offer>> held_before;
    TableChanges<Offer> update;
    std::vector<std::string> callbacks;
    std::vector<std::string> held_after;
  };
  // In each update the first list holds the inserts and the second the deletes. When a key is
  // inserted more than once the last insert wins: key 7 goes from 9 past 10 to 11, and 10 reaches
  // no callback.
  const std::vector<Case> cases{
      {"two inserts of one key", {}, {{offer(7, 10), offer(7, 11)}, {}}, {"insert (7,11)"}, {"(7,11)"}},
      {"delete and two inserts of one key",
       {offer(7, 9)}, {{offer(7, 10), offer(7, 11)}, {offer(7, 9)}}, {"update (7,9)->(7,11)"}, {"(7,11)"}},
      {"two inserts over a held key", {offer(7, 9)}, {{offer(7, 10), offer(7, 11)}, {}}, {"update (7,9)->(7,11)"}, {"(7,11)"}},
      {"three inserts of one key", {}, {{offer(7, 10), offer(7, 11), offer(7, 12)}, {}}, {"insert (7,12)"}, {"(7,12)"}},
      {"delete and insert of one key", {offer(7, 9)}, {{offer(7, 10)}, {offer(7, 9)}}, {"update (7,9)->(7,10)"}, {"(7,10)"}},
      {"other keys keep their own changes",
       {offer(1, 1), offer(2, 2)},
       {{offer(7, 10), offer(2, 3), offer(7, 11), offer(8, 1)}, {offer(1, 1)}},
       {"delete (1,1)", "update (2,2)->(2,3)", "insert (7,11)", "insert (8,1)"},
       {"(2,3)", "(7,11)", "(8,1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    t.apply(TableChanges<Offer>{c.held_before, {}});
    t.apply(c.update);
    EXPECT_EQ(t.log, c.callbacks);
    EXPECT_EQ(t.held(), c.held_after);
  }
}

TEST(TableCache, EventRowsReachTheCallbacksButAreNotKept) {
  Table t;
  // Two equal rows make two callbacks: event rows are not merged by key as stored ones are.
  TableChanges<Offer> events{{offer(7, 10), offer(7, 10)}, {}};
  events.events = true;
  t.apply(events);
  EXPECT_EQ(t.log, (std::vector<std::string>{"insert (7,10)", "insert (7,10)"}));
  EXPECT_TRUE(t.held().empty());
}
