/*
 * Carries a parsed update into the client cache table by table and hands the resulting diffs to
 * the row callbacks. for_each_table supplies a schema type per table, whose index picks the
 * matching fields of DbUpdate and DbDiff and whose name picks the cache.
 */
#include "module_bindings/cache_application.h"

#include "module_bindings/contexts.h"

namespace module_bindings {

void create_table_caches(spacetimedb::ClientCache& cache) {
  for_each_table([&](auto table) {
    using T = decltype(table);
    auto& table_cache = cache.get_or_create<typename T::Row>(T::name);
    // Must be `if constexpr`: tables without a key have no key_column or primary_key_getter to
    // compile against.
    if constexpr (T::keyed) table_cache.add_unique_index(std::string(T::key_column), &T::primary_key_getter);
  });
}

namespace {

template <class T>
void apply_table(const DbUpdate& update, spacetimedb::ClientCache& cache, DbDiff& diff) {
  const auto& changes = DbUpdateField<T::index>::get(update);
  // Leaves this table's diff as default-constructed and skips the cache lookup.
  if (changes.empty()) return;
  auto table_diff = cache.get_or_create<typename T::Row>(T::name).apply(changes);
  // Pairing has to happen before the diff is stored, since callbacks are later given the stored
  // diff.
  if constexpr (T::keyed) spacetimedb::pair_updates_by_key(table_diff, &T::primary_key_getter);
  DbDiffField<T::index>::get(diff) = std::move(table_diff);
}

}  // namespace

DbDiff apply_db_update_to_cache(const DbUpdate& update, spacetimedb::ClientCache& cache) {
  DbDiff diff;
  for_each_table([&](auto table) {
    if constexpr (decltype(table)::keyed) apply_table<decltype(table)>(update, cache, diff);
  });
  // A second walk, not an else branch in the first, so that each keyed table is done before the
  // first unkeyed one.
  for_each_table([&](auto table) {
    if constexpr (!decltype(table)::keyed) apply_table<decltype(table)>(update, cache, diff);
  });
  return diff;
}

void dispatch_row_callbacks(const DbDiff& diff, const RowEventContext& context, spacetimedb::RowCallbacks& callbacks) {
  for_each_table([&](auto table) {
    using T = decltype(table);
    callbacks.invoke<RowEventContext, typename T::Row>(T::name, DbDiffField<T::index>::get(diff), context);
  });
}

}  // namespace module_bindings
