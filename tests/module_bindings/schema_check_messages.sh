#!/bin/sh
# schema_check_messages.sh COMPILER SOURCE_DIR: breaks one catalogue rule at a time in a copy of
# schema.def and checks that the build-time checks then fail naming the table that breaks it.
set -eu
compiler=$1 source=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/module_bindings"
schema=$source/libs/network_spacetimedb/src/module_bindings/schema.def

# expect NAME SED-SCRIPT TEXT: the checks refuse the mutated schema with TEXT in the diagnostics.
expect() {
  sed "$2" "$schema" >"$work/module_bindings/schema.def"
  if "$compiler" -std=c++2b -fsyntax-only -I"$work" -I"$source/libs/network_spacetimedb/src" \
      -I"$source/libs/spacetimedb/src" "$source/libs/network_spacetimedb/src/module_bindings/schema_checks.cpp" \
      >"$work/out.txt" 2>&1; then
    echo "$1: the checks passed a broken schema"; exit 1
  fi
  grep -q "$3" "$work/out.txt" || { echo "$1: no \"$3\" in:"; grep -m5 "error" "$work/out.txt"; exit 1; }
  echo "$1: refused naming the table"
}

expect "stated index" 's/^TABLE(1, crafting_rules,/TABLE(7, crafting_rules,/' \
  "crafting_rules: the stated index differs from its catalogue position"
expect "byte order" '/^TABLE(1, crafting_rules,/{s/TABLE(1, crafting_rules, CraftingRules, KEY(id, u8))/TABLE(1, demo_object, DemoObject, KEY(object_id, u32))/;n;s/TABLE(2, demo_object, DemoObject, KEY(object_id, u32))/TABLE(2, crafting_rules, CraftingRules, KEY(id, u8))/}' \
  "crafting_rules: not in byte order after the table before it"
