#!/usr/bin/env bash
# Installs the server programs that the integration tests run (the tests marked `servers`:
# tests/test_real_servers.py, and the front end's fMP4 recording) from Debian's packages when they
# are missing: icecast2, ffmpeg (which feeds it and makes the HLS streams) and nginx-light (which
# serves them). Given the arguments of a pytest run, it installs them only when that run selects
# one of those tests. The tests start their own processes on 127.0.0.1, so the services that the
# packages bring are kept from starting here.
set -euo pipefail

missing=()
command -v icecast2 >/dev/null || missing+=(icecast2)
command -v ffmpeg >/dev/null || missing+=(ffmpeg)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || missing+=(nginx-light)
[ ${#missing[@]} -gt 0 ] || exit 0

if [ $# -gt 0 ]; then
  for argument in "$@"; do
    case "$argument" in
      # Runs that record nothing: a listing of the tests, pytest's help and version.
      --co | --collect-only | -h | --help | --version | --fixtures | --markers) exit 0 ;;
    esac
  done
  # pytest's status is 5 when the run's arguments select none of the marked tests.
  "${PYTHON:-python3}" -m pytest --collect-only -m servers "$@" >/dev/null 2>&1 || exit 0
fi

policy=/usr/sbin/policy-rc.d
if [ ! -e "$policy" ]; then
  # invoke-rc.d asks this file whether a package may start its service: 101 says no.
  printf '#!/bin/sh\nexit 101\n' >"$policy" && chmod +x "$policy"
  trap 'rm -f "$policy"' EXIT
fi
export DEBIAN_FRONTEND=noninteractive
echo "Installing ${missing[*]} for the integration tests" >&2
install() { apt-get install -y -q --no-install-recommends "${missing[@]}" >/dev/null; }
install 2>/dev/null || { apt-get update -q >/dev/null && install; }
