// Decoding throughput of 100,000 rows laid back to back, read from files written by the TypeScript SDK
// (make_rows.mjs), with a plain copy of the same bytes as the ceiling.
//   module_bindings_decode_bench ROWS_DIR [benchmark flags]

#include "module_bindings/types.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace {

constexpr std::size_t row_count = 100'000;
std::string rows_dir;

std::vector<std::uint8_t> read_rows(const std::string& type) {
  std::ifstream in(rows_dir + "/" + type + ".bsatn", std::ios::binary | std::ios::ate);
  std::vector<std::uint8_t> bytes(in ? static_cast<std::size_t>(in.tellg()) : 0);
  in.seekg(0);
  in.read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

template <class T>
void decode_rows(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = read_rows(std::string(module_bindings::type_name<T>));
  if (bytes.empty()) {
    state.SkipWithError("no rows file");
    return;
  }
  std::vector<T> rows;
  rows.reserve(row_count);
  for (auto _ : state) {
    // Freeing the previous batch is not decoding (the SDK's garbage collector frees its rows later, too).
    state.PauseTiming();
    rows.clear();
    state.ResumeTiming();
    spacetimedb::Reader reader(bytes);
    for (std::size_t i = 0; i < row_count; ++i) {
      auto row = module_bindings::decode_row<T>(reader);
      if (!row) {
        state.SkipWithError(to_string(row.error()).c_str());
        return;
      }
      rows.push_back(std::move(*row));
    }
    if (reader.remaining() != 0) {
      state.SkipWithError("bytes left after the last row");
      return;
    }
    benchmark::DoNotOptimize(rows.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * row_count));
}

template <class T>
void copy_rows(benchmark::State& state) {
  const std::vector<std::uint8_t> bytes = read_rows(std::string(module_bindings::type_name<T>));
  std::vector<std::uint8_t> copy(bytes.size());
  for (auto _ : state) {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * row_count));
}

// EnemyView: the widest nearby-world row (20 fields). QuestJournalView: twelve strings and four lists.
BENCHMARK(decode_rows<module_bindings::EnemyView>)->Name("decode/EnemyView")->Unit(benchmark::kMillisecond);
BENCHMARK(decode_rows<module_bindings::QuestJournalView>)
    ->Name("decode/QuestJournalView")
    ->Unit(benchmark::kMillisecond);
BENCHMARK(copy_rows<module_bindings::EnemyView>)->Name("memcpy/EnemyView")->Unit(benchmark::kMillisecond);
BENCHMARK(copy_rows<module_bindings::QuestJournalView>)->Name("memcpy/QuestJournalView")->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: module_bindings_decode_bench ROWS_DIR [benchmark flags]\n";
    return 2;
  }
  rows_dir = argv[1];
  argv[1] = argv[0];
  --argc;
  ++argv;
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
