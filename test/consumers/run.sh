#!/usr/bin/env bash
# quillon as the projects that depend on it build and run it. From a snapshot of this checkout
# (its tracked and new files, as one commit of a git repository of its own) it builds, side by
# side in a temporary directory:
#   rel     a rebar3 project with quillon as a git dependency, as a {mode, prod} release
#           (embedded mode), booted 20 times, each boot answering calls into both natives;
#   chk     a rebar3 project with quillon in _checkouts/ (a symbolic link to a clone);
#   mixgit  a mix project with quillon as a git dependency (in deps/);
#   mixpath a mix project with quillon as a path dependency, whose ExUnit tests call quillon
#           with keyword options;
# and runs bin/quillon decode from each of their copies of the tool. Prints a line per case
# and a closing count; exits non-zero when a case fails. Offline: the only dependency is
# quillon itself, and HOME and MIX_HOME are fresh directories, so nothing reaches for hex.
# QUILLON_KEEP_CONSUMERS=1 keeps the directory (its path is printed).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
REBAR=${REBAR:-rebar3}
rebar=$(command -v "$REBAR") || { echo "consumers: no $REBAR" >&2; exit 1; }

work=$(mktemp -d "${TMPDIR:-/tmp}/quillon-consumers.XXXXXX")
cleanup() {
    if [ -n "${QUILLON_KEEP_CONSUMERS:-}" ]; then
        echo "consumers: kept $work"
    else
        rm -rf "$work"
    fi
}
trap cleanup EXIT

export HOME=$work/home MIX_HOME=$work/home/.mix MIX_ARCHIVES=$work/home/.mix/archives
# mix finds no rebar3 of its own without hex (mix local.rebar), so it is pointed at ours
export MIX_REBAR3=$rebar
# a boot that dies should not spend its time writing a crash dump
export ERL_CRASH_DUMP_SECONDS=0
unset MIX_ENV QUILLON_EBIN ERL_LIBS
mkdir -p "$HOME" "$work/logs"

passed=0
failed=0
pass() {
    echo "ok: $1"
    passed=$((passed + 1))
}
# fail NAME DETAIL...: the details are indented under the line
fail() {
    echo "FAILED: $1"
    shift
    printf '%s\n' "$@" | sed 's/^/    /'
    failed=$((failed + 1))
}
finish() {
    echo "consumers: $passed passed, $failed failed"
    [ "$failed" -eq 0 ]
    exit
}

# ---- the snapshot and its copies ----------------------------------------------------------
src=$work/src
mkdir -p "$src/quillon"
if ! (cd "$root" && git ls-files -z -co --exclude-standard |
        tar --null --ignore-failed-read -T - -cf - 2>/dev/null) |
    tar -xf - -C "$src/quillon"; then
    fail "snapshot of $root" "git ls-files or tar failed"
    finish
fi
git -C "$src/quillon" init -q -b main
git -C "$src/quillon" add -A
git -C "$src/quillon" -c user.name=consumers -c user.email=consumers@localhost \
    -c commit.gpgsign=false commit -q -m snapshot
url="file://$src/quillon"
git clone -q "$url" "$src/quillon-checkout"
git clone -q "$url" "$src/quillon-path"

