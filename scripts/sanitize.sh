#!/usr/bin/env bash
# Builds the module with AddressSanitizer and UndefinedBehaviorSanitizer into a plugin package of
# its own and runs the whole test suite against it, the sanitizer runtime preloaded into every
# interpreter. Any sanitizer report from one of our interpreters (the suite's own, and every Python
# process that it starts) fails the run. The preloaded runtime also reaches the other programs that
# the tests start with the environment they inherit (bash and cmake behind ./record, a downloader at
# /usr/bin/hlsdl): their reports are about their own memory and are only counted, in one line
# (scripts/sanitizer-reports.sh judges them). The server programs of the integration tests start
# without it. Arguments go to pytest.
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
# log_exe_name: a report's file name carries the name of the program that wrote it.
export ASAN_OPTIONS="detect_leaks=1:log_path=$reports/asan:log_exe_name=1:detect_stack_use_after_return=1:strict_string_checks=1:handle_sigill=1"
# exitcode=0: a leak does not change a process's exit status (bash's would fail ./record's set-up);
# the reports judge it.
export LSAN_OPTIONS="suppressions=$VIDARIREV_ROOT/scripts/lsan-interpreter.supp:print_suppressions=0:exitcode=0"
export PYTHONPATH="$VIDARIREV_ROOT/scripts/sanitizer-site${PYTHONPATH:+:$PYTHONPATH}"
export VIDARIREV_PLUGIN_ROOT="$build/plugin"
export VIDARIREV_SOAK_SCALE="${VIDARIREV_SOAK_SCALE:-0.5}" # half the soak's recordings: it runs slower here
status=0
"$PYTHON" -m pytest -p no:faulthandler "$@" || status=$?
unset LD_PRELOAD
"$VIDARIREV_ROOT/scripts/sanitizer-reports.sh" "$reports" || exit 1
exit "$status"
