/*
 * Checks a binary codec in both directions against bytes written out by hand, along with the exact
 * error for each kind of bad input. Two sample records, Point and Shape, are described by Product
 * specialisations, whose list of fields drives decoding, encoding and the size constants. Decoding
 * takes either raw bytes or a Reader, which also tells how much is left; a Writer collects output
 * until finish hands it over or reports a failure. Errors are compared as whole values, so the
 * type name and the byte counts in them are part of what is tested.
 */
#include "spacetimedb/bsatn.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace spacetimedb {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr auto short_input = DecodeError::short_input;

struct Point {
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool operator==(const Point&) const = default;
};
// Adds what Point lacks: text, a list of records and an optional record, each of which makes the
// encoded size vary.
struct Shape {
  std::string label;
  std::vector<Point> corners;
  std::optional<Point> centre;
  bool operator==(const Shape&) const = default;
};

}  // namespace

// The unnamed namespace is closed around these specialisations because a specialisation has to
// stand in a namespace that encloses its template.
template <>
struct Product<Point> {
  static constexpr std::string_view name = "Point";
  template <class V>
  static constexpr bool fields(V&& v) {
    // The order here is the order on the wire, so swapping two fields changes the format. The &&
    // stops at the first field that fails, and the fields after it are not visited.
    return v("x", &Point::x) && v("y", &Point::y);
  }
};
template <>
struct Product<Shape> {
  static constexpr std::string_view name = "Shape";
  template <class V>
  static constexpr bool fields(V&& v) {
    return v("label", &Shape::label) && v("corners", &Shape::corners) && v("centre", &Shape::centre);
  }
};

namespace {

// Two fields of two bytes each make 4.
static_assert(Codec<Point>::fixed_size && Codec<Point>::min_size == 4);
// The least Shape is an empty one: 4 bytes of label length, 4 of corner count and 1 option tag
// make 9.
static_assert(!Codec<Shape>::fixed_size && Codec<Shape>::min_size == 9);
static_assert(field_count<Shape>() == 3);

// Decodes T from bytes and reports the error, or the value and how many bytes it took.
template <class T>
std::expected<std::pair<T, std::size_t>, DecodeError> decode_counting(const Bytes& bytes) {
  // A Reader of its own is needed so that what is left can be asked for after decoding.
  Reader reader(bytes);
  auto value = decode<T>(reader);
  if (!value) return std::unexpected(value.error());
  return std::pair{std::move(*value), bytes.size() - reader.remaining()};
}

TEST(BsatnReader, EveryFixedWidthReadReportsWhatItNeededAndWhatWasLeft) {
  struct Case {
    const char* what;
    std::function<std::expected<void, DecodeError>(const Bytes&)> decode;
    std::size_t width;
    std::string_view name;
  };
  // The pointer argument only carries the type and is never followed, so null will do. Dropping
  // the decoded value gives all types one signature that fits the table.
  auto as = []<class T>(T*) {
    return [](const Bytes& b) -> std::expected<void, DecodeError> {
      auto v = decode<T>(b);
      if (!v) return std::unexpected(v.error());
      return {};
    };
  };
  // The name in the error is that of the primitive being read, not of the requested type: bool
  // reports u8, Timestamp i64 and Identity u256. Strings and lists fail on the u32 count in front
  // of them.
  const Case cases[] = {
      {"bool", as((bool*)nullptr), 1, "u8"},
      {"u8", as((std::uint8_t*)nullptr), 1, "u8"},
      {"u16", as((std::uint16_t*)nullptr), 2, "u16"},
      {"u32", as((std::uint32_t*)nullptr), 4, "u32"},
      {"u64", as((std::uint64_t*)nullptr), 8, "u64"},
      {"i8", as((std::int8_t*)nullptr), 1, "i8"},
      {"i16", as((std::int16_t*)nullptr), 2, "i16"},
      {"i32", as((std::int32_t*)nullptr), 4, "i32"},
      {"i64", as((std::int64_t*)nullptr), 8, "i64"},
      {"Timestamp", as((Timestamp*)nullptr), 8, "i64"},
      {"u128", as((U128*)nullptr), 16, "u128"},
      {"Identity", as((Identity*)nullptr), 32, "u256"},
      {"string length", as((std::string*)nullptr), 4, "u32"},
      {"list count", as((std::vector<Point>*)nullptr), 4, "u32"},
      {"byte string length", as((std::vector<std::uint8_t>*)nullptr), 4, "u32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Tries each length that is too short; for u32 these are 0, 1, 2 and 3 bytes, and the error
    // has to report that same number as left.
    for (std::size_t have = 0; have < c.width; ++have) {
      auto result = c.decode(Bytes(have, 0));
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), short_input(c.name, c.width, have));
    }
    // Zeros of the full width are valid for each type here: false, zero, an empty string or an
    // empty list.
    EXPECT_TRUE(c.decode(Bytes(c.width, 0)));
  }
}

