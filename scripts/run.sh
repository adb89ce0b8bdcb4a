#!/usr/bin/env bash
# The main job: pack a sample term in a fresh VM and print the term and its bytes in hex.
set -euo pipefail
cd "$(dirname "$0")/.."
exec erl -noshell -pa _build/default/lib/quillon/ebin -eval '
    Term = [1, {[{nil, <<1, 2>>}]}, -1.5],
    Bin = quillon:pack(Term),
    io:format("~p~n~s~n", [Term, binary:encode_hex(Bin)]),
    halt().'
