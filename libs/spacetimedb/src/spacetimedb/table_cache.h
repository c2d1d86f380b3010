// The client's copy of the service's tables: one cache per table, rows identified by their BSATN bytes,
// optional unique indexes on key columns, and the diff that applying one update produces.
#pragma once

#include <algorithm>
#include <any>
#include <cstdint>
#include <list>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace spacetimedb {

// One received row: its exact bytes and its decoded value.
template <class Row>
struct EncodedRow {
  std::vector<std::uint8_t> bsatn;
  Row row;
};

// The changes of one table within one message, each list in arrival order.
template <class Row>
struct TableChanges {
  std::vector<EncodedRow<Row>> inserts;
  std::vector<EncodedRow<Row>> deletes;
  // The inserts are rows of an event table: they reach the row callbacks but are never stored.
  bool events = false;
  bool empty() const { return inserts.empty() && deletes.empty(); }
};

// What applying one table's changes did. The rows point into the update that was applied (which lives until
// the row callbacks have run) or, for rows that a duplicate key pushed out of the cache, into `displaced`.
template <class Row>
struct TableDiff {
  std::vector<const Row*> inserts;
  std::vector<const Row*> deletes;
  std::vector<std::pair<const Row*, const Row*>> updates;  // old row, new row
  std::list<Row> displaced;
  bool empty() const { return inserts.empty() && deletes.empty() && updates.empty(); }
};

// Turns each deleted row whose key equals that of an inserted row into one update (old, new). Unpaired
// rows keep their order; updates follow the order of their inserted rows.
template <class Row, class Key>
void pair_updates_by_key(TableDiff<Row>& diff, const Key& (*key_of)(const Row&)) {
  if (diff.inserts.empty() || diff.deletes.empty()) return;
  std::unordered_map<Key, std::size_t> deleted;  // key → position in diff.deletes
  for (std::size_t i = 0; i < diff.deletes.size(); ++i) deleted.emplace(key_of(*diff.deletes[i]), i);
  std::vector<bool> paired(diff.deletes.size(), false);
  std::vector<const Row*> inserts;
  inserts.reserve(diff.inserts.size());
  for (const Row* row : diff.inserts) {
    auto it = deleted.find(key_of(*row));
    if (it != deleted.end() && !paired[it->second]) {
      paired[it->second] = true;
      diff.updates.emplace_back(diff.deletes[it->second], row);
    } else {
      inserts.push_back(row);
    }
  }
  std::vector<const Row*> deletes;
  for (std::size_t i = 0; i < diff.deletes.size(); ++i)
    if (!paired[i]) deletes.push_back(diff.deletes[i]);
  diff.inserts = std::move(inserts);
  diff.deletes = std::move(deletes);
}

// The rows of one table. Iteration follows first arrival. What the service may send that a consistent
// table never holds is handled quietly:
// - a row that arrives again with the same bytes is counted, not stored twice; each delete takes one count
//   and the row leaves when none is left (two subscriptions can each deliver the same row);
// - a delete of a row that is not held does nothing;
// - a new row whose key is held by a different row replaces that row: the newest row for a key is the one
//   kept, and the change is reported as an update (or, for a row the same update stored, in its place);
// - rows of an event table are reported as inserts and not kept.
template <class Row>
class TableCache {
 public:
  std::size_t size() const { return live_; }

  // Every held row, copied, in arrival order.
  std::vector<Row> rows() const {
    std::vector<Row> out;
    out.reserve(live_);
    for (const auto& e : entries_)
      if (e.count > 0) out.push_back(e.row);
    return out;
  }

  template <class F>
  void for_each(F&& f) const {
    for (const auto& e : entries_)
      if (e.count > 0) f(e.row);
  }

  // Registers a unique index on a key column. Refused (false) once rows are held or for a column that
  // already has one.
  template <class Key>
  bool add_unique_index(std::string column, const Key& (*key_of)(const Row&)) {
    if (live_ > 0 || entries_.size() > 0) return false;
    for (const auto& index : indexes_)
      if (index.column == column) return false;
    auto map = std::make_shared<std::unordered_map<Key, std::size_t>>();
    UniqueIndex index;
    index.column = std::move(column);
    index.map = map;
    index.holder = [map, key_of](const Row& row) -> std::optional<std::size_t> {
      auto it = map->find(key_of(row));
      if (it == map->end()) return std::nullopt;
      return it->second;
    };
    index.insert = [map, key_of](const Row& row, std::size_t at) { (*map)[key_of(row)] = at; };
    index.erase = [map, key_of](const Row& row) { map->erase(key_of(row)); };
    index.clear = [map] { map->clear(); };
    indexes_.push_back(std::move(index));
    return true;
  }