# project DIR FIXTURE DEP: a copy of a fixture project with DEP as its dependency. Its Erlang
# modules are kept as NAME.erl.in, out of sight of this project's own EUnit run, which takes
# every module under test/ for a test.
project() {
    mkdir -p "$1"
    cp -R "$here/$2/." "$1/"
    local f
    for f in "$1"/src/*.erl.in; do
        [ -f "$f" ] && mv "$f" "${f%.in}"
    done
    for f in "$1/rebar.config" "$1/mix.exs"; do
        [ -f "$f" ] && DEP=$3 perl -pi -e 's/\@QUILLON_DEP\@/$ENV{DEP}/g' "$f"
    done
    return 0
}
project "$work/rel" rebar_app "{quillon, {git, \"$url\", {branch, \"main\"}}}"
# The dependency names a repository that is not there: the _checkouts copy must be the one built.
project "$work/chk" rebar_app "{quillon, {git, \"file://$work/nowhere\", {branch, \"main\"}}}"
mkdir -p "$work/chk/_checkouts"
ln -s "$src/quillon-checkout" "$work/chk/_checkouts/quillon"
project "$work/mixgit" mix_app "{:quillon, git: \"$url\", branch: \"main\"}"
project "$work/mixpath" mix_app "{:quillon, path: \"$src/quillon-path\"}"

# ---- the builds, side by side -------------------------------------------------------------
build() {
    local name=$1
    shift
    (cd "$work/$name" && eval "$*") </dev/null >"$work/logs/$name.log" 2>&1
    echo $? >"$work/logs/$name.rc"
}
build rel '"$rebar" release' &
build chk '"$rebar" compile' &
build mixgit 'mix deps.get && mix compile' &
build mixpath 'mix compile' &
wait

built() {
    if [ "$(cat "$work/logs/$1.rc")" = 0 ]; then
        pass "$1: $2"
        return 0
    fi
    fail "$1: $2" "$(tail -n 30 "$work/logs/$1.log")"
    return 1
}
built rel "rebar3 release of a project with quillon as a git dependency" && rel_ok=1 || rel_ok=
built chk "rebar3 compile of a project with quillon in _checkouts" && chk_ok=1 || chk_ok=
built mixgit "mix compile of a project with quillon as a git dependency" && mixgit_ok=1 || mixgit_ok=
built mixpath "mix compile of a project with quillon as a path dependency" && mixpath_ok=1 ||
    mixpath_ok=

# ---- the release, booted 20 times -------------------------------------------------------------
# qconsumer:check/0 calls both natives and prints this; embedded mode loads every module at
# boot, so a load step that depended on another module's would fail some of these boots.
answer='answer [1,<<116,119,111>>,#{nil => 3.5}] {[{<<107>>,[true,-1]}]}'
boots=20
if [ -n "$rel_ok" ]; then
    start=$work/rel/_build/default/rel/qconsumer/bin/qconsumer
    boot() {
        mkdir -p "$work/boots/$1"
        (cd "$work/boots/$1" &&
            timeout 60 "$start" foreground -eval 'qconsumer:check()' >out 2>&1
            echo $? >rc) </dev/null
    }
    for i in $(seq 1 $boots); do
        boot "$i" &
        # four at a time
        [ $((i % 4)) -eq 0 ] && wait
    done
    wait
    bad=()
    for i in $(seq 1 $boots); do
        if [ "$(cat "$work/boots/$i/rc")" != 0 ] || ! grep -qxF "$answer" "$work/boots/$i/out"; then
            bad+=("$i")
        fi
    done
    if [ ${#bad[@]} -eq 0 ]; then
        pass "the {mode, prod} release booted $boots times, every boot answering"
    else
        first=$work/boots/${bad[0]}
        fail "the {mode, prod} release: ${#bad[@]} of $boots boots did not answer (boots ${bad[*]})" \
            "boot ${bad[0]} exited $(cat "$first/rc") (124: still running after 60 s); its output:" \
            "$(grep -v '^Exec:\|^Root:\|^/' "$first/out" | head -n 20)"
    fi
fi

# ---- the docs in the release -------------------------------------------------------------------
# The released quillon.beam carries its Docs chunk, option/0's doc in it (relx's prod mode
# strips it unless the release keeps it: rebar_app/rebar.config).
if [ -n "$rel_ok" ]; then
    beam=$(ls "$work"/rel/_build/default/rel/qconsumer/lib/quillon-*/ebin/quillon.beam 2>/dev/null | head -n 1)
    says=$(erl -noshell -eval '
        [Beam] = init:get_plain_arguments(),
        case beam_lib:chunks(Beam, ["Docs"]) of
            {ok, {quillon, [{"Docs", Bin}]}} ->
                {docs_v1, _, _, _, _, _, Entries} = binary_to_term(Bin),
                case [D || {{type, option, 0}, _, _, #{<<"en">> := D}, _} <- Entries] of
                    [[_ | _]] -> io:format("documented");
                    _ -> io:format("option/0 has no doc")
                end;
            Other -> io:format("no Docs chunk: ~0tp", [Other])
        end,
        halt().' -extra "${beam:-none}" 2>&1)
    if [ "$says" = documented ]; then
        pass "the release's quillon.beam has its docs, option/0's among them"
    else
        fail "the release's quillon.beam ($beam) has no docs" "$says"
    fi
fi

# ---- the tool from each layout ----------------------------------------------------------------
hex=9301a2686981c0c3
decoded='[1,<<"hi">>,{[{nil,true}]}].'
# tool NAME CWD TOOL: TOOL decode --hex, run from CWD, prints the value
tool() {
    local out err status
    err=$work/logs/tool.err
    out=$(cd "$2" && "$3" decode --hex <<<"$hex" 2>"$err")
    status=$?
    if [ $status -eq 0 ] && [ "$out" = "$decoded" ]; then
        pass "bin/quillon from $1"
    else
        fail "bin/quillon from $1 ($3, run from $2)" "exit $status, output: $out" \
            "standard error: $(cat "$err")"
    fi
}
# The layouts a tool finds from its own location are run from /, where no project is.
tool "this checkout" / "$root/bin/quillon"
if [ -n "$rel_ok" ]; then
    tool "a rebar3 git dependency's copy" / "$work/rel/_build/default/lib/quillon/bin/quillon"
    mkdir -p "$work/bin"
    ln -s "$work/rel/_build/default/lib/quillon/bin/quillon" "$work/bin/quillon"
    tool "a symbolic link to a dependency's copy" / "$work/bin/quillon"
fi
[ -n "$chk_ok" ] && tool "_checkouts/quillon, a link to a clone" / "$work/chk/_checkouts/quillon/bin/quillon"
[ -n "$mixgit_ok" ] && tool "a mix git dependency, deps/quillon" / "$work/mixgit/deps/quillon/bin/quillon"
if [ -n "$mixpath_ok" ]; then
    tool "a mix path dependency, run from the project" "$work/mixpath" "$src/quillon-path/bin/quillon"
    tool "a mix path dependency, run from below the project" "$work/mixpath/lib" \
        "$src/quillon-path/bin/quillon"
fi
# The snapshot itself was never built: the tool must say so, not find some other build.
out=$(cd / && "$src/quillon/bin/quillon" decode --hex <<<"$hex" 2>&1)
status=$?
if [ $status -eq 2 ] && grep -q "the library is not built" <<<"$out"; then
    pass "bin/quillon of a copy that nothing built says so"
else
    fail "bin/quillon of a copy that nothing built ($src/quillon/bin/quillon)" \
        "exit $status (want 2), output: $out"
fi

# ---- Elixir -----------------------------------------------------------------------------------
if [ -n "$mixpath_ok" ]; then
    if (cd "$work/mixpath" && mix test) </dev/null >"$work/logs/mix-test.log" 2>&1; then
        pass "ExUnit in the mix project: $(grep -E '^[0-9]+ tests?, 0 failures' "$work/logs/mix-test.log")"
    else
        fail "ExUnit in the mix project" "$(tail -n 40 "$work/logs/mix-test.log")"
    fi
fi

finish
