#!/usr/bin/env bash
# The lint, each tool with the project's own configuration: ruff (ruff.toml) over the Python of the
# front end and its tools, the stand-in host, the sample plugin, the tests and the benchmarks;
# clang-format and clang-tidy over the module's sources.
source "$(dirname "$0")/bootstrap.sh"
cd "$VIDARIREV_ROOT"
ruff check --quiet tools host plugin tests bench
if ! command -v clang-tidy-19 >/dev/null || ! command -v clang-format-19 >/dev/null; then
  apt-get install -y --no-install-recommends clang-tidy-19 clang-format-19 >/dev/null 2>&1 ||
    { apt-get update >/dev/null && apt-get install -y --no-install-recommends clang-tidy-19 clang-format-19 >/dev/null; }
fi
clang-format-19 --dry-run --Werror src/*.cpp src/*.hpp
clang-tidy-19 --quiet -p "$BUILD_DIR" src/*.cpp 2>&1 | { grep -v -E "^([0-9]+ warnings? (and [0-9]+ errors? )?generated|\[[0-9]+/[0-9]+\] Processing file)" || true; }
test "${PIPESTATUS[0]}" -eq 0
echo "lint: clean"