  std::vector<std::string> index_columns() const {
    std::vector<std::string> out;
    for (const auto& index : indexes_) out.push_back(index.column);
    return out;
  }

  // The held row whose `column` equals `key`, if any.
  template <class Key>
  const Row* find(std::string_view column, const Key& key) const {
    for (const auto& index : indexes_) {
      if (index.column != column) continue;
      auto* map = std::any_cast<std::shared_ptr<std::unordered_map<Key, std::size_t>>>(&index.map);
      if (!map) return nullptr;
      auto it = (*map)->find(key);
      return it == (*map)->end() ? nullptr : &entries_[it->second].row;
    }
    return nullptr;
  }

  // Drops every row; the unique indexes stay registered.
  void clear() {
    entries_.clear();
    by_bytes_.clear();
    for (auto& index : indexes_) index.clear();
    live_ = 0;
    holes_ = 0;
  }

  // Deletes first, then inserts, each in arrival order. Never fails.
  TableDiff<Row> apply(const TableChanges<Row>& changes) {
    // Held rows are found through views of their bytes, which a reallocation must not copy.
    static_assert(std::is_nothrow_move_constructible_v<Entry>);
    TableDiff<Row> diff;
    diff.deletes.reserve(changes.deletes.size());
    diff.inserts.reserve(changes.inserts.size());
    grow_for(changes.inserts.size());
    for (const auto& d : changes.deletes) {
      auto it = by_bytes_.find(view(d.bsatn));
      if (it == by_bytes_.end()) continue;
      Entry& e = entries_[it->second];
      if (--e.count > 0) continue;
      for (auto& index : indexes_) index.erase(e.row);
      by_bytes_.erase(it);
      --live_;
      ++holes_;
      diff.deletes.push_back(&d.row);
    }
    if (changes.events) {
      for (const auto& ins : changes.inserts) diff.inserts.push_back(&ins.row);
      return diff;
    }
    // Where each row stored by this update stands in the diff. A later row of the same key that pushes it
    // out takes its place there, so the diff tells what changed between the cache before the update and
    // after it: one insert, update or delete per key, never a row that is no longer held.
    struct Place {
      bool update;
      std::size_t at;
    };
    std::unordered_map<std::size_t, Place> placed;  // entry → its place in the diff
    bool dropped = false;
    for (const auto& ins : changes.inserts) {
      auto it = by_bytes_.find(view(ins.bsatn));
      if (it != by_bytes_.end()) {
        ++entries_[it->second].count;
        continue;
      }
      std::optional<Place> place;
      const Row* replaced = nullptr;
      for (auto& index : indexes_) {
        auto holder = index.holder(ins.row);
        if (!holder) continue;
        Entry& old = entries_[*holder];
        for (auto& other : indexes_) other.erase(old.row);
        by_bytes_.erase(view(old.bsatn));
        old.count = 0;
        --live_;
        ++holes_;
        if (auto p = placed.find(*holder); p != placed.end()) {
          if (place) {
            // A second row of this update pushed out by the same new row: it never was in the cache.
            (p->second.update ? diff.updates[p->second.at].second : diff.inserts[p->second.at]) = nullptr;
            dropped = true;
          } else {
            place = p->second;
          }
          placed.erase(p);
          continue;
        }
        diff.displaced.push_back(std::move(old.row));
        if (replaced || place) {
          diff.deletes.push_back(&diff.displaced.back());
        } else {
          replaced = &diff.displaced.back();
        }
      }
      const std::size_t at = entries_.size();
      entries_.push_back(Entry{ins.bsatn, ins.row, 1});
      by_bytes_.emplace(view(entries_.back().bsatn), at);
      for (auto& index : indexes_) index.insert(entries_.back().row, at);
      ++live_;
      if (place && replaced) {
        // Pushed out both a row of this update and one held before it: the held row is what changed.
        (place->update ? diff.updates[place->at].second : diff.inserts[place->at]) = nullptr;
        dropped = true;
        place.reset();
      }
      if (place) {
        (place->update ? diff.updates[place->at].second : diff.inserts[place->at]) = &ins.row;
        placed[at] = *place;
      } else if (replaced) {
        diff.updates.emplace_back(replaced, &ins.row);
        placed[at] = Place{true, diff.updates.size() - 1};
      } else {
        diff.inserts.push_back(&ins.row);
        placed[at] = Place{false, diff.inserts.size() - 1};
      }
    }
    if (dropped) {
      std::erase(diff.inserts, nullptr);
      std::erase_if(diff.updates, [](const auto& u) { return u.second == nullptr; });
    }
    if (holes_ > 64 && holes_ > live_) compact();
    return diff;
  }

