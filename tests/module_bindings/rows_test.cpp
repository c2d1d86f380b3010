/*
 * Pins the wire layout and the debug text of the row types by running decode_row, encode_row and
 * row_debug_text against known bytes. Fields follow one another without padding, numbers low byte
 * first, strings and lists behind a 32-bit count, and options behind a tag where 0 means present
 * and 1 absent. Given plain bytes, decode_row ignores what comes after the row; given a Reader, it
 * advances it, so the remaining count shows how much was taken. Many tests cut or change a valid
 * encoding at a chosen byte and compare the exact error.
 */
#include "module_bindings/types.h"

#include <gtest/gtest.h>

#include <sstream>

#include "hex.h"

namespace module_bindings {
namespace {

using spacetimedb::DecodeError;
using Bytes = std::vector<std::uint8_t>;
// The arguments are the type being read, the bytes it needs and the bytes that were left. For
// example, ("u32", 4, 3) means a 32-bit number found three bytes.
constexpr auto short_input = DecodeError::short_input;

// length must not exceed the size of bytes, or the end iterator would lie outside the vector.
Bytes prefix(const Bytes& bytes, std::size_t length) { return {bytes.begin(), bytes.begin() + length}; }
// The first argument is taken by value, so shared constants such as ann_slot stay unchanged.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ---- Rows of the player's own tables ----

const Bytes ann_slot = hex("05 00 00 00 00 00 00 00, 03 00 00 00, 41 6E 6E, 02");

// The row takes 8 + 4 + 3 + 1 = 16 bytes. An added byte makes no difference, while a cut to 15
// leaves nothing for the slot, hence one byte needed and none left.
TEST(PlayerRows, CharacterSlotDecodesFieldByFieldAndIgnoresBytesAfterIt) {
  const CharacterSlot ann{5, "Ann", 2};
  EXPECT_EQ(decode_row<CharacterSlot>(ann_slot).value(), ann);
  EXPECT_EQ(decode_row<CharacterSlot>(concat(ann_slot, {0x99})).value(), ann);
  EXPECT_EQ(decode_row<CharacterSlot>(prefix(ann_slot, 15)).error(), short_input("u8", 1, 0));
  EXPECT_EQ(encode_row(ann).value(), ann_slot);
  EXPECT_EQ(row_debug_text(ann), R"(CharacterSlot { character_id: 5, name: "Ann", slot: 2 })");
}

TEST(PlayerRows, PlayerAccountKeepsTheIdentityBytesInWireOrder) {
  // The identity is the bytes 1 to 32 in rising order, so any reordering is visible. Four more
  // bytes hold the name's length.
  Bytes wire(32);
  for (std::size_t i = 0; i < 32; ++i) wire[i] = static_cast<std::uint8_t>(i + 1);
  wire.insert(wire.end(), {0, 0, 0, 0});

  const auto account = decode_row<PlayerAccount>(wire);
  ASSERT_TRUE(account);
  EXPECT_TRUE(std::equal(account->identity.bytes.begin(), account->identity.bytes.end(), wire.begin()));
  EXPECT_EQ(account->display_name, "");
  // The text prints the identity from its last byte to its first, as one number whose low byte
  // comes first on the wire: it begins with 20, the hexadecimal form of 32.
  EXPECT_EQ(row_debug_text(*account),
            "PlayerAccount { identity: Identity(201f1e1d1c1b1a191817161514131211100f0e0d0c0b0a090807060504030201), "
            "display_name: \"\" }");
  // A cut at 35 lets the identity through and leaves three of the four length bytes. At 31 the
  // identity itself fails, as a single 32-byte read and not byte by byte.
  EXPECT_EQ(decode_row<PlayerAccount>(prefix(wire, 35)).error(), short_input("u32", 4, 3));
  EXPECT_EQ(decode_row<PlayerAccount>(prefix(wire, 31)).error(), short_input("u256", 32, 31));
}

TEST(PlayerRows, FixedLengthRowsTakeExactlyTheirBytes) {
  Bytes conversation(37, 0);
  conversation[32] = 9;  // npc_id
  conversation[36] = 1;  // browsing
  const auto read = decode_row<NpcConversation>(conversation);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->npc_id, 9u);
  EXPECT_TRUE(read->browsing);
  // A bool accepts only 0 and 1. Other values are refused, not treated as true, and the error
  // carries the value found.
  conversation[36] = 2;
  EXPECT_EQ(decode_row<NpcConversation>(conversation).error(), DecodeError::invalid_bool(2));

