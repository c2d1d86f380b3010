// Cache application throughput: one TransactionUpdate of 100,000 nearby-world rows (deletes, replacements and
// inserts) decoded, parsed, applied to the table caches and dispatched to a row callback per table, through
// the same steps the client runs for every message.
//   spacetimedb_apply_bench FRAMES_DIR [benchmark flags]   (frames from make_frames.mjs)
#include "module_bindings/cache_application.h"
#include "module_bindings/contexts.h"
#include "spacetimedb/compression.h"

#include <benchmark/benchmark.h>

#include <fstream>
#include <iterator>

namespace {

namespace sdb = spacetimedb;
using namespace module_bindings;

std::string frames_dir;

std::vector<std::uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// What the socket's thread does with a frame: unpack, decode, parse into the module's update.
sdb::ModuleUpdate parse(const std::vector<std::uint8_t>& frame) {
  std::vector<std::uint8_t> storage;
  auto body = sdb::unpack_frame(frame, 1u << 30, storage);
  auto message = sdb::decode_server_message(*body);
  auto& tx = std::get<sdb::TransactionUpdate>(*message);
  return *module_hooks().parse_database_update(std::move(tx.query_sets));
}

// What a processing step does with it: apply under the cache lock, then run the row callbacks.
void apply(sdb::Core& core, const sdb::ConnectionCore& self, const sdb::ModuleUpdate& update) {
  std::shared_ptr<void> diff;
  {
    std::lock_guard lock(core.cache.mutex());
    diff = module_hooks().apply_db_update_to_cache(update.get(), core.cache);
  }
  std::lock_guard lock(core.row_callbacks_mutex);
  module_hooks().dispatch_row_callbacks(diff.get(), self, sdb::TransactionEvent{}, core.row_callbacks);
}

void ApplyTransactionUpdate(benchmark::State& state) {
  const auto baseline = read_file(frames_dir + "/baseline.bin");
  const auto update = read_file(frames_dir + "/update.bin");
  std::size_t rows = 0, callbacks_run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto core = std::make_shared<sdb::Core>();
    core->module = module_hooks();
    create_table_caches(core->cache);
    for_each_table([&](auto table) {
      using T = decltype(table);
      if (T::group != TableGroup::NearbyWorld) return;
      auto count = [&callbacks_run](const RowEventContext&, const typename T::Row&) { ++callbacks_run; };
      auto& callbacks = core->row_callbacks.table<RowEventContext, typename T::Row>(T::name);
      callbacks.on_insert.emplace_back(1, count);
      callbacks.on_delete.emplace_back(2, count);
    });
    apply(*core, core, parse(baseline));
    callbacks_run = 0;
    state.ResumeTiming();

    apply(*core, core, parse(update));

    state.PauseTiming();
    rows = callbacks_run;
    core.reset();  // releasing the caches is not part of the work measured
    state.ResumeTiming();
  }
  state.counters["rows"] = static_cast<double>(rows);
  state.counters["rows_per_second"] =
      benchmark::Counter(static_cast<double>(rows) * static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(ApplyTransactionUpdate)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  frames_dir = argv[1];
  argv[1] = argv[0];  // the rest are the benchmark library's own flags
  --argc;
  ++argv;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
