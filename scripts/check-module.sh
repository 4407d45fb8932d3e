#!/usr/bin/env bash
# Checks a built module: a shared object for MACHINE (as readelf names it), libc.so.6 its only
# needed library, PyInit_vidarirev its only exported symbol; a module stripped for the box has its
# debug information in the file its debug link names, beside it. Prints one line with the highest
# glibc symbol version it needs, which is the oldest C library a box may run, and the sizes.
# Usage: scripts/check-module.sh MODULE MACHINE [OLDEST_GLIBC]
set -euo pipefail
export LC_ALL=C  # readelf's field names, untranslated

module=$1
machine=$2
oldest_glibc=${3:-} # the oldest C library the module must run on, e.g. 2.17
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
if [ -n "$oldest_glibc" ] && [ "$(printf '%s\n' "GLIBC_$oldest_glibc" "$highest_glibc" | sort -V | tail -n1)" != "GLIBC_$oldest_glibc" ]; then
  fail "needs $highest_glibc, newer than the C library $oldest_glibc it must run on"
fi

# A module stripped for the box names the file that keeps its debug information, beside it.
size="$(stat -c %s "$module") bytes"
debuglink=$(readelf -p .gnu_debuglink "$module" 2>/dev/null | sed -n 's/^ *\[ *0\] *//p')
if [ -n "$debuglink" ]; then
  [ -f "$(dirname "$module")/$debuglink" ] || fail "its debug link names $debuglink, which is not beside it"
  ! readelf -SW "$module" | grep -q ' \.debug_info ' || fail "stripped for the box, but still holds .debug_info"
  size="$size stripped, debug information in $debuglink ($(stat -c %s "$(dirname "$module")/$debuglink") bytes)"
fi

printf '%s: %s shared object, NEEDED %s, exports %s, highest glibc symbol version %s, %s\n' \
  "$(basename "$module")" "$machine" "$needed" "$exported" "$highest_glibc" "$size"