TEST(BsatnReader, IntegersAreLittleEndianAndSignedOnesTwosComplement) {
  EXPECT_EQ(decode<std::uint32_t>(Bytes{0x01, 0x02, 0x03, 0x04}).value(), 0x04030201u);
  EXPECT_EQ(decode<std::uint64_t>(Bytes{8, 7, 6, 5, 4, 3, 2, 1}).value(), 0x0102030405060708ull);
  EXPECT_EQ(decode<std::int16_t>(Bytes{0xFF, 0xFF}).value(), -1);
  // The sign bit sits in the last byte: 00 80 reads as 0x8000, which is -32768 in two's
  // complement.
  EXPECT_EQ(decode<std::int16_t>(Bytes{0x00, 0x80}).value(), INT16_MIN);
  EXPECT_EQ(decode<std::int32_t>(Bytes{0x00, 0x00, 0x00, 0x80}).value(), INT32_MIN);
  EXPECT_EQ(decode<std::int64_t>(Bytes(8, 0xFF)).value(), -1);
  EXPECT_EQ(decode<Timestamp>(Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}).value().micros_since_unix_epoch,
            -2);
}

TEST(BsatnReader, BoolIsExactlyZeroOrOne) {
  EXPECT_EQ(decode<bool>(Bytes{0}).value(), false);
  EXPECT_EQ(decode<bool>(Bytes{1}).value(), true);
  // Other non-zero bytes do not count as true, and the error carries the offending byte.
  for (std::uint8_t byte : {2, 0x80, 0xFF}) {
    auto result = decode<bool>(Bytes{byte});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), DecodeError::invalid_bool(byte));
  }
}

TEST(BsatnReader, StringsCheckTheirLengthAgainstWhatFollowsIt) {
  auto empty = decode_counting<std::string>(Bytes{0, 0, 0, 0});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->first, "");
  EXPECT_EQ(empty->second, 4u);

  // The 'x' lies beyond the stated length of 3, so 4 + 3 = 7 of the 8 bytes are taken.
  auto ann = decode_counting<std::string>(Bytes{3, 0, 0, 0, 'A', 'n', 'n', 'x'});
  ASSERT_TRUE(ann);
  EXPECT_EQ(ann->first, "Ann");
  EXPECT_EQ(ann->second, 7u);

  Bytes cut{10, 0, 0, 0, 'a', 'b', 'c', 'd', 'e', 'f'};
  // The length asks for 10 bytes and 6 follow. The error counts from behind the prefix, and text
  // and byte strings report it alike.
  EXPECT_EQ(decode<std::string>(cut).error(), short_input("[u8]", 10, 6));
  EXPECT_EQ(decode<std::vector<std::uint8_t>>(cut).error(), short_input("[u8]", 10, 6));

  // A length near 2^32 is refused by the bounds check before anything is allocated.
  EXPECT_EQ(decode<std::string>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 'a'}).error(), short_input("[u8]", 0xFFFFFFFFu, 1));
}

