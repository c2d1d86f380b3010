#!/bin/sh
# Stand-in browser: notes the address it was asked to open and the descriptors it was given, then exits.
dir=${QUILLMERE_TEST_BROWSER_DIR:?}
ls -l "/proc/$$/fd" > "$dir/descriptors.tmp" 2>&1
mv "$dir/descriptors.tmp" "$dir/descriptors"
printf '%s' "$1" > "$dir/address.tmp"
mv "$dir/address.tmp" "$dir/address"
exit 0
