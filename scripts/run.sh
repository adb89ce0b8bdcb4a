#!/usr/bin/env bash
# The main job: decode a stream of MessagePack values that another implementation wrote
# (Python's msgpack with its default settings; test/data/make_sample.py) with the quillon
# tool and its default settings (today's dialect), one Erlang term a line.
set -euo pipefail
cd "$(dirname "$0")/.."
exec bin/quillon decode test/data/sample.msgpack
