#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format, without changing them. Prints the
# offending places and exits non-zero when a file would be reformatted.
# To apply the layout instead: clang-format -i <files>.
set -euo pipefail
cd "$(dirname "$0")/.."
command -v clang-format >/dev/null || bash scripts/setup.sh test
shopt -s nullglob
files=(c_src/*.cpp c_src/*.hpp fuzz/*.cpp fuzz/*.hpp test/native/*.cpp)
clang-format --style=file --dry-run --Werror "${files[@]}"
