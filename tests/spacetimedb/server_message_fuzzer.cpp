// Server messages as the client receives them: unpacked, decoded, parsed across the catalogue and applied
// to a table cache. Nothing may crash, whatever the bytes.
//
// An input starting with an even byte is one whole frame. An odd first byte wraps the rest as the rows of
// one table (the second byte picks it among the 72) in a well-formed TransactionUpdate, so that every row
// decoder and the cache rules are reached quickly.
#include "module_bindings/cache_application.h"
#include "module_bindings/catalogue.h"
#include "module_bindings/contexts.h"
#include "spacetimedb/compression.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace {

namespace sdb = spacetimedb;
using namespace module_bindings;

std::vector<std::uint8_t> wrapped_rows(std::span<const std::uint8_t> in) {
  const auto& table = catalogue[in.size() > 1 ? in[1] % table_count : 0];
  const std::size_t row_size = in.size() > 2 ? 1 + in[2] % 64 : 1;
  auto rows = in.subspan(std::min<std::size_t>(in.size(), 3));
  sdb::Writer w;
  w.write(std::uint8_t{0});  // no compression
  w.write(std::uint8_t{4});  // TransactionUpdate
  w.write(std::uint32_t{1});
  w.write(std::uint32_t{1});
  w.write(std::uint32_t{1});
  w.write_string(table.name);
  w.write(std::uint32_t{1});
  w.write(std::uint8_t{0});  // persistent rows: inserts, then the same rows as deletes
  for (int list = 0; list < 2; ++list) {
    w.write(std::uint8_t{1});
    const std::size_t count = (rows.size() + row_size - 1) / row_size;
    w.write(static_cast<std::uint32_t>(count));
    for (std::size_t i = 0; i < count; ++i) w.write(static_cast<std::uint64_t>(i * row_size));
    w.write_bytes(rows);
  }
  return w.bytes();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> input(data, size);
  std::vector<std::uint8_t> frame = size > 0 && (data[0] & 1) ? wrapped_rows(input) : std::vector<std::uint8_t>(input.begin(), input.end());
  std::vector<std::uint8_t> storage;
  auto body = sdb::unpack_frame(frame, sdb::message_limit, storage);  // packed inputs inflate as far as the client lets them
  if (!body) return 0;
  auto message = sdb::decode_server_message(*body);
  if (!message) return 0;
  std::expected<sdb::ModuleUpdate, sdb::Error> update = sdb::ModuleUpdate{};
  if (auto* tx = std::get_if<sdb::TransactionUpdate>(&*message)) {
    update = module_hooks().parse_database_update(std::move(tx->query_sets));
  } else if (auto* applied = std::get_if<sdb::SubscribeApplied>(&*message)) {
    update = module_hooks().inserts_from_query_rows(std::move(applied->rows));
  } else if (auto* result = std::get_if<sdb::ReducerResult>(&*message)) {
    if (auto* ok = std::get_if<sdb::ReducerCommitted>(&result->outcome))
      update = module_hooks().parse_database_update(std::move(ok->query_sets));
  }
  if (!update || !*update) return 0;
  sdb::ClientCache cache;
  create_table_caches(cache);
  auto& db = *static_cast<DbUpdate*>(update->get());
  apply_db_update_to_cache(db, cache);
  apply_db_update_to_cache(db, cache);  // the same rows again: counted, deleted, replaced by key
  (void)db_update_debug_text(db);
  return 0;
}
