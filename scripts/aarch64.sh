#!/usr/bin/env bash
# The box's architecture: cross builds the module for AArch64 and runs the test suite on Debian 13's
# arm64 Python 3.13 under qemu-aarch64.
#   scripts/aarch64.sh build         cross build into plugin/TunecastQRB/ (stripped, its debug information
#                                    beside it in a .debug file) and check the shared object
#   scripts/aarch64.sh test [ARGS]   the same, then every test on the emulated interpreter (ARGS go
#                                    to pytest); child interpreters the tests start are emulated too
# What it fetches lives in .cache/aarch64/: an apt configuration of its own (Debian 13 arm64 from the
# mirror the machine's apt uses, whose own sources and state stay untouched), the .deb files, the
# Python headers and the sysroot the emulated interpreter runs in. A second run reuses them.
source "$(dirname "${BASH_SOURCE[0]}")/bootstrap.sh"

SOABI=cpython-313-aarch64-linux-gnu
SUITE=trixie
KEYRING=/usr/share/keyrings/debian-archive-keyring.gpg
# The interpreter, and what the module imports and the tests run on (cryptography: the stand-in
# downloader's AES-128 and its tests; m3u8: the HLS reader it shares with the front end, the
# version that requirements.txt pins); apt adds their dependencies.
RUNTIME_PACKAGES=(python3.13 python3-requests python3-pytest python3-cryptography python3-m3u8)
HEADER_PACKAGE=libpython3.13-dev
CACHE="$VIDARIREV_ROOT/.cache/aarch64"
APT_DIR="$CACHE/apt"
HEADERS="$CACHE/headers"
SYSROOT="$CACHE/sysroot"
EMULATED_ENV="$CACHE/venv"
EMULATED_PYTHON="$EMULATED_ENV/bin/python3.13"
CROSS_BUILD_DIR="$VIDARIREV_ROOT/build-aarch64"
MODULE="$VIDARIREV_ROOT/plugin/TunecastQRB/vidarirev.$SOABI.so"

fail() { say "aarch64: $*"; exit 1; }

