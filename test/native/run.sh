#!/usr/bin/env bash
# Builds and runs the native tests of the shipped library (outside the VM).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -f priv/quillon.so ] || make -s -C c_src
# The standard, warnings and include directory of the library's own build (c_src/Makefile).
build_flags=$(make -s --no-print-directory -C c_src print-flags)
read -ra flags <<<"$build_flags"
mkdir -p c_src/build
g++ "${flags[@]}" -Werror -o c_src/build/record_test \
    test/native/record_test.cpp -lgtest -lgtest_main -pthread -ldl
QUILLON_SO=priv/quillon.so c_src/build/record_test --gtest_brief=1
