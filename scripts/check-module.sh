#!/usr/bin/env bash
# Checks a built module: a shared object for MACHINE (as readelf names it), libc.so.6 its only
# needed library, PyInit_vidarirev its only exported symbol. Prints one line with the highest
# glibc symbol version it needs, which is the oldest C library a box may run.
# Usage: scripts/check-module.sh MODULE MACHINE
set -euo pipefail
export LC_ALL=C  # readelf's field names, untranslated

module=$1
machine=$2
fail() { printf 'check-module: %s: %s\n' "$module" "$*" >&2; exit 1; }

[ -f "$module" ] || fail "no such file"
header=$(readelf -h "$module")
grep -Eq '^ +Type: +DYN ' <<<"$header" || fail "not a shared object"
found_machine=$(sed -n 's/^ *Machine: *//p' <<<"$header")
[ "$found_machine" = "$machine" ] || fail "machine is '$found_machine', expected '$machine'"

needed=$(readelf -dW "$module" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | paste -sd' ')
[ "$needed" = "libc.so.6" ] || fail "NEEDED is '$needed', expected only libc.so.6"

# Defined dynamic symbols that are not local: what the module exports.
exported=$(readelf --dyn-syms -W "$module" \
  | awk '$1 ~ /^[0-9]+:$/ && $5 != "LOCAL" && $7 != "UND" { sub(/@.*/, "", $8); print $8 }' | paste -sd' ')
[ "$exported" = "PyInit_vidarirev" ] || fail "exports '$exported', expected only PyInit_vidarirev"

# The version needs section lists every GLIBC_x.y the module asks the C library for.
highest_glibc=$(readelf -VW "$module" | grep -o 'Name: GLIBC_[0-9.]*' | sed 's/Name: //' | sort -uV | tail -n1)
[ -n "$highest_glibc" ] || fail "no GLIBC version needed, which cannot be right for a module using libc"

printf '%s: %s shared object, NEEDED %s, exports %s, highest glibc symbol version %s\n' \
  "$(basename "$module")" "$machine" "$needed" "$exported" "$highest_glibc"
