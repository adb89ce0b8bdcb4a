#!/usr/bin/python3
"""Writes the seed corpus in fuzz/corpus/: one small file per case, named after it.

scan_fuzz and decode_fuzz seeds are MessagePack bytes: every accepted form, values at the nesting limit and
one past it, truncated values, refused type codes and headers that declare far more than
follows. encode_fuzz seeds are programs for its term maker (see encode_fuzz.cpp); writer_fuzz
seeds are programs for its little value writer (see writer_fuzz.cpp):
an op byte (value % 8: nil, true, false, integer, float, raw, array, map) and its operands.
"""
import os
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, seeds):
    d = os.path.join(here, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def be(fmt, v):
    return struct.pack(">" + fmt, v)


scan = {
    "nil": b"\xc0", "true": b"\xc3", "false": b"\xc2",
    "fixint": b"\x7f", "negfixint": b"\xe0",
    "uint8": b"\xcc\xff", "uint16": b"\xcd" + be("H", 65535), "uint32": b"\xce" + be("I", 2**32 - 1),
    "uint64": b"\xcf" + be("Q", 2**64 - 1),
    "int8": b"\xd0\x80", "int16": b"\xd1" + be("h", -32768), "int32": b"\xd2" + be("i", -2**31),
    "int64": b"\xd3" + be("q", -2**63),
    "float32": b"\xca" + be("f", 1.5), "float64": b"\xcb" + be("d", -0.25),
    "float64_nan": b"\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00",
    "fixraw": b"\xa3abc", "fixraw_empty": b"\xa0",
    "raw16": b"\xda\x00\x03xyz", "raw32": b"\xdb\x00\x00\x00\x02hi",
    "fixarray": b"\x93\x01\xc0\xa1z", "array16": b"\xdc\x00\x02\xc2\xc3", "array32": b"\xdd\x00\x00\x00\x01\x00",
    "fixmap": b"\x82\xa1a\x01\xa1b\x92\x02\x03", "map16": b"\xde\x00\x01\xc0\xc0",
    "map32": b"\xdf\x00\x00\x00\x01\x01\x80",
    "depth32": b"\x91" * 31 + b"\x90", "depth33": b"\x91" * 32 + b"\x90",
    "depth32_maps": b"\x81\xc0" * 31 + b"\x80",
    "stream": b"\x01\x02\xa2hi\x93\xc0\xc2\xc3",
    "truncated_uint32": b"\xce\x00\x01", "truncated_raw": b"\xa5ab", "truncated_array": b"\x93\x01\x02",
    "huge_array32": b"\xdd\xff\xff\xff\xff\x01", "huge_map32": b"\xdf\xff\xff\xff\xff",
    "huge_raw32": b"\xdb\xff\xff\xff\xffabc",
    "reserved_c1": b"\xc1", "bin8": b"\xc4\x01x", "ext8": b"\xc7\x01\x01x", "fixext1": b"\xd4\x01\x00",
    "str8": b"\xd9\x01x", "bad_inside": b"\x92\x01\xc1",
}

ints = b"".join(b"\x03" + bytes([i]) for i in range(21))
writer = {
    "scalars": b"\x06\x07" + b"\x00\x01\x02\x03\x05\x04" + be("Q", 0x3ff8000000000000) + b"\x05\x03\x41",
    "edge_ints": b"\x06\x15" + ints,
    "wide_ints": b"\x06\x02\x03\x80" + be("Q", 2**63 + 5) + b"\x03\x90" + be("Q", 123456789),
    "raw_forms": b"\x06\x03\x05\x1f\x07\x05\x20\x07\x05\xb2\x00",
    "array_forms": b"\x06\x03\x06\x0f\x06\x10\x06\xb1",
    "map_forms": b"\x07\x02\x00\x07\x0f\x05\x01\x61\x07\x10",
    "depth32": b"\x06\x01" * 31 + b"\x06\x00",
    "depth33": b"\x06\x01" * 32 + b"\x06\x00",
    "depth33_maps": b"\x07\x01\x00" * 32 + b"\x07\x00",
}

encode = {
    "scalars": b"\x09\x00\x0b\x00\x01\x02\x04\x05\x06" + be("d", 2.5) + b"\x07\x03\x41\x04\x80"
               + be("q", -5_000_000_000) + b"\x07\x1f\x00\x07\x20\x00\x04\x14",
    "string": b"\x09\x01\x06" + bytes([1, 127, 128, 200, 255, 0]),
    "map": b"\x0a\x00\x02\x07\x01\x61\x04\x03\x00\x09\x00\x01\x02",
    "map_of_non_list": b"\x0a\x06\x04\x05",
    "bad_pair": b"\x0a\x07\x02\x01\x00\x00\x00\x00",
    "deep": b"\x09\x00\x01" * 70 + b"\x00",
    "failing": b"\x09\x00\x05\x00\x03\x00\x05\x08\x0b\x00",
    "improper": b"\x09\x07\x02\x00\x00",
    "big_list": b"\x09\x00\xb1",
    "big_binary": b"\x07\xb2\x00",
}

write("scan_fuzz", scan)
write("encode_fuzz", encode)
write("decode_fuzz", scan)
write("writer_fuzz", writer)
