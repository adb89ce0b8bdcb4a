#!/usr/bin/env bash
# Installs the Debian packages quillon needs to build, test and benchmark. Idempotent and
# quiet when everything is present.
set -euo pipefail

packages=(
    make g++ erlang-base erlang-dev erlang-eunit erlang-proper erlang-dialyzer
    erlang-common-test erlang-tools erlang-edoc rebar3 libmsgpack-dev
    erlang-proper-dev python3 python3-msgpack ruby ruby-msgpack erlang-jiffy libgtest-dev
    clang clang-tidy clang-format libclang-rt-14-dev libasan8 libubsan1
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq >/dev/null
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
