// Parsing database updates, subscription rows and unsubscription rows by table name.
#include "hex.h"
#include "module_bindings/db_update.h"

#include <gtest/gtest.h>

using namespace module_bindings;
namespace sdb = spacetimedb;

namespace {

// Rows as the service delimits them; the views point into `storage`, which the fixture keeps alive.
struct Rows {
  // Growing the outer vector moves the inner ones, but a moved vector keeps its heap buffer, so
  // views handed out by earlier calls to list stay valid.
  std::vector<std::vector<std::uint8_t>> storage;
  // Lays the rows end to end in one buffer and records where each begins as an 8-byte offset. For
  // ann, which is 16 bytes, followed by bo, the offsets are 0 and 16.
  sdb::RowList list(std::initializer_list<std::string_view> rows_hex) {
    std::vector<std::uint8_t> data, offsets;
    for (auto h : rows_hex) {
      // The offset is written before the row is appended, while data.size() is still the row's
      // start. The low byte goes first.
      for (int b = 0; b < 8; ++b) offsets.push_back(static_cast<std::uint8_t>(data.size() >> (8 * b)));
      auto row = hex(h);
      data.insert(data.end(), row.begin(), row.end());
    }
    // Data is stored first and offsets second, so back() is the offsets and the element before it
    // the data. Both pushes must come before the views are taken.
    storage.push_back(std::move(data));
    storage.push_back(std::move(offsets));
    return sdb::RowList{0, storage.back(), storage[storage.size() - 2]};
  }
};

// The layout is a 64-bit id, a 32-bit name length, the name's bytes and one slot byte, with
// numbers low byte first: 8 + 4 + 3 + 1 = 16 bytes.
const std::string_view ann = "0500000000000000 03000000 416e6e 02";  // CharacterSlot {5, "Ann", 2}
const std::string_view bo = "0600000000000000 02000000 426f 00";     // CharacterSlot {6, "Bo", 0}
const std::string_view cy = "0700000000000000 02000000 4379 01";     // CharacterSlot {7, "Cy", 1}
const std::string_view appearance = "0900000000000000 02000000 0102";  // CharacterAppearance {9, [1, 2]}

// Reduces decoded rows to their names, so that one comparison checks both which rows arrived and
// their order.
std::vector<std::string> names(const std::vector<EncodedRow<CharacterSlot>>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.row.name);
  return out;
}

// Wraps the rows as a single row set of one table. Leaving out deletes gives a list without rows.
sdb::TableUpdate persistent(std::string_view table, sdb::RowList inserts, sdb::RowList deletes = {}) {
  return sdb::TableUpdate{table, {sdb::RowSet{std::move(inserts), std::move(deletes)}}};
}

}  // namespace

TEST(DatabaseUpdate, NoRowsIsTheEmptyUpdate) {
  auto none = parse_database_update({});
  ASSERT_TRUE(none);
  // Comparing the text forms covers all the tables at once, since the text lists each table with
  // its inserts and deletes.
  EXPECT_EQ(db_update_debug_text(*none), db_update_debug_text(empty_db_update()));
  // Query sets that name no table, or name one without giving rows, must add nothing.
  auto empty_sets = parse_database_update({sdb::QuerySetUpdate{1, {}}, sdb::QuerySetUpdate{2, {sdb::TableUpdate{"my_characters", {}}}}});
  ASSERT_TRUE(empty_sets);
  EXPECT_EQ(db_update_debug_text(*empty_sets), db_update_debug_text(empty_db_update()));
}

// Rows are appended entry by entry, with inserts and deletes kept apart. Ann and Cy end up in both
// lists: parsing does not cancel or pair them, which is left to applying the update to the cache.
TEST(DatabaseUpdate, ATableInSeveralEntriesCollectsTheirRowsInOrder) {
  Rows rows;
  std::vector<sdb::QuerySetUpdate> sets{
      {1, {persistent("my_characters", rows.list({ann, bo}), rows.list({cy}))}},
      {2, {persistent("my_characters", rows.list({cy}), rows.list({ann}))}},
  };
  auto update = parse_database_update(std::move(sets));
  ASSERT_TRUE(update) << sdb::to_string(update.error());
  EXPECT_EQ(names(update->my_characters.inserts), (std::vector<std::string>{"Ann", "Bo", "Cy"}));
  EXPECT_EQ(names(update->my_characters.deletes), (std::vector<std::string>{"Cy", "Ann"}));
  EXPECT_EQ(update->my_characters.inserts[0].bsatn, hex(ann)) << "each row keeps its exact bytes";
}

TEST(DatabaseUpdate, EventRowsAreInserts) {
  Rows rows;
  sdb::TableUpdate events{"near_appearance", {sdb::RowSet{rows.list({appearance}), {}}}};
  auto update = parse_database_update({sdb::QuerySetUpdate{1, {events}}});
  ASSERT_TRUE(update);
  EXPECT_EQ(update->near_appearance.inserts.size(), 1u);
  EXPECT_TRUE(update->my_appearance.inserts.empty()) << "the two appearance tables stay apart";
}

