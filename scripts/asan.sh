#!/usr/bin/env bash
# Runs the EUnit suite against builds of the native libraries made with AddressSanitizer and
# UndefinedBehaviorSanitizer. The sanitizer runtimes are preloaded into the VM (and so into
# every child VM the tests start); any report fails the run.
#
# Everything lives under _build/asan: lib/quillon/{ebin,test} are copies of the test-profile
# build, lib/quillon/priv holds the sanitized quillon.so, c_build the sanitized test library,
# san/ the sanitizer logs of the last run.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
REBAR=${REBAR:-rebar3}
out=$root/_build/asan
app=$out/lib/quillon

sanitize="-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer"
rm -rf "$app/priv" "$out/c_build" "$out/san"
mkdir -p "$app/priv" "$out/san"
[ -d priv ] && cp -r priv/. "$app/priv/"
rm -f "$app/priv/quillon.so"
make -s -B -C c_src all test-nif OPT="-O1 -g" SANITIZE="$sanitize" PRIV="$app/priv" BUILD="$out/c_build"

# The beams: the test profile compiles src/ into ebin and test/ into test.
$REBAR as test compile >/dev/null
rm -rf "$app/ebin" "$app/test"
cp -r _build/test/lib/quillon/ebin "$app/ebin"
cp -r _build/test/lib/quillon/test "$app/test"
for d in include src; do ln -sfn "$root/$d" "$app/$d"; done

libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
export LD_PRELOAD="$(readlink -f "$libasan") $(readlink -f "$libubsan")"
# The VM is not built with the sanitizers and frees some memory only at exit (or never),
# so leak reports would be about the VM, not this library.
export ASAN_OPTIONS="detect_leaks=0:verify_asan_link_order=0:halt_on_error=1:log_path=$out/san/asan"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export QUILLON_TEST_NIF=$out/c_build/quillon_test_nif
export QUILLON_SANITIZED=1

status=0
erl -noshell -noinput -pa "$app/ebin" -pa "$app/test" -eval '
    Mods = [list_to_atom(filename:basename(F, ".beam"))
            || Dir <- ["'"$app"'/ebin", "'"$app"'/test"],
               F <- filelib:wildcard(filename:join(Dir, "*.beam"))],
    %% EUnit runs M_tests along with M, so a _tests module whose base module is listed is
    %% left out to keep it from running twice.
    Base = fun(M) ->
                   S = atom_to_list(M),
                   case lists:suffix("_tests", S) of
                       true -> list_to_atom(lists:sublist(S, length(S) - 6));
                       false -> none
                   end
           end,
    Run = [M || M <- Mods, not lists:member(Base(M), Mods)],
    case eunit:test(Run, []) of
        ok -> erlang:halt(0);
        _ -> erlang:halt(1)
    end.' >"$out/suite.log" 2>&1 || status=$?

# AddressSanitizer writes its reports to san/, UndefinedBehaviorSanitizer to standard error,
# which every VM of the run (the tests' child VMs too) shares with the suite's output; that
# output is kept in suite.log and shown only when something failed.
reports=("$out"/san/*)
if [ -e "${reports[0]}" ]; then
    echo "asan: sanitizer reports:" >&2
    for r in "${reports[@]}"; do echo "== $r" >&2; cat "$r" >&2; done
    exit 1
fi
if grep -q 'runtime error:\|ERROR: AddressSanitizer\|SUMMARY: \(Address\|UndefinedBehavior\)Sanitizer' "$out/suite.log"; then
    cat "$out/suite.log" >&2
    echo "asan: sanitizer reports in the suite's output (above, and in $out/suite.log)" >&2
    exit 1
fi
if [ $status -ne 0 ]; then
    cat "$out/suite.log" >&2
    echo "asan: the suite failed under the sanitizers (exit $status)" >&2
    exit 1
fi
echo "asan: $(grep -o 'All [0-9]* tests passed' "$out/suite.log" || echo 'suite passed'), no sanitizer reports"
