#!/usr/bin/python3
"""Writes test/data/sample.msgpack: MessagePack values laid end to end, packed by Python's
msgpack with its default settings (str and bytes apart, str 8 and bin, floats as float 64,
msgpack.Timestamp as the timestamp extension).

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
    2**64 - 1,
    -1,
    -32,
    -33,
    -2**63,
    1.5,
    -0.25,
    0.1,
    1e300,
    "hello",
    "gr\u00fc\u00dfe",
    "x" * 40,
    "y" * 200,
    "z" * 300,
    b"",
    b"\x00\xc1\xff",
    b"abc",
    bytes(range(256)),
    [],
    [1, [2, [3, []]]],
    {},
    {"name": "quillon", "tags": ["msgpack", "erlang"], "size": 3},
    {1: None, "nested": {"deep": [True, False]}},
    {"id": b"\x01\x02", "blob": {"raw": b"\xff" * 40, "text": "\u00e9t\u00e9"}},
    list(range(20)),
    msgpack.Timestamp(1700000000, 0),
    msgpack.Timestamp(1700000000, 500000000),
    msgpack.Timestamp(-1, 999999999),
    [msgpack.Timestamp(0, 1), b"\x80", "\u20ac"],
]


def main():
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "sample.msgpack")
    with open(path, "wb") as out:
        for value in VALUES:
            out.write(msgpack.packb(value))


if __name__ == "__main__":
    main()