// A valid my_characters entry comes first, so the failure shows that one unknown name rejects the
// whole update, including rows that parsed before it.
TEST(DatabaseUpdate, NamesMatchExactly) {
  for (std::string_view name : {"My_characters", "my_characters ", "my_character", "", "my_charactersx"}) {
    Rows rows;
    auto update = parse_database_update({sdb::QuerySetUpdate{
        1, {persistent("my_characters", rows.list({ann})), persistent(name, rows.list({ann}))}}});
    ASSERT_FALSE(update) << name;
    EXPECT_EQ(update.error().message, sdb::with_bindings_hint("Unknown table " + std::string(name) + " in DatabaseUpdate"));
    // No deeper error led to this one, so the cause is null, unlike for a row that fails to
    // decode.
    EXPECT_EQ(update.error().cause, nullptr);

    // The same name fails in subscription rows too, with a message that names QueryRows as the
    // place.
    auto query_rows = inserts_from_query_rows(sdb::QueryRows{{{name, rows.list({ann})}}});
    ASSERT_FALSE(query_rows);
    EXPECT_TRUE(query_rows.error().message.starts_with("Unknown table " + std::string(name) + " in QueryRows\n\n"));
  }
}

// Checks the error chain from outside in: the table update that failed, the row type that would
// not decode, then the decoder's own error. The valid row bo ahead of the bad one does not save
// the update.
TEST(DatabaseUpdate, ARowThatDoesNotDecodeFailsTheWholeUpdate) {
  struct Case {
    std::string_view table;
    std::string_view bad_row;
    std::string type;
    std::string full_name;
  };
  // The first bad row is ann without its slot byte, and the other two stop after four of the eight
  // id bytes. Both appearance tables expect the same text, because the messages name the row type
  // and not the table.
  for (const Case& c : {Case{"my_characters", "0500000000000000 03000000 416e6e", "CharacterSlot",
                             "network_spacetimedb::module_bindings::character_slot_type::CharacterSlot"},
                        Case{"my_appearance", "09000000", "CharacterAppearance",
                             "network_spacetimedb::module_bindings::character_appearance_type::CharacterAppearance"},
                        Case{"near_appearance", "09000000", "CharacterAppearance",
                             "network_spacetimedb::module_bindings::character_appearance_type::CharacterAppearance"}}) {
    Rows rows;
    auto update = parse_database_update({sdb::QuerySetUpdate{
        1, {persistent("my_characters", rows.list({bo})), persistent(c.table, rows.list({c.bad_row}))}}});
    ASSERT_FALSE(update) << c.table;
    EXPECT_EQ(update.error().message,
              sdb::with_bindings_hint("Failed to parse TableUpdate<" + c.type + "> from TableUpdate."));
    ASSERT_NE(update.error().cause, nullptr);
    EXPECT_EQ(update.error().cause->message, "Failed to decode a row of " + c.full_name);
    ASSERT_NE(update.error().cause->cause, nullptr) << "the decoder's own error is the innermost cause";

    // In subscription rows the row's error comes back as it is.
    auto applied = inserts_from_query_rows(sdb::QueryRows{{{c.table, rows.list({c.bad_row})}}});
    ASSERT_FALSE(applied);
    EXPECT_EQ(applied.error().message, "Failed to decode a row of " + c.full_name);
  }
}

// The two functions take the same input and differ in the list they fill: rows of a new
// subscription become inserts, rows of a dropped one deletes. Repeated entries for a table are
// joined in order.
TEST(DatabaseUpdate, QueryRowsFillOnlyTheirOwnList) {
  Rows rows;
  auto applied = inserts_from_query_rows(sdb::QueryRows{{{"my_characters", rows.list({ann})}, {"my_characters", rows.list({bo})}}});
  ASSERT_TRUE(applied);
  EXPECT_EQ(names(applied->my_characters.inserts), (std::vector<std::string>{"Ann", "Bo"}));
  EXPECT_TRUE(applied->my_characters.deletes.empty());
  auto dropped = deletes_from_query_rows(sdb::QueryRows{{{"my_characters", rows.list({ann})}}});
  ASSERT_TRUE(dropped);
  EXPECT_TRUE(dropped->my_characters.inserts.empty());
  EXPECT_EQ(names(dropped->my_characters.deletes), std::vector<std::string>{"Ann"});
}

TEST(DatabaseUpdate, TextForm) {
  Rows rows;
  // The level 0200 reads low byte first as 2, and 53 is hexadecimal for 83. The text shows the raw
  // bytes in decimal beside the decoded row.
  auto update = inserts_from_query_rows(sdb::QueryRows{{{"xp_threshold", rows.list({"0200 5300000000000000"})}}});
  ASSERT_TRUE(update);
  const std::string text = db_update_debug_text(*update);
  EXPECT_TRUE(text.starts_with("DbUpdate { axe_definition: TableChanges { inserts: [], deletes: [] }, ")) << text.substr(0, 120);
  EXPECT_TRUE(text.ends_with("xp_threshold: TableChanges { inserts: [EncodedRow { bsatn: [2, 0, 83, 0, 0, 0, 0, 0, 0, 0], "
                             "row: XpThreshold { level: 2, xp: 83 } }], deletes: [] } }"))
      << text.substr(text.size() - 200);
}