  const CageView cage{1, 2, 3, Timestamp{-4}, Timestamp{5}, 6};
  const Bytes cage_bytes = encode_row(cage).value();
  EXPECT_EQ(cage_bytes.size(), 32u);
  EXPECT_EQ(decode_row<CageView>(cage_bytes).value(), cage);
  // One byte less leaves the last 32-bit field with three bytes.
  EXPECT_EQ(decode_row<CageView>(prefix(cage_bytes, 31)).error(), short_input("u32", 4, 3));

  const PlayerHealth health{7, 8, Timestamp{9}};
  // The sum is 8 for the character, 4 for the hit points and 8 for the timestamp.
  EXPECT_EQ(encode_row(health).value().size(), 20u);
  EXPECT_EQ(row_debug_text(health),
            "PlayerHealth { character_id: 7, hp: 8, eat_ready_at: Timestamp { "
            "__timestamp_micros_since_unix_epoch__: 9 } }");
}

TEST(PlayerRows, FishingPreferenceBaitTagDecidesTheLength) {
  const Bytes id = hex("2A 00 00 00 00 00 00 00");
  // The tag 1 ends the row after nine bytes. The byte EE behind it is not part of the row and must
  // be left in the reader.
  const Bytes absent = concat(id, {1, 0xEE});
  spacetimedb::Reader absent_reader(absent);
  EXPECT_EQ(decode_row<FishingPreference>(absent_reader).value(), (FishingPreference{42, std::nullopt}));
  EXPECT_EQ(absent_reader.remaining(), 1u);  // 9 bytes taken

  // With tag 0 one value byte follows, so the row takes ten bytes and again leaves EE.
  const Bytes present = concat(id, {0, 3, 0xEE});
  spacetimedb::Reader present_reader(present);
  EXPECT_EQ(decode_row<FishingPreference>(present_reader).value(), (FishingPreference{42, 3}));
  EXPECT_EQ(present_reader.remaining(), 1u);  // 10 bytes taken

  // A tag other than 0 or 1 is an error even when a byte that could be the value follows. With no
  // tag at all, the error is short input instead.
  EXPECT_EQ(decode_row<FishingPreference>(concat(id, {2, 3})).error(), DecodeError::invalid_tag(2, "option"));
  EXPECT_EQ(decode_row<FishingPreference>(id).error(), short_input("u8", 1, 0));
}

TEST(PlayerRows, AFailingNestedElementFailsTheWholeRow) {
  // The first item has no enchantment and the second has one, so the tag changed below belongs to
  // a present value deep in the row.
  BankView bank{7, 40, false, {BankItem{1, std::nullopt, 0, 10, 1, "Log", "log.png"},
                               BankItem{2, "sharp", 1, 11, 2, "Axe", "axe.png"}}};
  Bytes wire = encode_row(bank).value();
  EXPECT_EQ(decode_row<BankView>(wire).value(), bank);

  // The second item's enchantment tag: after chest_id, capacity, placeholders, the count, the first item
  // (8 + 1 + 2 + 4 + 4 + 7 + 11 bytes) and the second item's entry_id.
  const std::size_t tag_at = 4 + 2 + 1 + 4 + 37 + 8;
  // Checks the sum before the byte is changed: 4 + 2 + 1 + 4 + 37 + 8 = 56 must hold the tag 0 of
  // the present enchantment. If the layout changes, the test stops here.
  ASSERT_EQ(wire[tag_at], 0);
  wire[tag_at] = 2;
  EXPECT_EQ(decode_row<BankView>(wire).error(), DecodeError::invalid_tag(2, "option"));

  EXPECT_EQ(row_debug_text(BankView{7, 40, false, {}}),
            "BankView { chest_id: 7, capacity: 40, placeholders: false, items: [] }");
}

// Both fields are encoded as a tag and a 64-bit number. Only the text tells them apart, as Some(5)
// against Some(Timestamp { ... }).
TEST(PlayerRows, OptionalNumberAndOptionalTimestampShareBytesButNotText) {
  QuestJournalView journal;
  journal.objective_deadline = 5;
  DemoQuestView demo;
  demo.accepted_at = Timestamp{5};

  const std::string journal_text = row_debug_text(journal);
  const std::string demo_text = row_debug_text(demo);
  EXPECT_NE(journal_text.find("objective_deadline: Some(5),"), std::string::npos) << journal_text;
  EXPECT_NE(demo_text.find("accepted_at: Some(Timestamp { __timestamp_micros_since_unix_epoch__: 5 }),"),
            std::string::npos)
      << demo_text;

  const Bytes five = hex("00 05 00 00 00 00 00 00 00");
  const Bytes journal_bytes = encode_row(journal).value();
  // An absent option already counts its tag within the 86 bytes, so setting the deadline adds just
  // the eight of its value.
  EXPECT_EQ(journal_bytes.size(), 86u + 8);
  const Bytes demo_bytes = encode_row(demo).value();
  EXPECT_TRUE(std::search(journal_bytes.begin(), journal_bytes.end(), five.begin(), five.end()) != journal_bytes.end());
  // accepted_at takes nine bytes from offset 10: the tag 0 and the number 5.
  EXPECT_EQ(Bytes(demo_bytes.begin() + 10, demo_bytes.begin() + 19), five);
}

TEST(PlayerRows, TextFormEscapesStringsAndShowsEmptyValues) {
  // The location holds a quote, a backslash and a line break, the three characters whose escapes
  // the expected text shows.
  const GearInstance gear{1, 2, 3, "bag \"main\"\\\n", 4, std::nullopt};
  EXPECT_EQ(row_debug_text(gear),
            R"(GearInstance { instance_id: 1, item_id: 2, character_id: 3, location: "bag \"main\"\\\n", )"
            R"(revision: 4, enchantment: None })");
  EXPECT_EQ(row_debug_text(CharacterAppearance{9, {0, 7, 255}}),
            "CharacterAppearance { character_id: 9, presets: [0, 7, 255] }");
  // A control character without a short escape is written by its hexadecimal code in braces.
  EXPECT_EQ(row_debug_text(AbilityView{1, 2, true, "\x01"}),
            R"(AbilityView { energy: 1, queued_slot: Some(2), guarded: true, catalog: "\u{1}" })");
  EXPECT_EQ(row_debug_text(ConstructionView{-3, ""}), R"(ConstructionView { floor: -3, source: "" })");
}

