// Row callbacks per table, typed by the table's row type and by the context handed to them.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "spacetimedb/table_cache.h"

namespace spacetimedb {

using CallbackId = std::uint64_t;

// Each callback is stored beside the id that later removes it. A list runs front to back for each
// row, and updates get the old row before the new one.
template <class Context, class Row>
struct TableCallbacks {
  std::vector<std::pair<CallbackId, std::function<void(const Context&, const Row&)>>> on_insert;
  std::vector<std::pair<CallbackId, std::function<void(const Context&, const Row&)>>> on_delete;
  std::vector<std::pair<CallbackId, std::function<void(const Context&, const Row&, const Row&)>>> on_update;
};

class RowCallbacks {
 public:
  template <class Context, class Row>
  TableCallbacks<Context, Row>& table(std::string_view name) {
    auto it = tables_.find(std::string(name));
    if (it == tables_.end())
      it = tables_.emplace(std::string(name), std::make_shared<TableCallbacks<Context, Row>>()).first;
    // The pointer form of any_cast gives null on a type mismatch instead of throwing. The first
    // call for a name fixes both Context and Row, so a later call that differs in either one ends
    // in the throw below.
    auto* callbacks = std::any_cast<std::shared_ptr<TableCallbacks<Context, Row>>>(&it->second);
    if (!callbacks) throw std::logic_error("row callbacks of " + std::string(name) + " have another row type");
    return **callbacks;
  }

  template <class Context, class Row>
  void remove(std::string_view name, CallbackId id) {
    // Going through table() means an unknown name gains an empty entry and a mismatched type
    // throws. An id found in none of the lists changes nothing.
    auto& c = table<Context, Row>(name);
    auto other = [id](const auto& entry) { return entry.first == id; };
    std::erase_if(c.on_insert, other);
    std::erase_if(c.on_delete, other);
    std::erase_if(c.on_update, other);
  }

  // Runs the table's callbacks for one diff: deletes, then updates, then inserts (the order in which the
  // rows were applied), each in diff order.
  template <class Context, class Row>
  void invoke(std::string_view name, const TableDiff<Row>& diff, const Context& context) {
    if (diff.empty()) return;
    auto it = tables_.find(std::string(name));
    if (it == tables_.end()) return;
    auto* callbacks = std::any_cast<std::shared_ptr<TableCallbacks<Context, Row>>>(&it->second);
    // Unlike table(), a type mismatch here skips the callbacks without an error.
    if (!callbacks) return;
    const auto& c = **callbacks;
    // Rows are dereferenced unchecked, so the applied changes and the diff's displaced rows must
    // outlive this call. Two deletes with three callbacks make six calls, the first row's three
    // first.
    for (const Row* row : diff.deletes)
      for (const auto& [id, f] : c.on_delete) f(context, *row);
    for (const auto& [old_row, new_row] : diff.updates)
      for (const auto& [id, f] : c.on_update) f(context, *old_row, *new_row);
    for (const Row* row : diff.inserts)
      for (const auto& [id, f] : c.on_insert) f(context, *row);
  }

 private:
  std::unordered_map<std::string, std::any> tables_;
};

}  // namespace spacetimedb
