#!/usr/bin/env bash
# Judges the reports that the sanitizer runtime left in the directory $1, one file per report named
# asan.PROGRAM.PID. Those of our interpreters (python, python3.13) are printed, and fail: status 1.
# Those of other programs (a downloader at /usr/bin/hlsdl, ninja behind the build) are about their
# own memory: one line counts them and names the programs.
reports="$1"
others=$(find "$reports" -type f ! -name 'asan.python*' -printf '%f\n')
if [ -n "$others" ]; then
  count=$(wc -l <<<"$others")
  programs=$(sed 's/^asan\.\(.*\)\.[0-9]*$/\1/' <<<"$others" | sort -u | paste -sd ' ')
  reports_of="reports of other programs"
  [ "$count" -ne 1 ] || reports_of="report of another program"
  echo "Not judged: $count sanitizer $reports_of ($programs) in $reports" >&2
fi
if compgen -G "$reports/asan.python*" >/dev/null; then
  echo "Sanitizer reports:" >&2
  cat "$reports"/asan.python* >&2
  exit 1
fi
