// libFuzzer target: arbitrary bytes as a row of any row type. The first byte picks the type. Decoding
// must never read past the bytes or crash, and whatever decodes must encode back to exactly the bytes
// it was read from (the encoding has one form per value).

#include "module_bindings/types.h"

#include <cstdlib>
#include <span>

namespace {

template <class T>
void decode_and_round_trip(std::span<const std::uint8_t> bytes) {
  spacetimedb::Reader reader(bytes);
  auto row = module_bindings::decode_row<T>(reader);
  if (!row) return;
  const std::size_t used = bytes.size() - reader.remaining();
  const auto encoded = module_bindings::encode_row(*row);
  if (!encoded || encoded->size() != used || !std::equal(encoded->begin(), encoded->end(), bytes.begin())) {
    std::abort();
  }
  if (module_bindings::row_debug_text(*row).empty()) std::abort();
}

using Decoder = void (*)(std::span<const std::uint8_t>);
#define ROW(Type, module, length, fields) decode_and_round_trip<module_bindings::Type>,
constexpr Decoder decoders[] = {
#include "module_bindings/schema.def"
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::span<const std::uint8_t> bytes(data + 1, size - 1);
  decoders[data[0] % std::size(decoders)](bytes);
  return 0;
}
