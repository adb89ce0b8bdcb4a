#!/usr/bin/python3
"""MessagePack peer for quillon's tests in today's format, on Debian's python3-msgpack with
its default settings (packb(obj); unpackb(b), or unpackb(b, raw=True)).

    peer_current.py write              one line per case: NAME HEX DESC (HEX is what packb
                                       wrote, DESC describes the value it was given)
    peer_current.py write non_finite   the same for NaN and the infinities, which quillon reads
                                       only with its non_finite_atoms option
    peer_current.py write datetime     aware datetimes as packb(dt, datetime=True) writes them:
                                       NAME HEX LOCAL UTC, each of the two the fields
                                       y:mo:d:h:mi:s:us (LOCAL with :offset, in seconds)
    peer_current.py read MODE [FILE]   reads NAME HEX lines (FILE, or standard input), decodes
                                       each and prints NAME DESC, or NAME !Error when the
                                       decoder raised; MODE is default or raw (raw=True)

DESC, shared with peer_current.rb, peer_current.js and quillon_current_peer_tests.erl:
nil, true, false; i<decimal>; f<16 hex digits of the IEEE 754 double>; s<hex> for a str
(its UTF-8 bytes); b<hex> for a bin; x<type>:<hex> for an ext; t<seconds>:<nanoseconds> for
a timestamp; [a,b,...]; {k=v,...} with pairs in the order the decoded value holds them.
"""

import datetime
import struct
import sys

import msgpack
from msgpack import ExtType, Timestamp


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
        return "s" + o.encode("utf-8").hex()
    if isinstance(o, bytes):
        return "b" + o.hex()
    if isinstance(o, Timestamp):
        return "t%d:%d" % (o.seconds, o.nanoseconds)
    if isinstance(o, ExtType):
        return "x%d:%s" % (o.code, o.data.hex())
    if isinstance(o, list):
        return "[" + ",".join(desc(x) for x in o) + "]"
    if isinstance(o, dict):
        return "{" + ",".join(desc(k) + "=" + desc(v) for k, v in o.items()) + "}"
    raise TypeError(type(o))


