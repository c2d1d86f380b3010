#include "module_bindings/types.h"

#include <gtest/gtest.h>

namespace module_bindings {
namespace {

using spacetimedb::DecodeError;

// For one type: its least encoding decodes back and ends where the type ends, and every shorter prefix
// fails with the short-input error, never reading past the bytes it was given.
template <class T>
void check_least_encoding(std::string_view name) {
  SCOPED_TRACE(std::string(name));
  const std::vector<std::uint8_t> wire = encode_row(T{}).value();
  EXPECT_EQ(wire.size(), spacetimedb::Codec<T>::min_size);

  std::vector<std::uint8_t> padded = wire;
  padded.push_back(0xAB);
  spacetimedb::Reader reader(padded);
  EXPECT_EQ(decode_row<T>(reader).value(), T{});
  EXPECT_EQ(reader.remaining(), 1u);

  for (std::size_t length = 0; length < wire.size(); ++length) {
    // A copy of exactly `length` bytes, so that the address sanitizer sees any read past them.
    const std::vector<std::uint8_t> cut(wire.begin(), wire.begin() + length);
    const auto result = decode_row<T>(cut);
    ASSERT_FALSE(result) << length;
    EXPECT_EQ(result.error().kind, DecodeError::Kind::ShortInput) << length;
    EXPECT_LE(result.error().left, length);
  }
}

TEST(EveryType, LeastEncodingDecodesAndEveryShorterPrefixFails) {
#define NESTED(Type, module, length, fields) check_least_encoding<Type>(#Type);
#define ROW(Type, module, length, fields) check_least_encoding<Type>(#Type);
#include "module_bindings/schema.def"
}

}  // namespace
}  // namespace module_bindings