TEST(PlayerRows, AppearanceRowsOfBothTablesAreOneType) {
  const Bytes wire = hex("01 00 00 00 00 00 00 00, 02 00 00 00, 0A 0B");
  EXPECT_EQ(decode_row<CharacterAppearance>(wire).value(), (CharacterAppearance{1, {10, 11}}));
}

// ---- Rows of the nearby-world tables ----

TEST(NearbyRows, IdenticalLayoutsDecodeTheSameBytesToTheSameValues) {
  // The row is 4 + 2 + 2 + 4 + 4 = 16 bytes, and the final FF lies behind it. The types share a
  // layout but stay distinct, so the bytes alone do not say which one they hold.
  const Bytes wire = hex("01 00 00 00, 02 00, 03 00, 04 00 00 00, 05 00 00 00, FF");
  EXPECT_EQ(decode_row<BankChest>(wire).value(), (BankChest{1, 2, 3, 4, 5}));
  EXPECT_EQ(decode_row<Furnace>(wire).value(), (Furnace{1, 2, 3, 4, 5}));
  EXPECT_EQ(decode_row<QuestObject>(wire).value(), (QuestObject{1, 2, 3, 4, 5}));
  EXPECT_EQ(row_debug_text(decode_row<Furnace>(wire).value()),
            "Furnace { object_id: 1, x: 2, y: 3, yaw_millidegrees: 4, scale_milli: 5 }");
  EXPECT_EQ(decode_row<Furnace>(prefix(wire, 15)).error(), short_input("u32", 4, 3));

  const Bytes pair = hex("07 00 00 00 08 00 00 00");
  EXPECT_EQ(decode_row<ResourceScale>(pair).value(), (ResourceScale{7, 8}));
  EXPECT_EQ(decode_row<ResourceOrientation>(pair).value(), (ResourceOrientation{7, 8}));
  EXPECT_EQ(decode_row<ProductionStation>(pair).value(), (ProductionStation{7, 8}));
}

// The row ends in a 64-bit time. Cutting 48 bytes to 47 leaves it seven of its eight, so
// everything before it was read first.
TEST(NearbyRows, ShortRowsFailOnTheirLastField) {
  ProjectileView projectile;
  projectile.impact_at = Timestamp{1};
  const Bytes wire = encode_row(projectile).value();
  ASSERT_EQ(wire.size(), 48u);
  EXPECT_EQ(decode_row<ProjectileView>(prefix(wire, 47)).error(), short_input("i64", 8, 7));
  EXPECT_EQ(decode_row<ProjectileView>(wire).value(), projectile);
}

