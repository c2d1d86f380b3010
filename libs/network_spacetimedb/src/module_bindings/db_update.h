#pragma once

// One parsed database update: the inserted and deleted rows of every catalogue table, decoded into the
// table's row type, and the three operations that build it from the row data of the service's messages.
// Parsing fails whole: an unknown table name or a row that does not decode discards everything.

#include "module_bindings/catalogue.h"
#include "module_bindings/types.h"
#include "spacetimedb/error.h"
#include "spacetimedb/messages.h"
#include "spacetimedb/table_cache.h"

#include <expected>
#include <iosfwd>
#include <string>
#include <vector>

namespace module_bindings {

template <class Row>
using EncodedRow = spacetimedb::EncodedRow<Row>;
template <class Row>
using TableChanges = spacetimedb::TableChanges<Row>;

// One field per table, named after it, in catalogue order.
#define TABLE(index, name, RowType, key) TableChanges<RowType> name;
struct DbUpdate {
#include "module_bindings/schema.def"
};

// The field of the table with catalogue index I.
template <std::size_t I>
struct DbUpdateField;
#define TABLE(index, name, RowType, key)                                       \
  template <>                                                                  \
  struct DbUpdateField<index> {                                                \
    static TableChanges<RowType>& get(DbUpdate& u) { return u.name; }          \
    static const TableChanges<RowType>& get(const DbUpdate& u) { return u.name; } \
  };
#include "module_bindings/schema.def"

// 72 tables, each with two empty lists.
DbUpdate empty_db_update();

// The query sets of a transaction update (or of a committed reducer result), in message order; a table
// named in several entries collects the rows of all of them, in entry order.
std::expected<DbUpdate, spacetimedb::Error> parse_database_update(std::vector<spacetimedb::QuerySetUpdate> query_sets);

// The rows of an applied subscription, all as inserts.
std::expected<DbUpdate, spacetimedb::Error> inserts_from_query_rows(spacetimedb::QueryRows rows);

// The rows of an ended subscription, all as deletes.
std::expected<DbUpdate, spacetimedb::Error> deletes_from_query_rows(spacetimedb::QueryRows rows);

// One table entry of a transaction update, parsed as rows of `Row`.
template <SchemaRecord Row>
std::expected<TableChanges<Row>, spacetimedb::Error> table_update_from_raw(const spacetimedb::TableUpdate& update);

// The diagnostic text: "DbUpdate { axe_definition: TableChanges { inserts: […], deletes: […] }, … }".
std::string db_update_debug_text(const DbUpdate& update);
bool format_db_update(const DbUpdate& update, std::ostream& sink);

}  // namespace module_bindings
