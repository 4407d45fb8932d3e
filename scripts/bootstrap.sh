# Sourced by ./record and ./run-tests: finds Python 3.13, makes the virtual environment with what
# the module and its tests need, and builds the module into the sample plugin package.
# Sets VIDARIREV_ROOT, PYTHON (the environment's interpreter) and BUILD_DIR.
set -euo pipefail

VIDARIREV_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
VENV="$VIDARIREV_ROOT/.venv"
BUILD_DIR="$VIDARIREV_ROOT/build"

say() { printf '%s\n' "$*" >&2; }

# Runs a command with its output held back; shows the output only if the command fails.
quietly() {
  local output
  output=$("$@" 2>&1) || { printf '%s\n' "$output" >&2; return 1; }
}

# Prints the path of the first Python 3.13 among VIDARIREV_PYTHON, every python3.13 on PATH (a
# pyenv shim first on PATH may refuse to run while the system's comes later) and pyenv's versions.
find_python313() {
  local candidate
  local pyenv_root
  local on_path=()
  pyenv_root=$(pyenv root 2>/dev/null || echo "$HOME/.pyenv")
  mapfile -t on_path < <(type -ap python3.13)
  for candidate in "${VIDARIREV_PYTHON:-}" "${on_path[@]}" "$pyenv_root"/versions/3.13*/bin/python3.13; do
    [ -n "$candidate" ] || continue
    if "$candidate" -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' 2>/dev/null; then
      command -v "$candidate" 2>/dev/null || echo "$candidate"
      return 0
    fi
  done
  return 1
}

make_environment() {
  local requirements="$VIDARIREV_ROOT/requirements.txt"
  local stamp="$VENV/.requirements"
  local python
  if [ ! -x "$VENV/bin/python" ]; then
    if ! python=$(find_python313); then
      say "Python 3.13 was not found: install it (apt-get install python3.13, or pyenv install 3.13) or set VIDARIREV_PYTHON to one."
      exit 1
    fi
    say "Making the virtual environment with $python"
    "$python" -m venv "$VENV"
  fi
  if ! cmp -s "$requirements" "$stamp"; then
    "$VENV/bin/python" -m pip install --quiet --disable-pip-version-check -r "$requirements" 2>&1 \
      | { grep -v "is ignored: it is neither a file nor a directory" || true; } >&2
    cp "$requirements" "$stamp"
  fi
}

build_module() {
  local generator=()
  [ -f "$BUILD_DIR/CMakeCache.txt" ] || generator=(-G Ninja)
  quietly "$VENV/bin/cmake" -S "$VIDARIREV_ROOT" -B "$BUILD_DIR" "${generator[@]}" \
    -DPython_EXECUTABLE="$VENV/bin/python" -DCMAKE_MAKE_PROGRAM="$VENV/bin/ninja"
  quietly "$VENV/bin/cmake" --build "$BUILD_DIR"
}

make_environment
PATH="$VENV/bin:$PATH"
build_module
PYTHON="$VENV/bin/python"
export VIDARIREV_ROOT PYTHON BUILD_DIR
