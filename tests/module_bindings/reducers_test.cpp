// Reducer names, argument bytes and text, against known bytes and against the official TypeScript client.
#include "hex.h"
#include "module_bindings/reducers.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>

using namespace module_bindings;

namespace {

// A failed encoding is recorded and the test goes on with empty bytes. ASSERT cannot be used here
// because the function returns a value. The EXPECT is also what tells a failure from a reducer
// without arguments, whose bytes are rightly empty.
std::vector<std::uint8_t> args_of(const ReducerInvocation& invocation) {
  auto bytes = encode_reducer_args(invocation);
  EXPECT_TRUE(bytes.has_value());
  return bytes.value_or(std::vector<std::uint8_t>{});
}

}  // namespace

// Arguments are the fields' bytes in order, without names or a reducer number. BankAction takes 4
// + 8 + 4 + 1 + 8 = 25 bytes, and the floor -1 in MoveToFloor becomes ffff.
TEST(Reducers, ArgumentBytes) {
  struct Case {
    ReducerInvocation invocation;
    std::string bytes;
  };
  const std::vector<Case> cases{
      {EnterLobby{}, ""},
      {CloseBank{}, ""},
      {CloseDialogue{}, ""},
      {CloseQuestRead{}, ""},
      {QuestEditorFetch{}, ""},
      {StopGathering{}, ""},
      {CreateCharacter{"Ada"}, "03000000 416461"},
      {CreateCharacter{""}, "00000000"},
      {BankAction{1, 2, 3, 4, 5}, "01000000 0200000000000000 03000000 04 0500000000000000"},
      {MoveToFloor{1, 2, -1, true}, "0100 0200 ffff 01"},
      {ResetTestingCharacters{{7, 8}, ""}, "02000000 0700000000000000 0800000000000000 00000000"},
      {SetAppearance{{1, 2, 255}}, "03000000 0102ff"},
  };
  for (const auto& c : cases) EXPECT_EQ(args_of(c.invocation), hex(c.bytes)) << reducer_invocation_text(c.invocation);
}

// The position in the variant is the reducer's number, so adding or moving an alternative shifts
// those behind it. The pairs 45 and 46, and 72 and 73, pin neighbours with similar names.
TEST(Reducers, NamesFollowVariantNumbers) {
  EXPECT_EQ(reducer_wire_name(ActivateAbility{}), "activate_ability");
  EXPECT_EQ(ReducerInvocation(ActivateAbility{}).index(), 0u);
  EXPECT_EQ(reducer_wire_name(WalkTo{}), "walk_to");
  EXPECT_EQ(ReducerInvocation(WalkTo{}).index(), 75u);
  EXPECT_EQ(ReducerInvocation(CreateCharacter{}).index(), 17u);
  EXPECT_EQ(ReducerInvocation(EnterLobby{}).index(), 30u);
  EXPECT_EQ(ReducerInvocation(QuestEditorApply{}).index(), 45u);
  EXPECT_EQ(ReducerInvocation(QuestEditorDebug{}).index(), 46u);
  EXPECT_EQ(ReducerInvocation(UseInventoryItems{}).index(), 72u);
  EXPECT_EQ(ReducerInvocation(UseItemOnQuestObject{}).index(), 73u);
}

// A reducer without fields prints as its bare name. Strings are quoted, with inner quotes escaped.
TEST(Reducers, TextForm) {
  EXPECT_EQ(reducer_invocation_text(CloseBank{}), "CloseBank");
  EXPECT_EQ(reducer_invocation_text(CreateCharacter{"Ada"}), "CreateCharacter { name: \"Ada\" }");
  EXPECT_EQ(reducer_invocation_text(MoveToFloor{1, 2, -1, true}), "MoveToFloor { x: 1, y: 2, floor: -1, walk: true }");
  EXPECT_EQ(reducer_invocation_text(ResetTestingCharacters{{7, 8}, "a\"b"}),
            "ResetTestingCharacters { expected_ids: [7, 8], backup_sha_256: \"a\\\"b\" }");
  std::ostringstream sink;
  EXPECT_TRUE(format_reducer_invocation(EnterLobby{}, sink));
  EXPECT_EQ(sink.str(), "EnterLobby");
}

