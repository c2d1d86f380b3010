#!/bin/sh
# Applying one 100,000-row TransactionUpdate to the client cache: the launcher's client against the official
# TypeScript SDK client on the same frame, in the same run.
#   bench/spacetimedb/apply_bench.sh [BUILD_DIR]   (default build/release; configure and build it first:
#   cmake --preset release && cmake --build --preset release --target spacetimedb_apply_bench)
set -eu
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build=${1:-$root/build/release}
bench=$build/bench/spacetimedb/spacetimedb_apply_bench
[ -x "$bench" ] || { echo "missing $bench" >&2; exit 1; }
[ -d "$root/tests/peers/node_modules/spacetimedb" ] || { echo "run npm ci --prefix tests/peers first" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
node "$here/make_frames.mjs" "$work"
"$bench" "$work" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true \
  --benchmark_format=json --benchmark_out="$work/cpp.json" --benchmark_out_format=json >/dev/null
node "$here/sdk_apply.mjs" "$work" 5 2>/dev/null | grep '^{' > "$work/sdk.jsonl"

node - "$work/cpp.json" "$work/sdk.jsonl" <<'JS'
const fs = require('node:fs');
const [cppPath, sdkPath] = process.argv.slice(2);
const cpp = JSON.parse(fs.readFileSync(cppPath, 'utf8')).benchmarks.find((b) => b.aggregate_name === 'median');
const sdk = fs.readFileSync(sdkPath, 'utf8').trim().split('\n').map((l) => JSON.parse(l).rows_per_second).sort((a, b) => a - b);
const sdkMedian = sdk[Math.floor(sdk.length / 2)];
const fmt = (n) => Math.round(n).toLocaleString('en-US');
console.log(`launcher client:     ${fmt(cpp.rows_per_second)} rows/s (median of 5, ${cpp.real_time.toFixed(1)} ms per update)`);
console.log(`TypeScript SDK:      ${fmt(sdkMedian)} rows/s (median of 5)`);
console.log(`ratio:               ${(cpp.rows_per_second / sdkMedian).toFixed(1)}x`);
JS