TEST(BsatnReader, StringsMustBeStrictUtf8) {
  struct Case {
    Bytes text;
    bool valid;
  };
  // Two cases begin with a run of letters, which puts the multi-byte character behind the first
  // eight bytes. They test the change from checking eight bytes at a time to checking single
  // characters.
  const Case cases[] = {
      {{'Z', 'o', 0xC3, 0xAB}, true},                  // Zoë
      {{0xF0, 0x9D, 0x84, 0x9E}, true},                // U+1D11E
      {{0xE0, 0xA0, 0x80}, true},                      // U+0800, the least three-byte form
      {{0xEF, 0xBF, 0xBF}, true},                      // U+FFFF
      {{0xF4, 0x8F, 0xBF, 0xBF}, true},                // U+10FFFF
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 0xE2, 0x80, 0xA6, 'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q'}, true},
      {{0xC0, 0x80}, false},                           // overlong NUL
      {{0xC1, 0xBF}, false},                           // overlong
      {{0xE0, 0x9F, 0xBF}, false},                     // overlong three-byte
      {{0xF0, 0x8F, 0xBF, 0xBF}, false},               // overlong four-byte
      {{0xED, 0xA0, 0x80}, false},                     // surrogate
      {{0xF4, 0x90, 0x80, 0x80}, false},               // above U+10FFFF
      {{0xF5, 0x80, 0x80, 0x80}, false},
      {{0x80}, false},                                 // bare continuation
      {{0xE2, 0x82}, false},                           // truncated
      {{'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 0xE2, 0x82}, false},
      {{0xC3, 'x'}, false},                            // lead without continuation
      {{0xFF}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.text));
    // One byte holds the length because the longest text here has 20 bytes; the other three bytes
    // of the little-endian u32 stay zero.
    Bytes wire{static_cast<std::uint8_t>(c.text.size()), 0, 0, 0};
    wire.insert(wire.end(), c.text.begin(), c.text.end());
    auto result = decode<std::string>(wire);
    EXPECT_EQ(result.has_value(), c.valid);
    if (!result) {
      EXPECT_EQ(result.error(), DecodeError::invalid_utf8());
    }
    EXPECT_EQ(is_valid_utf8(c.text), c.valid);
    // Byte strings carry no text and take any bytes.
    EXPECT_TRUE(decode<std::vector<std::uint8_t>>(wire));
  }
}

