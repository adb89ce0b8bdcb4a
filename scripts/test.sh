#!/usr/bin/env bash
# Every test, as `make test` runs it: builds the library and the test-only library, then runs
# the steps below in order, one line each with its result and time, and a last line for the
# whole run. A step's output is kept in _build/test-logs/<step>.log and shown only when the
# step fails; the run stops at the first failure, with a non-zero exit.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
REBAR=${REBAR:-rebar3}
export REBAR
export QUILLON_TEST_NIF=${QUILLON_TEST_NIF:-$root/c_src/build/quillon_test_nif}
logs=$root/_build/test-logs

# name, then the command
steps=(
    "native record test|bash test/native/run.sh"
    "EUnit|$REBAR eunit"
    "consumers|bash test/consumers/run.sh"
    "static checks|bash scripts/check.sh"
    "format check|bash scripts/format-check.sh"
    "sanitizers|bash scripts/asan.sh"
    "fuzzing|bash fuzz/run.sh"
)

duration() {
    local s=$1
    if [ "$s" -ge 3600 ]; then
        printf '%dh%02dm%02ds' $((s / 3600)) $((s % 3600 / 60)) $((s % 60))
    elif [ "$s" -ge 60 ]; then
        printf '%dm%02ds' $((s / 60)) $((s % 60))
    else
        printf '%ds' "$s"
    fi
}

start=$SECONDS
mkdir -p "$logs"

# The build is not a step of its own: every step needs it.
if ! out=$({ make -s -C c_src test-nif && $REBAR compile; } 2>&1); then
    printf '%s\n' "$out" >&2
    echo "make test: the build failed after $(duration $((SECONDS - start)))" >&2
    exit 1
fi

n=${#steps[@]}
i=0
for step in "${steps[@]}"; do
    i=$((i + 1))
    name=${step%%|*}
    cmd=${step#*|}
    log="$logs/$(tr ' ' '-' <<<"$name").log"
    printf 'make test: %d/%d %s (%s) ... ' "$i" "$n" "$name" "$cmd"
    t0=$SECONDS
    $cmd </dev/null >"$log" 2>&1
    status=$?
    took=$(duration $((SECONDS - t0)))
    if [ $status -ne 0 ]; then
        echo "FAILED (exit $status) in $took"
        cat "$log" >&2
        echo "make test: stopped at step $i of $n ($name failed; its output is above and in $log) after $(duration $((SECONDS - start)))" >&2
        exit 1
    fi
    # The count of tests a step ran, where its runner prints one (EUnit's closing line, the
    # sanitizer run's), so the console still says how much was tested.
    summary=$(sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -o -E '[0-9]+ tests, [0-9]+ failures|[0-9]+ passed, [0-9]+ failed|All [0-9]+ tests passed|[0-9]+ tests? from [0-9]+ test suites? ran' | tail -n 1)
    echo "passed in $took${summary:+ ($summary)}"
done
echo "make test: all $n steps passed in $(duration $((SECONDS - start)))"
