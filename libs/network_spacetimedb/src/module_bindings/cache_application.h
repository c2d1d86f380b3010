#pragma once

// The table caches of one connection and what one parsed update does to them: keyed tables first, then
// the others, each group in catalogue order; row callbacks afterwards, in plain catalogue order.

#include "module_bindings/catalogue.h"
#include "module_bindings/db_update.h"
#include "spacetimedb/row_callbacks.h"
#include "spacetimedb/table_cache.h"

namespace module_bindings {

struct RowEventContext;

template <class Row>
using TableDiff = spacetimedb::TableDiff<Row>;

// One diff per table, named after it, in catalogue order.
#define TABLE(index, name, RowType, key) TableDiff<RowType> name;
struct DbDiff {
#include "module_bindings/schema.def"
};

template <std::size_t I>
struct DbDiffField;
#define TABLE(index, name, RowType, key)                                  \
  template <>                                                             \
  struct DbDiffField<index> {                                             \
    static TableDiff<RowType>& get(DbDiff& d) { return d.name; }          \
    static const TableDiff<RowType>& get(const DbDiff& d) { return d.name; } \
  };
#include "module_bindings/schema.def"

// One cache per table, and on each keyed table its unique key index. Caller holds the cache lock.
void create_table_caches(spacetimedb::ClientCache& cache);

// Applies every table's deletes and inserts; in keyed tables a delete and an insert of the same key
// become one update. Tables without rows are not touched. Caller holds the cache lock.
DbDiff apply_db_update_to_cache(const DbUpdate& update, spacetimedb::ClientCache& cache);

// Runs the row callbacks registered for each table with that table's diff. Caller holds the registry lock.
void dispatch_row_callbacks(const DbDiff& diff, const RowEventContext& context, spacetimedb::RowCallbacks& callbacks);

}  // namespace module_bindings