TEST(NearbyRows, SignedFieldsAreTwosComplement) {
  SceneryView scenery;
  Bytes wire = encode_row(scenery).value();
  ASSERT_EQ(wire.size(), 20u);
  // The floor fills the last two bytes, low byte first. FF FF is -1, and 00 80 is 8000 in
  // hexadecimal, the lowest 16-bit value, -32768.
  wire[18] = 0xFF, wire[19] = 0xFF;
  EXPECT_EQ(decode_row<SceneryView>(wire)->floor, -1);
  wire[18] = 0x00, wire[19] = 0x80;
  EXPECT_EQ(decode_row<SceneryView>(wire)->floor, -32768);

  const Bytes npc = hex("01 00 00 00, 00 00 00 00, 00 00, 00 00, 00 00 00 00, 00 00 00 00, 00 80");
  EXPECT_EQ(decode_row<VisibleNpc>(npc)->floor, -32768);

  // The four FF bytes are a signed 32-bit -1, followed by the bool and a text length of zero.
  const Bytes tile = hex("01 00 00 00, 02 00, 03 00, FF FF FF FF, 01, 00 00 00 00");
  EXPECT_EQ(decode_row<TerrainTile>(tile).value(), (TerrainTile{1, 2, 3, -1, true, ""}));
}

// Decoding stops at the first byte, so the zeros behind it do not matter.
TEST(NearbyRows, BadBoolInTheFirstByteFailsTheRow) {
  Bytes wire(34, 0);
  wire[0] = 2;
  EXPECT_EQ(decode_row<BattleHitView>(wire).error(), DecodeError::invalid_bool(2));
}

TEST(NearbyRows, VisiblePlayerGridPointsPlainOptionalAndListed) {
  VisiblePlayer player;
  EXPECT_EQ(encode_row(player).value().size(), 41u);
  // A GridPoint is two 16-bit numbers. Setting the option adds those four bytes, from 41 to 45,
  // because its tag was already counted.
  player.look_at = GridPoint{1, 2};
  EXPECT_EQ(encode_row(player).value().size(), 45u);
  // Two listed points add eight bytes, from 45 to 53, as the list's count was already there.
  // Setting from adds nothing, since a plain field has a fixed size.
  player.crossed = {{3, 4}, {5, 6}};
  player.from = {7, 8};
  const Bytes wire = encode_row(player).value();
  ASSERT_EQ(wire.size(), 53u);
  EXPECT_EQ(decode_row<VisiblePlayer>(wire).value(), player);
  // The second GridPoint of crossed cut after three of its bytes.
  EXPECT_EQ(decode_row<VisiblePlayer>(prefix(wire, wire.size() - 1)).error(), short_input("u16", 2, 1));
  EXPECT_NE(row_debug_text(player).find("from: GridPoint { x: 7, y: 8 }, crossed: [GridPoint { x: 3, y: 4 }, "),
            std::string::npos);
}

TEST(NearbyRows, AbsentOptionsStillTakeTheirTagByte) {
  EXPECT_EQ(encode_row(TrainingDummy{}).value().size(), 13u);
  EnemyView enemy;
  EXPECT_EQ(encode_row(enemy).value().size(), 73u);
  // Each option gains the eight bytes of its value, so the row grows from 73 to 89.
  enemy.target = 5;
  enemy.respawn_at = Timestamp{6};
  const Bytes wire = encode_row(enemy).value();
  EXPECT_EQ(wire.size(), 73u + 16);
  EXPECT_EQ(decode_row<EnemyView>(wire).value(), enemy);
}

// ---- Rows of the definition and rules tables ----

TEST(DefinitionRows, ShortKeyedRowsFailOnTheFieldThatRanOut) {
  // 03 00 is level 3, and 10 27 reads low byte first as 2710 in hexadecimal, or 10000. The last
  // byte lies outside the row.
  const Bytes threshold = hex("03 00, 10 27 00 00 00 00 00 00, 01");
  EXPECT_EQ(decode_row<XpThreshold>(threshold).value(), (XpThreshold{3, 10000}));
  // One byte is half of the level. Nine bytes hold the level and seven of the eight bytes of xp,
  // so the error moves on to that field.
  EXPECT_EQ(decode_row<XpThreshold>(prefix(threshold, 1)).error(), short_input("u16", 2, 1));
  EXPECT_EQ(decode_row<XpThreshold>(prefix(threshold, 9)).error(), short_input("u64", 8, 7));
  EXPECT_EQ(decode_row<PlayerPopulation>(Bytes{}).error(), short_input("u8", 1, 0));
}

// The three types have the same layout, an 8-bit id and a 64-bit number. Their field names show
// only in the text.
TEST(DefinitionRows, CountsOfPlayersAndClientsShareTheirBytes) {
  const Bytes wire = hex("01, 02 00 00 00 00 00 00 00");
  EXPECT_EQ(decode_row<EditorHead>(wire).value(), (EditorHead{1, 2}));
  EXPECT_EQ(decode_row<PlayerPopulation>(wire).value(), (PlayerPopulation{1, 2}));
  EXPECT_EQ(decode_row<ServerPopulation>(wire).value(), (ServerPopulation{1, 2}));
  EXPECT_EQ(row_debug_text(ServerPopulation{1, 2}), "ServerPopulation { id: 1, connected_clients: 2 }");
}

