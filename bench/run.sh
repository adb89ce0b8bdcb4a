#!/usr/bin/env bash
# The benchmarks: rebuilds the native library as shipped (optimised, no sanitizers), then
# runs each benchmark module in a VM of its own. Tables go to the terminal, the same figures to bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

make -s -B -C c_src all
rebar3 compile >/dev/null
mkdir -p _build/bench/ebin bench/results
erlc -o _build/bench/ebin bench/*.erl
# The targets' rows of an earlier run must not stand in for a module that fails in this one.
rm -f bench/results/*.targets

bench() {
    erl -noshell -pa _build/default/lib/quillon/ebin -pa _build/bench/ebin \
        -eval "$1, erlang:halt(0)."
}

bench 'quillon_bench:main("bench/results")'
bench 'quillon_dialect_bench:main("bench/results")'
bench 'quillon_split_bench:main("bench/results")'
bench 'quillon_unpacker_bench:main("bench/results")'
bench 'quillon_strings_bench:main("bench/results")'
bench 'quillon_options_bench:main("bench/results")'
bench 'quillon_pack_sched_bench:main("bench/results")'
# Starts a child VM of its own (+S 1) for the lateness figures.
bench 'quillon_sched_bench:main("bench/results")'
# Its inputs print a diagnostic line on every call: the VM's standard output is dropped,
# the table comes on standard error.
bench 'quillon_huge_bench:main("bench/results")' >/dev/null
# How a decode scales with its value's size, in fresh processes.
bench 'quillon_scale_bench:main("bench/results")'
# Where a big decode's time goes, beside binary_to_term/1 (bench/results/quillon_where.txt).
bench 'quillon_where_bench:main("bench/results")'
# The command-line tool beside Python's msgpack (its own table, bench/results/quillon_cli.txt).
/usr/bin/python3 bench/quillon_cli_bench.py bench/results
# Last: the targets' table, gathered from the rows the modules above left in bench/results/.
bench 'quillon_targets_bench:main("bench/results")'
