/*
 * Gives the extern templates of the header their one explicit instantiation, by expanding
 * schema.def with one macro for rows and nested records alike, and holds the stream writer that
 * the debug formatting ends in.
 */
#include "module_bindings/types.h"

#include <ostream>

namespace module_bindings {

bool write_debug_text(std::string_view text, std::ostream& sink) {
  sink.write(text.data(), static_cast<std::streamsize>(text.size()));
  return static_cast<bool>(sink);
}

// These three signatures must match the header's extern list, or linking fails.
#define MODULE_BINDINGS_INSTANTIATE(Type)                                              \
  template spacetimedb::DecodeResult<Type> decode_row<Type>(spacetimedb::Reader&);     \
  template std::expected<std::vector<std::uint8_t>, spacetimedb::EncodeError> encode_row<Type>(const Type&); \
  template std::string row_debug_text<Type>(const Type&);
#define NESTED(Type, module, length, fields) MODULE_BINDINGS_INSTANTIATE(Type)
#define ROW(Type, module, length, fields) MODULE_BINDINGS_INSTANTIATE(Type)
#include "module_bindings/schema.def"

}  // namespace module_bindings
