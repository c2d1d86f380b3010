#!/bin/sh
# Rows from the official TypeScript SDK's BSATN writer, checked by the launcher's bindings.
#   sdk_cross_check.sh CHECKER SCHEMA_FILE PEERS_DIR [PER_TYPE]
set -eu
checker=$1 schema=$2 peers=$3 per_type=${4:-40}
if [ ! -d "$peers/node_modules/spacetimedb" ]; then
  echo "missing $peers/node_modules: run npm ci --prefix $peers" >&2
  exit 1
fi
vectors=$(mktemp)
trap 'rm -f "$vectors"' EXIT
node "$peers/bsatn_check/vectors.mjs" "$schema" "$per_type" > "$vectors"
"$checker" < "$vectors"