// An independent reading of the UTF-8 rules: decode the code point, then judge it.
bool utf8_by_code_points(std::span<const std::uint8_t> bytes) {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::uint8_t lead = bytes[i];
    // The leading bits give the length: 0 for one byte, 110 for two, 1110 for three and 11110 for
    // four. A bare continuation byte or a lead from 0xF8 up fits none and gets 0.
    const std::size_t length = lead < 0x80           ? 1
                               : (lead >> 5) == 0x6  ? 2
                               : (lead >> 4) == 0xE  ? 3
                               : (lead >> 3) == 0x1E ? 4
                                                     : 0;
    // Checking the end here keeps the loop below from reading past a truncated character.
    if (length == 0 || i + length > bytes.size()) return false;
    // The shift keeps just the payload bits of the lead. For E2 82 AC the mask is 0x0F and leaves
    // 2; adding six bits at a time gives 0x82 and then 0x20AC.
    std::uint32_t code = length == 1 ? lead : lead & (0x7F >> length);
    for (std::size_t k = 1; k < length; ++k) {
      if ((bytes[i + k] & 0xC0) != 0x80) return false;
      code = code << 6 | (bytes[i + k] & 0x3F);
    }
    // Indexed by length, this is the least code point that needs so many bytes. C0 80 decodes to
    // 0, below 0x80, and is therefore overlong.
    const std::uint32_t least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (code < least[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += length;
  }
  return true;
}

TEST(BsatnReader, Utf8CheckAgreesWithCodePointRulesOnEveryShortSequence) {
  // Every sequence of one and two bytes; of three and four bytes, every one whose third and fourth bytes
  // can matter (after a multi-byte lead and a continuation), with sample bytes elsewhere.
  std::uint8_t buffer[4];
  std::size_t checked = 0, disagreements = 0;
  auto compare = [&](std::size_t length) {
    const std::span<const std::uint8_t> bytes(buffer, length);
    ++checked;
    // Differences are counted and asserted once at the end, so a broken check gives one line of
    // output instead of one per sequence.
    if (is_valid_utf8(bytes) != utf8_by_code_points(bytes)) ++disagreements;
  };
  const std::uint8_t samples[] = {0x00, 0x41, 0x7F, 0x80, 0x9F, 0xA0, 0xBF, 0xC0, 0xE0, 0xF0, 0xFF};
  // The counters are int because an 8-bit one would wrap from 255 to 0 and never end the loop.
  for (int a = 0; a < 256; ++a) {
    buffer[0] = std::uint8_t(a);
    compare(1);
    for (int b = 0; b < 256; ++b) {
      buffer[1] = std::uint8_t(b);
      compare(2);
      // Here the third byte can still decide whether the sequence is valid, so all 256 values are
      // tried; elsewhere the samples do.
      const bool deep = a >= 0xE0 && b >= 0x80 && b < 0xC0;
      for (int c = 0; c < 256; ++c) {
        if (!deep && std::find(std::begin(samples), std::end(samples), c) == std::end(samples)) continue;
        buffer[2] = std::uint8_t(c);
        compare(3);
        // Below 0xF0 no lead starts a four-byte character, so a fourth byte is tried only behind a
        // third byte of 0x80.
        if (a < 0xF0 && c != 0x80) continue;
        for (std::uint8_t d : samples) {
          buffer[3] = d;
          compare(4);
        }
      }
    }
  }
  EXPECT_EQ(disagreements, 0u) << "of " << checked;
  // Long mostly-ASCII text takes the eight-bytes-at-a-time path; a flaw after it must still be found.
  Bytes text(40, 'a');
  EXPECT_TRUE(is_valid_utf8(text));
  text.insert(text.end(), {0xE2, 0x82, 0xAC});
  EXPECT_TRUE(is_valid_utf8(text));
  // A lead byte with nothing behind it: the text is now cut off in the middle of a character.
  text.push_back(0xE2);
  EXPECT_FALSE(is_valid_utf8(text));
}

TEST(BsatnReader, OptionTagZeroIsSomeAndOneIsNone) {
  // The tag alone makes up an absent value, so the four bytes after it stay unread.
  auto none = decode_counting<std::optional<std::uint32_t>>(Bytes{1, 9, 9, 9, 9});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->first, std::nullopt);
  EXPECT_EQ(none->second, 1u);

  auto some = decode_counting<std::optional<std::uint32_t>>(Bytes{0, 7, 0, 0, 0});
  ASSERT_TRUE(some);
  EXPECT_EQ(some->first, 7u);
  EXPECT_EQ(some->second, 5u);

  EXPECT_EQ(decode<std::optional<std::uint32_t>>(Bytes{2}).error(),
            DecodeError::invalid_tag(2, "option"));
  EXPECT_EQ(decode<std::optional<std::uint32_t>>(Bytes{}).error(), short_input("u8", 1, 0));
  // The tag is already consumed, so the error belongs to the u32 inside, which needs 4 bytes and
  // finds 2.
  EXPECT_EQ(decode<std::optional<std::uint32_t>>(Bytes{0, 7, 0}).error(), short_input("u32", 4, 2));
}

TEST(BsatnReader, ListsReadTheirCountThenTheElements) {
  auto empty = decode_counting<std::vector<Point>>(Bytes{0, 0, 0, 0, 0xAA});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->first.empty());
  EXPECT_EQ(empty->second, 4u);

  // Elements follow the count without separators or lengths of their own: two Points take 2 * 4 =
  // 8 bytes.
  auto two = decode<std::vector<Point>>(Bytes{2, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0});
  ASSERT_TRUE(two);
  EXPECT_EQ(*two, (std::vector<Point>{{1, 2}, {3, 4}}));

  // The third element ends early: the whole list fails with that element's error.
  EXPECT_EQ(decode<std::vector<Point>>(Bytes{3, 0, 0, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}).error(),
            short_input("u16", 2, 1));
  // A count far beyond the input fails on the first missing element instead of allocating for the count.
  EXPECT_EQ(decode<std::vector<Point>>(Bytes{0xFF, 0xFF, 0xFF, 0xFF, 1, 0, 2}).error(), short_input("u16", 2, 1));
  // The first read that fails is the length in front of the first string, hence u32 and not [u8].
  EXPECT_EQ(decode<std::vector<std::string>>(Bytes{0xFF, 0xFF, 0xFF, 0xFF}).error(), short_input("u32", 4, 0));
}

