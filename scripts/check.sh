#!/usr/bin/env bash
# Static checks: dialyzer and xref on the Erlang sources, clang-tidy (configured by
# .clang-tidy) on the C++ sources. Exits non-zero on any finding.
#
# Dialyzer's PLT of erts, kernel and stdlib is built on the first run (a minute or two) and
# kept under ~/.cache/rebar3 and _build/default, so later runs take seconds.
set -euo pipefail
cd "$(dirname "$0")/.."
REBAR=${REBAR:-rebar3}

echo "check: xref"
$REBAR xref >/dev/null || { $REBAR xref; exit 1; }

echo "check: dialyzer"
out=$($REBAR dialyzer 2>&1) || { printf '%s\n' "$out"; exit 1; }

echo "check: clang-tidy"
# The standard, warnings and include directory of the library's own build (c_src/Makefile).
build_flags=$(make -s --no-print-directory -C c_src print-flags)
read -ra flags <<<"$build_flags"
flags+=(-Ic_src)
shopt -s nullglob
sources=(c_src/*.cpp fuzz/*.cpp test/native/test_nif.cpp)
# Each file is checked on its own, so that one file's findings do not hide another's.
failed=0
for f in "${sources[@]}"; do
    if ! out=$(clang-tidy --quiet "$f" -- "${flags[@]}" 2>&1); then
        printf '%s\n' "$out" | grep -v '^[0-9]* warnings\? generated\.$' >&2
        failed=1
    elif grep -q 'warning:\|error:' <<<"$out"; then
        printf '%s\n' "$out" >&2
        failed=1
    fi
done
[ $failed -eq 0 ] || { echo "check: clang-tidy found problems" >&2; exit 1; }
echo "check: ok"
