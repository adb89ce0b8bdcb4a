#!/usr/bin/env bash
# Installs what one job needs: scripts/setup.sh build|test|bench|all (all when none is named).
#   build  the Debian packages that build quillon and run the tool (make run needs only these)
#   test   those and the test-only ones: the peers in other languages (Python's and Ruby's
#          msgpack, and JavaScript's from npm, pinned by test/peers/package-lock.json, into
#          test/peers/node_modules), msgpack-c, GoogleTest, the clang tools, PropEr...
#   bench  those of build and the benchmark's references: jiffy, and Python's msgpack beside
#          the command-line tool
# Idempotent and quiet when everything is present. Progress goes to standard error, so that
# standard output carries only what the job itself prints. When a step fails, its command's
# own output comes first, then one line naming the step.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

# erlang-edoc: the build turns the modules' edoc comments into the docs the shell shows
build_packages=(make g++ erlang-base erlang-dev erlang-edoc rebar3)
test_packages=(
    erlang-eunit erlang-proper erlang-proper-dev erlang-dialyzer erlang-common-test erlang-tools
    libmsgpack-dev python3 python3-msgpack ruby ruby-msgpack libgtest-dev
    clang clang-tidy clang-format libclang-rt-14-dev libasan8 libubsan1
    elixir
)
bench_packages=(erlang-jiffy python3 python3-msgpack)

job=${1:-all}
case $job in
    build) wanted=("${build_packages[@]}") ;;
    test) wanted=("${build_packages[@]}" "${test_packages[@]}") ;;
    bench) wanted=("${build_packages[@]}" "${bench_packages[@]}") ;;
    all) wanted=("${build_packages[@]}" "${test_packages[@]}" "${bench_packages[@]}") ;;
    *)
        echo "usage: scripts/setup.sh [build|test|bench|all]" >&2
        exit 2
        ;;
esac

log=$(mktemp)
trap 'rm -f "$log"' EXIT

# step WHAT COMMAND...: runs the command with its output kept aside, shown only if it fails
step() {
    local what=$1
    shift
    if ! "$@" >"$log" 2>&1; then
        cat "$log" >&2
        echo "setup ($job): $what failed: $*" >&2
        exit 1
    fi
}

missing=()
for p in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ "$job" = test ] || [ "$job" = all ]; then
    # node and npm may come from another Debian package than Debian's own (npm can be part of
    # nodejs), so they are looked for as commands
    command -v node >/dev/null || missing+=(nodejs)
    command -v npm >/dev/null || missing+=(npm)
fi

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup ($job): installing ${missing[*]}" >&2
    sudo=()
    [ "$(id -u)" -ne 0 ] && sudo=(sudo)
    export DEBIAN_FRONTEND=noninteractive
    step "updating the package lists" "${sudo[@]}" apt-get update -q
    step "installing the Debian packages" \
        "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

if [ "$job" = test ] || [ "$job" = all ]; then
    # node_modules holds a copy of the lockfile it was installed from: a changed lockfile (or
    # no node_modules) installs again; a failed install leaves no copy, so the next run retries
    peers="$root/test/peers"
    if ! cmp -s "$peers/package-lock.json" "$peers/node_modules/.quillon-package-lock.json"; then
        echo "setup ($job): installing the JavaScript test peer's packages (npm ci)" >&2
        step "installing the JavaScript test peer's packages" \
            npm ci --prefix "$peers" --no-audit --no-fund
        cp "$peers/package-lock.json" "$peers/node_modules/.quillon-package-lock.json"
    fi
fi
