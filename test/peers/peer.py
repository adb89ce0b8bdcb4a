#!/usr/bin/python3
"""MessagePack peer for quillon's tests, on Debian's python3-msgpack.

    peer.py emit        prints one line per case: NAME HEX WANT
                        HEX is what this peer writes; WANT is the description (below) of
                        the value quillon must decode from it, or `badarg` for bytes in the
                        newer dialect (bin, str 8, ext), which quillon must refuse.
    peer.py check FILE  reads lines NAME HEX (quillon's encodings), decodes each and prints
                        NAME DESC HEX2: DESC describes what this peer decoded, HEX2 is this
                        peer's own encoding of it in the older raw-string dialect.

Description of a value, shared with quillon_peer_tests.erl: nil, true, false; i<decimal>
for an integer; f<16 hex digits> for the IEEE 754 bits of a double; r<hex> for raw bytes;
[a,b,...] for an array; {k=v,...} for a map, pairs in stream order.
"""

import struct
import sys

import msgpack


class Pairs(list):
    """A decoded map: its pairs in stream order, duplicates kept."""


def desc(o):
    if o is None:
        return "nil"
    if o is True:
        return "true"
    if o is False:
        return "false"
    if isinstance(o, int):
        return "i%d" % o
    if isinstance(o, float):
        return "f" + struct.pack(">d", o).hex()
    if isinstance(o, str):
        return "r" + o.encode("utf-8").hex()
    if isinstance(o, (bytes, bytearray)):
        return "r" + bytes(o).hex()
    if isinstance(o, Pairs):
        return "{" + ",".join(desc(k) + "=" + desc(v) for k, v in o) + "}"
    if isinstance(o, dict):
        return "{" + ",".join(desc(k) + "=" + desc(v) for k, v in o.items()) + "}"
    if isinstance(o, (list, tuple)):
        return "[" + ",".join(desc(x) for x in o) + "]"
    raise TypeError(type(o))


def old(o):
    return msgpack.packb(o, use_bin_type=False)


def single(x):
    """x as a float 32 reads back: the single nearest to x, widened."""
    return struct.unpack(">f", struct.pack(">f", x))[0]


def nest(n, inner):
    for _ in range(n):
        inner = [inner]
    return inner


INTS = [0, 1, 5, 31, 32, 127, 128, 200, 255, 256, 1000, 65535, 65536, 2**31 - 1, 2**31,
        2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1, 2**63, 2**64 - 1,
        -1, -5, -31, -32, -33, -100, -127, -128, -129, -1000, -32767, -32768, -32769,
        -2**31 + 1, -2**31, -2**31 - 1, -2**53 - 1, -2**63 + 1, -2**63]

DOUBLES = [0.0, -0.0, 1.0, -1.5, 0.1, 3.141592653589793, 1e300, -1e-300,
           1.7976931348623157e308, 5e-324, 2.2250738585072014e-308, 123456789.125]

SINGLES = [0.0, -0.0, 1.5, -0.25, 0.1, 3.4028234663852886e38, 1.1754943508222875e-38,
           1.401298464324817e-45, 16777216.0, -123.456]

ALL_BYTES = bytes(range(256))


def cases():
    """(name, bytes, want) for every value this peer writes."""
    for i in INTS:
        yield "int_%d" % i, old(i), desc(i)
    for x in DOUBLES:
        yield "double_%r" % x, old(x), desc(x)
    for x in SINGLES:
        yield "single_%r" % x, msgpack.packb(x, use_single_float=True), desc(single(x))
    for n in [0, 1, 31, 32, 255, 256, 65535, 65536, 70000]:
        b = (ALL_BYTES * (n // 256 + 1))[:n]
        yield "raw_%d" % n, old(b), desc(b)
    yield "text", old("h\u00e9llo \u2603"), desc("h\u00e9llo \u2603")
    for n in [0, 1, 15, 16, 65535, 65536]:
        a = [i % 200 - 100 for i in range(n)]
        yield "array_%d" % n, old(a), desc(a)
    for n in [0, 1, 15, 16, 65535, 65536]:
        m = {i: (i % 3 == 0) for i in range(n)}
        yield "map_%d" % n, old(m), desc(m)
    mixed = {b"list": [1, -2, 3.5, None, True, b"x"], b"map": {b"k": {b"k2": []}}, 7: {}}
    yield "mixed", old(mixed), desc(mixed)
    yield "nest_32", old(nest(32, 1)), desc(nest(32, 1))
    yield "nest_32_map", old(nest(30, {b"k": [1, 2]})), desc(nest(30, {b"k": [1, 2]}))
    yield "nest_31_empty", old(nest(31, {})), desc(nest(31, {}))
    # the newer dialect, which quillon refuses
    yield "nest_33", old(nest(33, 1)), "badarg"
    yield "nest_33_map", old(nest(31, {b"k": [1, 2]})), "badarg"
    yield "nest_32_empty", old(nest(32, [])), "badarg"
    newer = [("bin8", b"x"), ("bin16", b"x" * 256), ("bin32", b"x" * 65536),
             ("str8", "s" * 40)]
    for name, v in newer:
        yield name, msgpack.packb(v, use_bin_type=True), "badarg"
        yield name + "_in_array", msgpack.packb([1, 2, v], use_bin_type=True), "badarg"
        yield name + "_as_key", msgpack.packb({v: 1}, use_bin_type=True), "badarg"
    for n, name in [(1, "fixext1"), (2, "fixext2"), (4, "fixext4"), (8, "fixext8"),
                    (16, "fixext16"), (3, "ext8"), (256, "ext16"), (65536, "ext32")]:
        e = msgpack.ExtType(5, b"e" * n)
        yield name, msgpack.packb(e), "badarg"
        yield name + "_as_value", msgpack.packb({1: e}), "badarg"


def emit():
    for name, data, want in cases():
        print(name, data.hex(), want)


def repack(o):
    p = msgpack.Packer(use_bin_type=False)
    out = []

    def walk(x):
        if isinstance(x, Pairs):
            out.append(p.pack_map_header(len(x)))
            for k, v in x:
                walk(k)
                walk(v)
        elif isinstance(x, list):
            out.append(p.pack_array_header(len(x)))
            for e in x:
                walk(e)
        else:
            out.append(p.pack(x))

    walk(o)
    return b"".join(out)


def check(path):
    with open(path) as f:
        for line in f:
            name, hexs = line.split()
            o = msgpack.unpackb(bytes.fromhex(hexs), raw=True, strict_map_key=False,
                                object_pairs_hook=Pairs, use_list=True)
            print(name, desc(o), repack(o).hex())


if __name__ == "__main__":
    if sys.argv[1:] == ["emit"]:
        emit()
    elif len(sys.argv) == 3 and sys.argv[1] == "check":
        check(sys.argv[2])
    else:
        sys.exit("usage: peer.py emit | peer.py check FILE")