namespace {

// The same values as sample_value() in tests/peers/game_service/sdk_reducer_args.mjs.
struct Sample {
  // r is the reducer's number and k the field's position. Both go into nearly every value, so
  // swapped fields or reducers show up as different bytes. Each overload takes a non-const
  // reference, so a field of a type not listed here fails to compile.
  std::size_t r, k;
  void operator()(bool& v) const { v = (r + k) % 2 == 1; }
  // For example, r = 17 and k = 0 give 119 + 200 = 319, which wraps to 63.
  void operator()(std::uint8_t& v) const { v = static_cast<std::uint8_t>((r * 7 + k * 13 + 200) % 256); }
  // Starting at 40000 puts the first values above 32767, where reading them as signed would give a
  // different number.
  void operator()(std::uint16_t& v) const { v = static_cast<std::uint16_t>((r * 1009 + k * 31 + 40000) % 65536); }
  // The result lies between -1 and -30000, so it is negative and fits in 16 bits.
  void operator()(std::int16_t& v) const { v = static_cast<std::int16_t>(-static_cast<int>((r * 37 + k) % 30000) - 1); }
  void operator()(std::uint32_t& v) const { v = static_cast<std::uint32_t>((r * 100003 + k * 7 + 3000000000ull) % 4294967296ull); }
  // The top bit is set, far above 2^53, where JavaScript numbers stop being exact for integers.
  void operator()(std::uint64_t& v) const { v = (1ull << 63) + r * 1000 + k; }
  // The last two characters take two and three bytes in UTF-8, so a length counted in characters
  // would be wrong: r = 0, k = 0 gives 8 characters but 11 bytes.
  void operator()(std::string& v) const { v = "r" + std::to_string(r) + "-f" + std::to_string(k) + "-\u00e9\u2713"; }
  void operator()(std::vector<std::uint8_t>& v) const { v = {static_cast<std::uint8_t>(r), static_cast<std::uint8_t>(k), 255, 0}; }
  // The second element counts down from the largest 64-bit value.
  void operator()(std::vector<std::uint64_t>& v) const { v = {r, ~std::uint64_t{0} - k}; }
};

template <std::size_t R>
ReducerInvocation sample_invocation() {
  using Args = std::variant_alternative_t<R, ReducerInvocation>;
  Args args{};
  // Counts the fields as they are visited, giving each its position as k. The member's type picks
  // the Sample overload.
  std::size_t k = 0;
  spacetimedb::Product<Args>::fields([&](std::string_view, auto member) {
    Sample{R, k++}(args.*member);
    return true;
  });
  return args;
}

// Expands to one sample per reducer number, so a sample's place in the vector equals its index in
// the variant.
template <std::size_t... R>
std::vector<ReducerInvocation> all_samples(std::index_sequence<R...>) {
  return {sample_invocation<R>()...};
}

// Writes two lower-case digits per byte and keeps leading zeros, so 10 becomes 0a.
std::string hex_text(const std::vector<std::uint8_t>& bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

}  // namespace

// Runs the TypeScript client through node and compares names and argument bytes, reducer by
// reducer. Both sides build the same sample values on their own, so the formulas in Sample and in
// the script must change together.
TEST(Reducers, EveryReducerEncodesAsTheTypeScriptClientDoes) {
  const std::string command = "node " QUILLMERE_PEERS_DIR "/game_service/sdk_reducer_args.mjs 2>/dev/null";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[4096];
  while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  // pclose waits for the script and returns its status. The shell also reports a missing node as a
  // non-zero status, which stops the test here rather than in the JSON parser.
  ASSERT_EQ(pclose(pipe), 0) << output;
  // Anything printed before the first bracket is skipped, since the JSON array starts there.
  const auto start = output.find('[');
  ASSERT_NE(start, std::string::npos) << output;
  const auto calls = nlohmann::json::parse(output.substr(start));
  const auto samples = all_samples(std::make_index_sequence<reducer_count>{});
  // The lists are matched by position, so their sizes must agree before the loop indexes calls.
  ASSERT_EQ(calls.size(), samples.size());
  for (std::size_t r = 0; r < samples.size(); ++r) {
    EXPECT_EQ(calls[r]["reducer"], std::string(reducer_wire_name(samples[r])));
    EXPECT_EQ(calls[r]["args"], hex_text(args_of(samples[r]))) << reducer_invocation_text(samples[r]);
  }
}