TEST(DefinitionRows, SignedOriginsAndBadBools) {
  // After the id come -1 as four FF bytes and the lowest 32-bit value, whose only set bit is the
  // top one in its last byte.
  const Bytes coordinates = hex("01, FF FF FF FF, 00 00 00 80, 00 00 00 00, 00");
  EXPECT_EQ(decode_row<WorldCoordinates>(coordinates).value(), (WorldCoordinates{1, -1, INT32_MIN, "", false}));

  Bytes item = encode_row(ItemDefinition{1, "", true, 5, "", ""}).value();
  ASSERT_EQ(item.size(), 21u);
  item[8] = 2;  // stackable
  EXPECT_EQ(decode_row<ItemDefinition>(item).error(), DecodeError::invalid_bool(2));

  Bytes rules = encode_row(TreeRules{}).value();
  ASSERT_EQ(rules.size(), 37u);
  // The value 7 must come back in the error, which shows that the byte found is reported and not a
  // fixed number.
  rules[4] = 7;  // sapling
  EXPECT_EQ(decode_row<TreeRules>(rules).error(), DecodeError::invalid_bool(7));
}

TEST(DefinitionRows, SmeltingRecipeGrowsByEightBytesPerIngredient) {
  SmeltingRecipe recipe;
  EXPECT_EQ(encode_row(recipe).value().size(), 30u);
  recipe.ingredients = {{1, 2}, {3, 4}};
  const Bytes wire = encode_row(recipe).value();
  // Two ingredients of eight bytes each bring 30 to 46. They end the row, so its last eight bytes
  // are the second ingredient, 3 and 4.
  ASSERT_EQ(wire.size(), 46u);
  EXPECT_EQ(Bytes(wire.end() - 8, wire.end()), hex("03 00 00 00 04 00 00 00"));
  EXPECT_EQ(decode_row<SmeltingRecipe>(wire).value(), recipe);
  // Taking away four bytes ends the input exactly between the two numbers of the second
  // ingredient, so its second number finds no bytes left.
  EXPECT_EQ(decode_row<SmeltingRecipe>(prefix(wire, 42)).error(), short_input("u32", 4, 0));
}

// ---- Names and the text sink ----

TEST(RowNames, FullNamesAreTheTypesNamespacePaths) {
  // The full name includes a namespace made from the type's name in snake case. Row decoding
  // errors quote it, so renaming one changes their text.
  EXPECT_EQ(full_type_name<CharacterSlot>, "network_spacetimedb::module_bindings::character_slot_type::CharacterSlot");
  EXPECT_EQ(full_type_name<EnemyView>, "network_spacetimedb::module_bindings::enemy_view_type::EnemyView");
  EXPECT_EQ(full_type_name<ItemDefinition>,
            "network_spacetimedb::module_bindings::item_definition_type::ItemDefinition");
  EXPECT_EQ(type_name<QuestJournalView>, "QuestJournalView");
  // The short name refers to the same type as the nested one, so either may be used.
  static_assert(std::is_same_v<CharacterSlot, character_slot_type::CharacterSlot>);
}

TEST(RowNames, FormatRowDebugWritesToTheSinkAndReportsItsFailure) {
  std::ostringstream sink;
  EXPECT_TRUE(format_row_debug(EnchantingStation{4}, sink));
  EXPECT_EQ(sink.str(), "EnchantingStation { object_id: 4 }");

  std::ostringstream broken;
  // A stream in the bad state refuses output, and the function must pass that on as false.
  broken.setstate(std::ios::badbit);
  EXPECT_FALSE(format_row_debug(EnchantingStation{4}, broken));
}

// The change is made two lists down, in a requirement of a choice. A copy that shared its inner
// lists would alter the journal as well.
TEST(RowCopies, ClonesAreDeepAndEqual) {
  QuestJournalView journal;
  journal.choices = {QuestChoiceView{"a", "A", true, {QuestItemRequirementView{1, "n", "i", 2, 3}}}};
  QuestJournalView copy = clone_row(journal);
  EXPECT_EQ(copy, journal);
  copy.choices[0].requirements[0].name = "changed";
  EXPECT_NE(copy, journal);
  EXPECT_EQ(journal.choices[0].requirements[0].name, "n");
}

}  // namespace
}  // namespace module_bindings
