#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into a plugin package of
# its own and runs the whole test suite against it, the sanitizer runtime preloaded into every
# interpreter. Any sanitizer report, from any process the tests start, fails the run.
# Arguments go to pytest.
source "$(dirname "$0")/bootstrap.sh"
cd "$VIDARIREV_ROOT"

build="$VIDARIREV_ROOT/build-asan"
package="$build/plugin/TunecastQRB"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVIDARIREV_SANITIZE=ON \
  -DPython_EXECUTABLE="$PYTHON" -DCMAKE_MAKE_PROGRAM="$VIDARIREV_ROOT/.venv/bin/ninja" \
  -DVIDARIREV_OUTPUT_DIR="$package" >/dev/null
cmake --build "$build" >/dev/null
cp plugin/TunecastQRB/__init__.py plugin/TunecastQRB/variable.py "$package"/
rm -rf "$package/skin" && cp -r plugin/TunecastQRB/skin "$package/skin"

reports="$build/reports"
rm -rf "$reports" && mkdir -p "$reports"
runtime="$(${CXX:-g++} -print-file-name=libasan.so)"
export LD_PRELOAD="$runtime"
export PYTHONMALLOC=malloc # every object allocation passes the sanitizer
# handle_sigill: undefined behaviour traps (see CMakeLists.txt), and the trap is reported here.
export ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan:detect_stack_use_after_return=1:strict_string_checks=1:handle_sigill=1"
export LSAN_OPTIONS="suppressions=$VIDARIREV_ROOT/scripts/lsan-interpreter.supp:print_suppressions=0"
export VIDARIREV_PLUGIN_ROOT="$build/plugin"
export VIDARIREV_SOAK_SCALE="${VIDARIREV_SOAK_SCALE:-0.5}" # half the soak's recordings: it runs slower here
status=0
"$PYTHON" -m pytest -p no:faulthandler "$@" || status=$?
unset LD_PRELOAD
if compgen -G "$reports/*" >/dev/null; then
  echo "Sanitizer reports:" >&2
  cat "$reports"/* >&2
  exit 1
fi
exit "$status"
