#!/bin/sh
# Row decoding: the launcher's bindings against the TypeScript SDK, on the same 100,000 SDK-written rows of
# a wide nearby-world type and a string-heavy type, with memcpy as the ceiling.
#   bench/module_bindings/decode_bench.sh [BUILD_DIR]   (default build/release; configure and build it first:
#   cmake --preset release && cmake --build --preset release --target module_bindings_decode_bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
bench=$build/bench/module_bindings/module_bindings_decode_bench
schema=$root/libs/network_spacetimedb/src/module_bindings/schema.def
rows=100000
types="EnemyView QuestJournalView"
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 1; }
[ -d "$root/tests/peers/node_modules/spacetimedb" ] || { echo "run npm ci --prefix tests/peers first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node "$here/make_rows.mjs" "$schema" "$work" $rows $types
"$bench" "$work" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$work/cpp.json" --benchmark_out_format=json >/dev/null
node "$here/sdk_decode.mjs" "$schema" "$work" $rows $types > "$work/sdk.jsonl"

node - "$work/cpp.json" "$work/sdk.jsonl" <<'JS'
const fs = require('node:fs');
const [cppPath, sdkPath] = process.argv.slice(2);
const cpp = JSON.parse(fs.readFileSync(cppPath, 'utf8')).benchmarks.filter((b) => b.aggregate_name === 'median');
const sdk = fs.readFileSync(sdkPath, 'utf8').trim().split('\n').map((l) => JSON.parse(l));
const pad = (s, n) => String(s).padEnd(n);
console.log(pad('type', 18) + pad('decoder', 14) + pad('MB/s', 10) + pad('rows/s', 14) + 'vs SDK');
for (const s of sdk) {
  const sdkRows = s.rows / s.seconds;
  const line = (name, mbps, rowsPerSecond) =>
    console.log(pad(s.type, 18) + pad(name, 14) + pad(mbps.toFixed(0), 10) + pad(Math.round(rowsPerSecond), 14) +
                (rowsPerSecond / sdkRows).toFixed(1) + 'x');
  line('TypeScript SDK', s.bytes / s.seconds / 1e6, sdkRows);
  for (const [kind, label] of [['decode', 'bindings'], ['memcpy', 'memcpy']]) {
    const b = cpp.find((x) => x.run_name === `${kind}/${s.type}`);
    line(label, b.bytes_per_second / 1e6, b.items_per_second);
  }
  console.log(`${pad('', 18)}${s.bytes} bytes in ${s.rows} rows`);
}
JS