install_tools() {
  local missing=()
  command -v aarch64-linux-gnu-g++ >/dev/null || missing+=(g++-aarch64-linux-gnu)
  command -v qemu-aarch64 >/dev/null || missing+=(qemu-user)
  command -v readelf >/dev/null || missing+=(binutils)
  [ ${#missing[@]} -gt 0 ] || return 0
  say "Installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  # The package lists may be missing or stale on a fresh machine; refresh them only if needed.
  quietly apt-get install -y -q --no-install-recommends "${missing[@]}" \
    || { quietly apt-get update -q && quietly apt-get install -y -q --no-install-recommends "${missing[@]}"; }
}

# The Debian mirror the machine's apt uses (its first .../debian source), so this goes where apt
# already goes.
debian_mirror() {
  local uri
  uri=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null \
    | grep -v '^[[:space:]]*#' | grep -oE 'https?://[^[:space:]]+/debian/?([[:space:]]|$)' | head -n1 \
    | tr -d '[:space:]') || true
  uri=${uri%/}
  printf '%s\n' "${uri:-http://deb.debian.org/debian}"
}

write_apt_configuration() {
  rm -rf "$APT_DIR"
  mkdir -p "$APT_DIR"/{parts,sources.list.d,preferences.d,state/lists/partial,cache/archives/partial,log}
  : >"$APT_DIR/state/status" # nothing counts as installed: apt resolves the whole dependency closure
  printf 'deb [arch=arm64 signed-by=%s] %s %s main\n' "$KEYRING" "$(debian_mirror)" "$SUITE" \
    >"$APT_DIR/sources.list"
  cat >"$APT_DIR/apt.conf" <<EOF
// Read through APT_CONFIG before anything else, so none of the machine's apt.conf.d applies.
Dir::Etc::Main "/dev/null";
Dir::Etc::Parts "$APT_DIR/parts";
Dir::Etc::SourceList "$APT_DIR/sources.list";
Dir::Etc::SourceParts "$APT_DIR/sources.list.d";
Dir::Etc::Preferences "$APT_DIR/preferences";
Dir::Etc::PreferencesParts "$APT_DIR/preferences.d";
Dir::State "$APT_DIR/state";
Dir::State::Status "$APT_DIR/state/status";
Dir::Cache "$APT_DIR/cache";
Dir::Log "$APT_DIR/log";
APT::Architecture "arm64";
APT::Architectures { "arm64"; };
APT::Install-Recommends "false";
APT::Sandbox::User "root";
Acquire::Languages "none";
Acquire::GzipIndexes "true";
EOF
}

# Downloads the runtime packages with their dependency closure and the header package, unpacks
# them with dpkg -x and precompiles the sysroot's Python files with this machine's Python 3.13
# (the bytecode is the same on every architecture; compiling under emulation would cost minutes).
make_sysroot() {
  local stamp="$CACHE/sysroot.stamp"
  local wanted
  wanted="$SUITE $(debian_mirror) ${RUNTIME_PACKAGES[*]} $HEADER_PACKAGE"
  if [ -x "$SYSROOT/usr/bin/python3.13" ] && [ "$(cat "$stamp" 2>/dev/null)" = "$wanted" ]; then
    return 0
  fi
  say "Fetching Debian $SUITE arm64 packages into $CACHE"
  rm -f "$stamp"
  write_apt_configuration
  export APT_CONFIG="$APT_DIR/apt.conf"
  quietly apt-get update -q || fail "apt-get update with $APT_CONFIG failed"
  local closure
  closure=$(apt-get install --simulate -q "${RUNTIME_PACKAGES[@]}" | awk '$1 == "Inst" { print $2 }') \
    || fail "apt could not resolve ${RUNTIME_PACKAGES[*]}"
  [ -n "$closure" ] || fail "apt found nothing to fetch for ${RUNTIME_PACKAGES[*]}"
  rm -rf "$CACHE/debs" "$CACHE/sysroot.new" "$CACHE/headers.new"
  mkdir -p "$CACHE/debs"
  # shellcheck disable=SC2086 # one package name a word
  (cd "$CACHE/debs" && quietly apt-get download $closure "$HEADER_PACKAGE") || fail "apt-get download failed"
  unset APT_CONFIG
  local deb
  for deb in "$CACHE"/debs/*.deb; do
    case $(basename "$deb") in
      "${HEADER_PACKAGE}"_*) dpkg -x "$deb" "$CACHE/headers.new" ;;
      *) dpkg -x "$deb" "$CACHE/sysroot.new" ;;
    esac
  done
  # Merged /usr: the dynamic loader is asked for as /lib/ld-linux-aarch64.so.1.
  local dir
  for dir in bin sbin lib; do
    [ -e "$CACHE/sysroot.new/$dir" ] || ln -s "usr/$dir" "$CACHE/sysroot.new/$dir"
  done
  rm -rf "$SYSROOT" "$HEADERS"
  mv "$CACHE/sysroot.new" "$SYSROOT"
  mv "$CACHE/headers.new" "$HEADERS"
  quietly "$PYTHON" -m compileall -q -j0 "$SYSROOT/usr/lib/python3.13" "$SYSROOT/usr/lib/python3/dist-packages" \
    || fail "precompiling the sysroot's Python files failed"
  printf '%s\n' "$wanted" >"$stamp"
}

cross_build() {
  local generator=()
  [ -f "$CROSS_BUILD_DIR/CMakeCache.txt" ] || generator=(-G Ninja)
  # The arch-independent pyconfig.h includes <aarch64-linux-gnu/python3.13/pyconfig.h>, hence the
  # second directory; it holds nothing but the Python headers, so the C library's headers remain
  # the cross compiler's own.
  quietly cmake -S "$VIDARIREV_ROOT" -B "$CROSS_BUILD_DIR" "${generator[@]}" \
    -DCMAKE_TOOLCHAIN_FILE="$VIDARIREV_ROOT/cmake/aarch64-linux-gnu.cmake" \
    -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja" \
    -DVIDARIREV_PYTHON_INCLUDE_DIRS="$HEADERS/usr/include/python3.13;$HEADERS/usr/include" \
    -DVIDARIREV_PYTHON_SOABI="$SOABI" || fail "configuring the cross build failed"
  quietly cmake --build "$CROSS_BUILD_DIR" || fail "the cross build failed"
  "$VIDARIREV_ROOT/scripts/check-module.sh" "$MODULE" AArch64 2.17 # the C library of the oldest boxes
}

# A virtual environment whose interpreter is the sysroot's, run by qemu-aarch64 (there is no binfmt
# registration here, so every arm64 program starts through an explicit qemu). Its bin/python3.13 is
# a script that hands qemu its own path as argv[0]: sys.executable names the script, so anything
# that starts sys.executable, or this path in VIDARIREV_TEST_PYTHON, gets an emulated interpreter
# too; pyvenv.cfg beside it points the interpreter at the sysroot's standard library and its
# dist-packages (requests, pytest).
make_emulated_environment() {
  mkdir -p "$EMULATED_ENV/bin"
  printf 'home = %s\ninclude-system-site-packages = true\n' "$SYSROOT/usr/bin" >"$EMULATED_ENV/pyvenv.cfg"
  printf '#!/bin/bash\nexec qemu-aarch64 -0 %q -L %q %q "$@"\n' \
    "$EMULATED_PYTHON" "$SYSROOT" "$SYSROOT/usr/bin/python3.13" >"$EMULATED_PYTHON"
  chmod +x "$EMULATED_PYTHON"
}

# The whole suite on the emulated interpreter; the tests put host/ and plugin/ on sys.path.
emulated_tests() {
  make_emulated_environment
  say "Running the tests on Debian's arm64 Python 3.13 under qemu-aarch64"
  cd "$VIDARIREV_ROOT"
  # Every child interpreter is emulated too, so a tenth of the soak's recordings keeps the stage short.
  export VIDARIREV_SOAK_SCALE="${VIDARIREV_SOAK_SCALE:-0.1}"
  # Objects from malloc, so that the soak can count the heap in use: the resident size is the
  # emulator's.
  export PYTHONMALLOC=malloc
  VIDARIREV_EMULATED=qemu-aarch64 VIDARIREV_TEST_PYTHON="${EMULATED_PYTHON@Q}" env -u PYTHONPATH -u PYTHONHOME \
    "$EMULATED_PYTHON" -m pytest "$@"
}

command=${1:-}
[ "$command" = build ] || [ "$command" = test ] || fail "usage: scripts/aarch64.sh build | test [pytest arguments]"
shift
install_tools
make_sysroot
cross_build
if [ "$command" = test ]; then
  emulated_tests "$@"
fi
