#!/usr/bin/env bash
# Builds and runs the native tests of the shipped library (outside the VM).
set -euo pipefail
cd "$(dirname "$0")/../.."
[ -f priv/quillon.so ] || make -s -C c_src
erts_include=$(erl -noshell -eval 'io:format("~s/erts-~s/include", [code:root_dir(), erlang:system_info(version)]), halt().')
mkdir -p c_src/build
g++ -std=c++17 -Wall -Wextra -Werror -I"$erts_include" -o c_src/build/record_test \
    test/native/record_test.cpp -lgtest -lgtest_main -pthread -ldl
QUILLON_SO=priv/quillon.so c_src/build/record_test --gtest_brief=1