def text(n):
    return ("abcdefghijklmnopqrstuvwxyz0123456789" * (n // 36 + 1))[:n]


def raw(n):
    return (bytes(range(256)) * (n // 256 + 1))[:n]


def nest(n, inner):
    for _ in range(n):
        inner = [inner]
    return inner


INTS = [0, 1, 127, 128, 255, 256, 65535, 65536, 2**32 - 1, 2**32, 2**53 + 1, 2**63 - 1,
        2**63, 2**64 - 1, -1, -32, -33, -128, -129, -32768, -32769, -2**31, -2**31 - 1,
        -2**53 - 1, -2**63]
FLOATS = [0.0, -0.0, 1.0, -1.5, 0.1, 1e300, -1e-300, 1.7976931348623157e308, 5e-324]
# ExtType codes are 0..127 here: the library refuses negative ones
EXTS = [(1, 1), (2, 2), (3, 4), (4, 8), (5, 16), (0, 0), (6, 3), (127, 255), (7, 256),
        (8, 65535), (9, 65536)]
TIMESTAMPS = [(0, 0), (2**32 - 1, 0), (2**32, 0), (1, 1), (1700000000, 123456789),
              (2**34 - 1, 999999999), (2**34, 0), (-1, 0), (-1, 999999999),
              (-2**63, 0), (2**63 - 1, 999999999)]

CASES = (
    [("nil", None), ("true", True), ("false", False)]
    + [("int_%d" % i, i) for i in INTS]
    + [("float_%r" % x, x) for x in FLOATS]
    + [("str_%d" % n, text(n)) for n in [0, 31, 32, 255, 256, 65535, 65536]]
    + [("str_text", "h\u00e9llo \u2603 \U0001f600 \x00 \U0010ffff")]
    + [("bin_%d" % n, raw(n)) for n in [0, 1, 255, 256, 65535, 65536]]
    + [("bin_text", b"looks like text")]
    + [("ext_%d_%d" % (t, n), ExtType(t, raw(n))) for t, n in EXTS]
    + [("timestamp_%d_%d" % (s, ns), Timestamp(s, ns)) for s, ns in TIMESTAMPS]
    + [("map_empty", {}),
       ("map_str_keys", {"b": 1, "a": [True, None], "\u00e9": "x", "": b"\x00"}),
       ("map_int_keys", {3: "three", -1: "minus one", 2**40: 0.5, 0: {}}),
       ("map_16", {text(i + 1): i for i in range(16)}),
       ("map_65536", {i: i % 3 == 0 for i in range(65536)}),
       ("array_0", []), ("array_15", list(range(15))), ("array_16", list(range(16))),
       ("array_65536", [i % 200 - 100 for i in range(65536)]),
       ("nested", {"list": [1, -2.5, None, "x", b"y", [[], {}], {"k": {"k2": [3]}}],
                   "ext": [ExtType(1, b"abc"), Timestamp(5, 6)], 7: {8: [9]}}),
       ("nest_32", nest(32, "deep"))]
)

NON_FINITE = [("nan", float("nan")), ("inf", float("inf")), ("neg_inf", float("-inf")),
              ("array", [1.5, float("nan"), float("inf"), float("-inf")]),
              ("map", {"n": float("nan"), "i": [float("-inf")]})]


def zone(seconds):
    return datetime.timezone(datetime.timedelta(seconds=seconds))


UTC = datetime.timezone.utc
# At the forms' edges (2^32, 2^34 seconds), before 1970, past 2106, the first and last years
# datetime holds, and zones east and west of UTC.
DATETIMES = [
    ("epoch", datetime.datetime(1970, 1, 1, tzinfo=UTC)),
    ("s32_max", datetime.datetime(2106, 2, 7, 6, 28, 15, tzinfo=UTC)),
    ("s32_max_us", datetime.datetime(2106, 2, 7, 6, 28, 15, 1, tzinfo=UTC)),
    ("s32", datetime.datetime(2106, 2, 7, 6, 28, 16, tzinfo=UTC)),
    ("s34_max_us", datetime.datetime(2514, 5, 30, 1, 53, 3, 999999, tzinfo=UTC)),
    ("s34", datetime.datetime(2514, 5, 30, 1, 53, 4, tzinfo=UTC)),
    ("minus_half", datetime.datetime(1969, 12, 31, 23, 59, 59, 500000, tzinfo=UTC)),
    ("moon", datetime.datetime(1969, 7, 20, 20, 17, 40, 123456, tzinfo=UTC)),
    ("year_1", datetime.datetime(1, 1, 1, tzinfo=UTC)),
    ("year_9999", datetime.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)),
    ("leap_day", datetime.datetime(2400, 2, 29, 12, 0, 0, 1, tzinfo=UTC)),
    ("east", datetime.datetime(2020, 1, 1, 3, 0, 0, 123456, tzinfo=zone(19800))),
    ("west", datetime.datetime(1969, 12, 31, 20, 0, 0, 999999, tzinfo=zone(-28800))),
]


def fields(dt):
    return "%d:%d:%d:%d:%d:%d:%d" % (dt.year, dt.month, dt.day, dt.hour, dt.minute, dt.second,
                                     dt.microsecond)


def write_datetimes():
    for name, dt in DATETIMES:
        local = "%s:%d" % (fields(dt), dt.utcoffset().total_seconds())
        print(name, msgpack.packb(dt, datetime=True).hex(), local, fields(dt.astimezone(UTC)))


def write(cases):
    for name, value in cases:
        print(name, msgpack.packb(value).hex(), desc(value))


def read(mode, lines):
    for line in lines:
        name, hexs = line.split()[:2]
        try:
            d = desc(msgpack.unpackb(bytes.fromhex(hexs), raw=(mode == "raw")))
        except Exception as e:  # the decoder's refusal is the answer
            d = "!" + type(e).__name__
        print(name, d)


if __name__ == "__main__":
    args = sys.argv[1:]
    if args == ["write"]:
        write(CASES)
    elif args == ["write", "non_finite"]:
        write(NON_FINITE)
    elif args == ["write", "datetime"]:
        write_datetimes()
    elif len(args) == 2 and args[0] == "read" and args[1] in ("default", "raw"):
        read(args[1], sys.stdin)
    elif len(args) == 3 and args[0] == "read" and args[1] in ("default", "raw"):
        with open(args[2]) as f:
            read(args[1], f)
    else:
        sys.exit("usage: peer_current.py write [non_finite | datetime] | peer_current.py read default|raw [FILE]")