 private:
  struct Entry {
    std::vector<std::uint8_t> bsatn;
    Row row;
    std::uint32_t count = 0;  // 0: a hole left by a removed row
  };
  struct UniqueIndex {
    std::string column;
    std::any map;
    std::function<std::optional<std::size_t>(const Row&)> holder;
    std::function<void(const Row&, std::size_t)> insert;
    std::function<void(const Row&)> erase;
    std::function<void()> clear;
  };

  static std::string_view view(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
  }

  // Room for `more` rows at once, growing geometrically so that many small updates stay cheap.
  void grow_for(std::size_t more) {
    const std::size_t need = entries_.size() + more;
    if (entries_.capacity() < need) entries_.reserve(std::max(need, 2 * entries_.capacity()));
    if (static_cast<float>(live_ + more) > by_bytes_.max_load_factor() * static_cast<float>(by_bytes_.bucket_count()))
      by_bytes_.reserve(std::max(live_ + more, 2 * live_));
  }

  // Drops the holes; the byte views stay valid because moving a vector keeps its buffer.
  void compact() {
    std::vector<Entry> kept;
    kept.reserve(live_);
    for (auto& e : entries_)
      if (e.count > 0) kept.push_back(std::move(e));
    entries_ = std::move(kept);
    by_bytes_.clear();
    for (auto& index : indexes_) index.clear();
    for (std::size_t i = 0; i < entries_.size(); ++i) {
      by_bytes_.emplace(view(entries_[i].bsatn), i);
      for (auto& index : indexes_) index.insert(entries_[i].row, i);
    }
    holes_ = 0;
  }

  std::vector<Entry> entries_;
  std::unordered_map<std::string_view, std::size_t> by_bytes_;
  std::vector<UniqueIndex> indexes_;
  std::size_t live_ = 0;
  std::size_t holes_ = 0;
};

// All table caches of one connection, found by table name and row type, behind one lock.
class ClientCache {
 public:
  // The lock that every reader and the update application take.
  std::mutex& mutex() const { return mutex_; }

  // Caller holds the lock.
  template <class Row>
  TableCache<Row>& get_or_create(std::string_view name) {
    auto it = tables_.find(std::string(name));
    if (it == tables_.end()) {
      auto cache = std::make_shared<TableCache<Row>>();
      it = tables_.emplace(std::string(name), Table{cache, [cache] { cache->clear(); }}).first;
    }
    auto* cache = std::any_cast<std::shared_ptr<TableCache<Row>>>(&it->second.cache);
    if (!cache) throw std::logic_error("table " + std::string(name) + " is cached with another row type");
    return **cache;
  }

  // Caller holds the lock. Null when the table has no cache of this row type.
  template <class Row>
  const TableCache<Row>* find(std::string_view name) const {
    auto it = tables_.find(std::string(name));
    if (it == tables_.end()) return nullptr;
    auto* cache = std::any_cast<std::shared_ptr<TableCache<Row>>>(&it->second.cache);
    return cache ? cache->get() : nullptr;
  }

  std::size_t table_count() const { return tables_.size(); }

  // Caller holds the lock. Every table keeps its cache and indexes, without rows.
  void clear() {
    for (auto& [name, table] : tables_) table.clear();
  }

  // Takes the lock: a copy of every row of a table, in the cache's order.
  template <class Row>
  std::vector<Row> rows(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const auto* cache = find<Row>(name);
    return cache ? cache->rows() : std::vector<Row>{};
  }

 private:
  struct Table {
    std::any cache;
    std::function<void()> clear;
  };
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Table> tables_;
};

}  // namespace spacetimedb
