/*
 * Builds a DbUpdate from the row data of service messages and renders one as text. Each entry's
 * table name is looked up with table_index, and the index picks the append_update or append_rows
 * instance for that table's row type out of an array built at compile time, so wire names reach
 * typed fields without a chain of comparisons. The first unknown name or undecodable entry returns
 * an error, and the partly filled local DbUpdate is dropped with it.
 */
#include "module_bindings/db_update.h"

#include "spacetimedb/row_parsing.h"

#include <array>

namespace module_bindings {

namespace sdb = spacetimedb;

DbUpdate empty_db_update() { return DbUpdate{}; }

// Keeps the parser's own error as the cause and puts the row type's name in front, so a failure
// within a large update can be traced to the type that did not parse.
template <SchemaRecord Row>
std::expected<TableChanges<Row>, sdb::Error> table_update_from_raw(const sdb::TableUpdate& update) {
  auto changes = sdb::parse_table_update<Row>(update, &decode_row<Row>, full_type_name<Row>);
  if (!changes) {
    return std::unexpected(sdb::error_with_cause(
        sdb::with_bindings_hint("Failed to parse TableUpdate<" + std::string(type_name<Row>) + "> from TableUpdate."),
        std::move(changes.error())));
  }
  return changes;
}

namespace {

template <class T>
void append(std::vector<T>& to, std::vector<T>&& from) {
  // An empty target takes over the source's buffer whole; otherwise the elements are moved in
  // behind those already there, which keeps entry order.
  if (to.empty()) {
    to = std::move(from);
  } else {
    to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  }
}

sdb::Error unknown_table(std::string_view name, std::string_view container) {
  return sdb::Error{
      sdb::with_bindings_hint("Unknown table " + std::string(name) + " in " + std::string(container)), nullptr};
}

// Per-table steps, chosen by catalogue index.
using AppendUpdate = std::expected<void, sdb::Error> (*)(DbUpdate&, const sdb::TableUpdate&);
using AppendRows = std::expected<void, sdb::Error> (*)(DbUpdate&, const sdb::RowList&, bool as_inserts);

template <std::size_t I>
std::expected<void, sdb::Error> append_update(DbUpdate& db, const sdb::TableUpdate& update) {
  using Row = typename TableSchema<I>::Row;
  // Parsed into a temporary first, so the field in db is touched only once the entire entry has
  // decoded.
  auto changes = table_update_from_raw<Row>(update);
  if (!changes) return std::unexpected(std::move(changes.error()));
  auto& field = DbUpdateField<I>::get(db);
  append(field.inserts, std::move(changes->inserts));
  append(field.deletes, std::move(changes->deletes));
  // Sticky across entries: once one entry of the table sets the flag, a later entry without it
  // does not clear it.
  field.events = field.events || changes->events;
  return {};
}

template <std::size_t I>
std::expected<void, sdb::Error> append_rows(DbUpdate& db, const sdb::RowList& rows, bool as_inserts) {
  using Row = typename TableSchema<I>::Row;
  auto& field = DbUpdateField<I>::get(db);
  // Decodes straight into the chosen list and leaves the events flag alone. Nothing is taken back
  // here after a failure; from_query_rows drops the whole DbUpdate instead.
  return sdb::append_rows<Row>(rows, &decode_row<Row>, full_type_name<Row>, as_inserts ? field.inserts : field.deletes);
}

template <std::size_t... I>
constexpr auto make_steps(std::index_sequence<I...>) {
  return std::pair{std::array<AppendUpdate, table_count>{&append_update<I>...},
                   std::array<AppendRows, table_count>{&append_rows<I>...}};
}
constexpr auto steps = make_steps(std::make_index_sequence<table_count>{});

std::expected<DbUpdate, sdb::Error> from_query_rows(const sdb::QueryRows& rows, bool as_inserts) {
  DbUpdate db = empty_db_update();
  for (const auto& entry : rows.tables) {
    auto index = table_index(entry.table);
    if (!index) return std::unexpected(unknown_table(entry.table, "QueryRows"));
    if (auto ok = steps.second[*index](db, entry.rows, as_inserts); !ok) return std::unexpected(std::move(ok.error()));
  }
  return db;
}

}  // namespace

std::expected<DbUpdate, sdb::Error> parse_database_update(std::vector<sdb::QuerySetUpdate> query_sets) {
  DbUpdate db = empty_db_update();
  for (const auto& set : query_sets) {
    for (const auto& entry : set.tables) {
      auto index = table_index(entry.table_name);
      if (!index) return std::unexpected(unknown_table(entry.table_name, "DatabaseUpdate"));
      if (auto ok = steps.first[*index](db, entry); !ok) return std::unexpected(std::move(ok.error()));
    }
  }
  return db;
}

std::expected<DbUpdate, sdb::Error> inserts_from_query_rows(sdb::QueryRows rows) { return from_query_rows(rows, true); }

std::expected<DbUpdate, sdb::Error> deletes_from_query_rows(sdb::QueryRows rows) { return from_query_rows(rows, false); }

namespace {

template <class Row>
void append_rows_text(std::string& out, const std::vector<EncodedRow<Row>>& rows) {
  out += '[';
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if (i) out += ", ";
    out += "EncodedRow { bsatn: ";
    sdb::append_debug_text(out, rows[i].bsatn);
    out += ", row: ";
    sdb::append_debug_text(out, rows[i].row);
    out += " }";
  }
  out += ']';
}

}  // namespace

std::string db_update_debug_text(const DbUpdate& update) {
  std::string out = "DbUpdate { ";
  for_each_table([&](auto table) {
    using T = decltype(table);
    // Index 0 is the first table, so it alone gets no separator.
    if (T::index) out += ", ";
    out += T::name;
    out += ": TableChanges { inserts: ";
    append_rows_text(out, DbUpdateField<T::index>::get(update).inserts);
    out += ", deletes: ";
    append_rows_text(out, DbUpdateField<T::index>::get(update).deletes);
    // The events flag of the table does not appear in the text.
    out += " }";
  });
  out += " }";
  return out;
}

bool format_db_update(const DbUpdate& update, std::ostream& sink) {
  return write_debug_text(db_update_debug_text(update), sink);
}

}  // namespace module_bindings
