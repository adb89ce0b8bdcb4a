#!/usr/bin/python3
"""Writes test/data/sample.msgpack: MessagePack values laid end to end, packed by Python's
msgpack in its raw-string mode (use_bin_type=False: str and bytes both become raw).

Run with Debian's interpreter, which has python3-msgpack: /usr/bin/python3 make_sample.py
"""
import os

import msgpack

VALUES = [
    None,
    True,
    False,
    0,
    127,
    128,
    65535,
    4294967296,
    2**63 - 1,
    -1,
    -32,
    -33,
    -2**63,
    1.5,
    -0.25,
    1e300,
    "hello",
    "gr\u00fc\u00dfe",
    b"\x00\xc1\xff",
    "x" * 40,
    [],
    [1, [2, [3, []]]],
    {},
    {"name": "quillon", "tags": ["msgpack", "erlang"], "size": 3},
    {1: None, "nested": {"deep": [True, False]}},
    list(range(20)),
]


def main():
    packer = msgpack.Packer(use_bin_type=False)
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.msgpack")
    with open(path, "wb") as out:
        for value in VALUES:
            out.write(packer.pack(value))


if __name__ == "__main__":
    main()