TEST(BsatnReader, RecordsAreTheirFieldsInOrderAndLeaveTrailingBytesUnread) {
  const Bytes wire{2, 0, 0, 0, 'o', 'k',   // label
                   1, 0, 0, 0, 5, 0, 6, 0,  // corners
                   0, 7, 0, 8, 0,           // centre
                   0xEE};                   // not part of the value
  auto shape = decode_counting<Shape>(wire);
  ASSERT_TRUE(shape);
  EXPECT_EQ(shape->first, (Shape{"ok", {{5, 6}}, Point{7, 8}}));
  // The codec does not object to leftovers; a caller that wants the input used up has to look at
  // what remains.
  EXPECT_EQ(shape->second, wire.size() - 1);

  Bytes bad_tag = wire;
  // Offset 14 is the tag of centre: the label takes 6 bytes and the corners take 8.
  bad_tag[14] = 3;
  EXPECT_EQ(decode<Shape>(bad_tag).error(), DecodeError::invalid_tag(3, "option"));
}

TEST(BsatnWriter, WritesWhatTheReaderReads) {
  const Shape shape{"Zoë", {{1, 2}, {65535, 0}}, std::nullopt};
  auto bytes = encode(shape);
  ASSERT_TRUE(bytes);
  // The label's length is 4 because it counts bytes, and the last letter takes two of them. The
  // closing 1 is the tag of the absent centre.
  EXPECT_EQ(*bytes, (Bytes{4, 0, 0, 0, 'Z', 'o', 0xC3, 0xAB, 2, 0, 0, 0, 1, 0, 2, 0, 0xFF, 0xFF, 0, 0, 1}));
  EXPECT_EQ(decode<Shape>(*bytes).value(), shape);

  Writer writer;
  writer.write(true);
  writer.write(std::int16_t{-2});
  writer.write(Timestamp{-1});
  // true means that a value follows, and that is written as 0, matching the tags the reader
  // expects. The value itself has to be written next by the caller.
  writer.write_option_tag(true);
  writer.write(std::uint32_t{0x01020304});
  EXPECT_EQ(writer.bytes(), (Bytes{1, 0xFE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0, 4, 3, 2, 1}));
}

TEST(BsatnWriter, LengthsBeyondU32FailTheWholeEncoding) {
  Writer writer;
  writer.write(std::uint8_t{1});
  // Only the length is written, so the limit can be tried without gigabytes of data. UINT32_MAX
  // itself still fits.
  EXPECT_TRUE(writer.write_length(UINT32_MAX));
  EXPECT_FALSE(writer.write_length(std::size_t{UINT32_MAX} + 1));
  EXPECT_TRUE(writer.failed());
  // The failure sticks to the Writer, so finish returns an error and not the bytes that were
  // written before it.
  auto result = std::move(writer).finish();
  ASSERT_FALSE(result);
  EXPECT_EQ(to_string(result.error()), "len too long");
}

TEST(BsatnText, IdentityHexIsMostSignificantByteFirst) {
  Identity identity;
  identity.bytes[0] = 0x01;
  identity.bytes[31] = 0xAB;
  // Byte 31 comes first and byte 0 last; the 30 zero bytes between them give 60 digits.
  EXPECT_EQ(to_hex(identity), "ab" + std::string(60, '0') + "01");
}

TEST(BsatnText, DecodeErrorsSayWhatFailed) {
  // The text names the type, the bytes needed and the bytes left, in the order in which
  // short_input takes them.
  EXPECT_EQ(to_string(short_input("u256", 32, 31)), "data too short for u256: needed 32 bytes, 31 left");
  EXPECT_EQ(to_string(DecodeError::invalid_bool(2)), "invalid bool byte 2");
  EXPECT_EQ(to_string(DecodeError::invalid_tag(2, "option")),
            "invalid tag 2 for sum type option");
  EXPECT_EQ(to_string(DecodeError::invalid_utf8()), "invalid UTF-8 in string");
  EXPECT_EQ(to_string(DecodeError::allocation()), "out of memory for list elements");
}

}  // namespace
}  // namespace spacetimedb
