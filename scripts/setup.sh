#!/usr/bin/env bash
# Installs the Debian packages quillon needs to build, test and benchmark, and the JavaScript
# test peer's npm packages (pinned by test/peers/package-lock.json) into test/peers/node_modules.
# Idempotent and quiet when everything is present.
set -euo pipefail

root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
    make g++ erlang-base erlang-dev erlang-eunit erlang-proper erlang-dialyzer
    erlang-common-test erlang-tools erlang-edoc rebar3 libmsgpack-dev
    erlang-proper-dev python3 python3-msgpack ruby ruby-msgpack erlang-jiffy libgtest-dev
    clang clang-tidy clang-format libclang-rt-14-dev libasan8 libubsan1
    elixir
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
# node and npm may come from another Debian package than Debian's own (npm can be part of
# nodejs), so they are looked for as commands
command -v node >/dev/null || missing+=(nodejs)
command -v npm >/dev/null || missing+=(npm)

if [ ${#missing[@]} -gt 0 ]; then
    echo "setup: installing ${missing[*]}"
    sudo=""
    [ "$(id -u)" -ne 0 ] && sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq >/dev/null
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# node_modules holds a copy of the lockfile it was installed from: a changed lockfile (or no
# node_modules) installs again
peers="$root/test/peers"
if ! cmp -s "$peers/package-lock.json" "$peers/node_modules/.quillon-package-lock.json"; then
    echo "setup: installing the JavaScript test peer's packages (npm ci)"
    (cd "$peers" && npm ci --silent --no-audit --no-fund >/dev/null)
    cp "$peers/package-lock.json" "$peers/node_modules/.quillon-package-lock.json"
fi
