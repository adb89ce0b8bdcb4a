#!/usr/bin/python3
"""Writes the seed corpus in fuzz/corpus/: one small file per case, named after it.

scan_fuzz and decode_fuzz seeds are two option bytes (see fuzz::read_input in fuzz_support.hpp:
byte 0's bits 0, 1, 2, 3 ask for return_maps, tag_bin, timestamps and non_finite_atoms (bit 4 is
not read), bit 5 with bit 2 for timestamps as DateTime structs, and decode_fuzz
takes its budget from bits 5 to 7; byte 1 is max_depth below 41, else 32, and from 64 to 127 a
max_elements of byte 1 - 64) and then MessagePack bytes: every form of both dialects, timestamps valid and not,
values at the nesting limit and one past it, truncated values, refused type codes and headers
that declare far more than follows; feed_fuzz seeds are those with two bytes more (see below).
encode_fuzz seeds are a mode byte, a non_finite_atoms and
max_depth byte and a
program for its term maker (see encode_fuzz.cpp); writer_fuzz seeds are a dialect byte and a
program for its little value writer (see writer_fuzz.cpp): an op byte (value % 12: nil, true,
false, integer, float, str, bin, ext, timestamp, bad timestamp, array, map) and its operands.
"""
import os
import shutil
import struct

here = os.path.dirname(os.path.abspath(__file__))


def write(target, seeds):
    d = os.path.join(here, "corpus", target)
    shutil.rmtree(d, ignore_errors=True)
    os.makedirs(d)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def be(fmt, v):
    return struct.pack(">" + fmt, v)


def ts64(s, ns):
    return be("Q", (ns << 34) | s)


def ts96(s, ns):
    return be("I", ns) + be("q", s)


values = {
    "nil": b"\xc0", "true": b"\xc3", "false": b"\xc2",
    "fixint": b"\x7f", "negfixint": b"\xe0",
    "uint8": b"\xcc\xff", "uint16": b"\xcd" + be("H", 65535), "uint32": b"\xce" + be("I", 2**32 - 1),
    "uint64": b"\xcf" + be("Q", 2**64 - 1),
    "int8": b"\xd0\x80", "int16": b"\xd1" + be("h", -32768), "int32": b"\xd2" + be("i", -2**31),
    "int64": b"\xd3" + be("q", -2**63),
    "float32": b"\xca" + be("f", 1.5), "float64": b"\xcb" + be("d", -0.25),
    "float64_nan": b"\xcb\x7f\xf8\x00\x00\x00\x00\x00\x00",
    "fixstr": b"\xa3abc", "fixstr_empty": b"\xa0",
    "str8": b"\xd9\x01x", "str8_empty": b"\xd9\x00", "str8_long": b"\xd9\x20" + b"s" * 32,
    "str16": b"\xda\x00\x03xyz", "str32": b"\xdb\x00\x00\x00\x02hi",
    "bin8": b"\xc4\x01x", "bin8_empty": b"\xc4\x00", "bin16": b"\xc5\x00\x02\x00\xff",
    "bin32": b"\xc6\x00\x00\x00\x01\x80",
    "fixext1": b"\xd4\x01\x00", "fixext2": b"\xd5\x02ab", "fixext4": b"\xd6\x7f" + b"abcd",
    "fixext8": b"\xd7\x80" + b"12345678", "fixext16": b"\xd8\x05" + bytes(range(16)),
    "ext8": b"\xc7\x03\x01xyz", "ext8_empty": b"\xc7\x00\x02", "ext16": b"\xc8\x00\x02\xfe\x01\x02",
    "ext32": b"\xc9\x00\x00\x00\x01\x10z",
    "timestamp32": b"\xd6\xff" + be("I", 2**32 - 1),
    "timestamp64": b"\xd7\xff" + ts64(2**34 - 1, 999999999),
    "timestamp96": b"\xc7\x0c\xff" + ts96(-1, 5),
    "timestamp_in_ext8": b"\xc7\x04\xff" + be("I", 7),
    "bad_timestamp_length": b"\xc7\x05\xff\x00\x00\x00\x00\x00",
    "bad_timestamp_empty": b"\xc7\x00\xff",
    "bad_timestamp64": b"\xd7\xff" + ts64(0, 1000000000),
    "bad_timestamp96": b"\xc7\x0c\xff" + ts96(0, 2**32 - 1),
    "fixarray": b"\x93\x01\xc0\xa1z", "array16": b"\xdc\x00\x02\xc2\xc3", "array32": b"\xdd\x00\x00\x00\x01\x00",
    "fixmap": b"\x82\xa1a\x01\xa1b\x92\x02\x03", "map16": b"\xde\x00\x01\xc0\xc0",
    "map32": b"\xdf\x00\x00\x00\x01\x01\x80",
    "map_repeated_key": b"\x83\xa1k\x01\xa1j\x02\xa1k\x03",
    "map_str_and_bin_key": b"\x82\xa1k\x01\xc4\x01k\x02",
    "map_of_maps": b"\x82\x81\x01\x02\x80\x81\x01\x02\x90",
    "map_current_forms": b"\x83\xd9\x01a\xc4\x00\xa1b\xd6\xff\x00\x00\x00\x01\xc4\x01c\xd4\x01\x00",
    "depth32": b"\x91" * 31 + b"\x90", "depth33": b"\x91" * 32 + b"\x90",
    "depth32_maps": b"\x81\xc0" * 31 + b"\x80",
    "stream": b"\x01\x02\xa2hi\x93\xc0\xc2\xc3",
    "truncated_uint32": b"\xce\x00\x01", "truncated_raw": b"\xa5ab", "truncated_array": b"\x93\x01\x02",
    "truncated_ext32": b"\xc9\x00\x00", "truncated_timestamp": b"\xd7\xff\x00\x00",
    "huge_array32": b"\xdd\xff\xff\xff\xff\x01", "huge_map32": b"\xdf\xff\xff\xff\xff",
    "huge_raw32": b"\xdb\xff\xff\xff\xffabc", "huge_bin32": b"\xc6\xff\xff\xff\xffabc",
    "huge_ext32": b"\xc9\xff\xff\xff\xff\x01", "huge_bad_timestamp": b"\xc9\x00\x01\x00\x00\xff",
    "reserved_c1": b"\xc1", "bad_inside": b"\x92\x01\xc1",
}

# NaNs of other payloads and signs, and the infinities, in both widths; as map keys (two NaNs
# are one key with return_maps and non_finite_atoms); among the float 64s of an array.
non_finite = (b"\x98" + b"\xcb" + be("Q", 0x7ff8000000000000) + b"\xcb" + be("Q", 0xfff0000000000001)
              + b"\xca" + be("I", 0x7f800001) + b"\xca" + be("I", 0xffc00000) + b"\xcb" + be("Q", 0x7ff0000000000000)
              + b"\xcb" + be("Q", 0xfff0000000000000) + b"\xca" + be("I", 0x7f800000) + b"\xca" + be("I", 0xff800000))
non_finite_keys = (b"\x83" + b"\xcb" + be("Q", 0x7ff8000000000000) + b"\x01" + b"\xca" + be("I", 0xffc00001) + b"\x02"
                   + b"\xca" + be("I", 0x7f800000) + b"\xcb" + be("Q", 0xfff0000000000000))
float64_array = (b"\x94" + b"\xcb" + be("d", 1.5) + b"\xcb" + be("Q", 0x7ff8000000000000)
                 + b"\xcb" + be("d", -0.0) + b"\xcb" + be("Q", 0xfff0000000000000))

plain = b"\x00\xff"  # no options, max_depth 32
scan = {name: plain + data for name, data in values.items()}
scan.update({
    "opts_maps_repeated_key": b"\x01\xff" + values["map_repeated_key"],
    "opts_maps_of_maps": b"\x01\xff" + values["map_of_maps"],
    "opts_tag_bin": b"\x02\xff" + values["map_str_and_bin_key"],
    "opts_timestamps": b"\x04\xff" + b"\x93" + values["timestamp32"] + values["timestamp64"] + values["timestamp96"],
    # timestamps as DateTime structs: the forms' edges, before 1970 and year 1, the last seconds
    "opts_datetime": b"\x24\xff" + b"\x98" + values["timestamp32"] + values["timestamp64"] + values["timestamp96"]
    + b"\xc7\x0c\xff" + ts96(-62135596800, 999999999) + b"\xc7\x0c\xff" + ts96(-2**63, 0)
    + b"\xc7\x0c\xff" + ts96(2**63 - 1, 999999999) + b"\xc7\x0c\xff" + ts96(-86401, 1000)
    + b"\xd7\xff" + ts64(951782400, 0),
    "opts_datetime_maps": b"\x25\xff" + b"\x81" + values["timestamp96"] + values["timestamp64"],
    "opts_all": b"\x07\xff" + values["map_current_forms"],
    "non_finite": b"\x00\xff" + non_finite,
    "opts_non_finite": b"\x08\xff" + non_finite,
    "opts_non_finite_maps": b"\x09\xff" + non_finite_keys,
    "opts_non_finite_float64_array": b"\x08\xff" + float64_array,
    # many short strings of every length: values, keys and ext data among them
    "opts_string_chunks": b"\x10\xff" + b"\xdc\x00\x64" + b"".join(bytes([0xa0 + 1 + i % 31]) + b"s" * (1 + i % 31)
                                                            for i in range(100)),
    "opts_string_chunks_records": b"\x11\xff" + b"\x9f" + (b"\x83\xa2id\x01\xa4name\xd9\x3c" + b"n" * 60
                                                          + b"\xa3ext\xd5\x05ab") * 15,
    "opts_depth0": b"\x00\x00\x90", "opts_depth1": b"\x00\x01\x91\x90",
    "opts_depth40": b"\x00\x28" + b"\x91" * 39 + b"\x90", "opts_depth40_over": b"\x00\x28" + b"\x91" * 40 + b"\x90",
})

# max_elements (byte 1 from 0x40: a cap of byte 1 - 0x40): at it and past it, nested, in maps,
# past the bytes left, on the arrays made at once from the bytes, and in runs that stop (byte 0's
# budget bits).
def cap(n):
    return 0x40 + n


records = b"\x9a" + (b"\x83\xa1a\x01\xa1b\x92\x01\x02\xa1c\xc0") * 10  # 10 + 10 * 5 elements
scan.update({
    "opts_cap0_empties": bytes([0, cap(0)]) + b"\x92\x90\x80",
    "opts_cap0_over": bytes([0, cap(0)]) + b"\x91\x01",
    "opts_cap3_nested_over": bytes([0, cap(3)]) + b"\x92\x91\x01\x91\x02",
    "opts_cap4_map_pairs": bytes([0, cap(4)]) + b"\x82\x01\x92\x02\x03\x04\x05",
    "opts_cap5_huge_array32": bytes([0, cap(5)]) + values["huge_array32"],
    "opts_cap6_past_the_bytes": bytes([0, cap(6)]) + b"\xdc\x00\x05\x92\x01\x02",
    "opts_cap3_fixint_array": bytes([0, cap(3)]) + b"\x94\x01\x02\x03\x04",
    "opts_cap3_float64_array": bytes([0x08, cap(3)]) + float64_array,
    "opts_cap3_stream_budget3": bytes([0x60, cap(3)]) + b"\x93\x01\x02\x03\x92\x91\x01\x80\x92\x01\xdc\x00\x02\x05\x06",
    "opts_cap59_records_budget1": bytes([0x21, cap(59)]) + records,
    "opts_cap60_records_budget0": bytes([0x01, cap(60)]) + records,
})

# writer_fuzz: a dialect byte (even: the older one), then the program.
W_NIL, W_TRUE, W_FALSE, W_INT, W_FLOAT, W_STR, W_BIN, W_EXT, W_TS, W_BAD_TS, W_ARRAY, W_MAP = range(12)


def w_int(how, extra=b""):
    return bytes([W_INT, how]) + extra


ints = b"".join(w_int(i) for i in range(21))
writer_values = {
    "scalars": bytes([W_ARRAY, 7, W_NIL, W_TRUE, W_FALSE, W_INT, 5, W_FLOAT]) + be("Q", 0x3ff8000000000000)
               + bytes([W_STR, 3, 0x41]),
    "edge_ints": bytes([W_ARRAY, 0x15]) + ints,
    "wide_ints": bytes([W_ARRAY, 3]) + w_int(0x80, be("Q", 2**63 + 5)) + bytes([W_INT | 0x80, 0x80])
                 + be("Q", 2**64 - 1) + w_int(0x90, be("Q", 123456789)),
    "str_forms": bytes([W_ARRAY, 4, W_STR, 0x1f, 7, W_STR, 0x20, 7, W_STR, 0xb2, 0, W_STR, 0x22, 1]),
    "array_forms": bytes([W_ARRAY, 3, W_ARRAY, 0x0f, W_ARRAY, 0x10, W_ARRAY, 0xb1]),
    "map_forms": bytes([W_MAP, 2, W_NIL, W_MAP, 0x0f, W_STR, 1, 0x61, W_MAP, 0x10]),
    "depth32": bytes([W_ARRAY, 1]) * 31 + bytes([W_ARRAY, 0]),
    "depth33": bytes([W_ARRAY, 1]) * 32 + bytes([W_ARRAY, 0]),
    "depth33_maps": bytes([W_MAP, 1, W_NIL]) * 32 + bytes([W_MAP, 0]),
}
writer_current = {
    "bin_forms": bytes([W_ARRAY, 4, W_BIN, 0, 0, W_BIN, 0x1f, 9, W_BIN, 0xb2, 1, W_BIN, 0xb3, 2]),
    # ext: a length byte below 0x40 picks length % 18 (the fixext sizes and around them).
    "ext_forms": bytes([W_ARRAY, 8]) + b"".join(bytes([W_EXT, n, 5, 0x30]) for n in (1, 2, 4, 8, 16, 0, 3, 17)),
    "ext_long": bytes([W_ARRAY, 2, W_EXT, 0x40, 0xb2, 0x80, 1, W_EXT, 0x41, 0xb3, 0x7f, 2]),
    # timestamps: an even `how` takes its seconds from a table (how >> 1) % 6, how % 4 < 2 its
    # nanoseconds from (how >> 2) % 3.
    "timestamps": bytes([W_ARRAY, 6]) + b"".join(bytes([W_TS, h]) for h in (0, 2, 4 | 8, 6, 8 | 2, 10)),
    "bad_timestamps": bytes([W_ARRAY, 4, W_BAD_TS, 0, W_BAD_TS, 4, 1, 2, 3, 4, 5, W_BAD_TS, 8]) + bytes(8)
                      + bytes([W_BAD_TS, 9]) + bytes(12),
}
writer = {"raw_" + k: b"\x00" + v for k, v in writer_values.items()}
writer.update({"current_" + k: b"\x01" + v for k, v in writer_values.items()})
writer.update({"current_" + k: b"\x01" + v for k, v in writer_current.items()})

# encode_fuzz: a mode byte (bit 0 legacy; else bit 1 today's dialect, bits 2-3 binaries auto,
# str, bin, auto, bit 4 atoms_as_strings, bits 5, 6, 7 tag_bin, timestamps, return_maps for the
# way back), a byte of non_finite_atoms (bit 7) and max_depth (bits 0-6: below 41, else no
# limit), then the program: an op byte (value
# % 16: nil, true, false, atom, integer, bitstring, float, binary, other, list, {[pairs]},
# map, {bin, B}, {ext, T, D}, {timestamp, S, NS}, other) and its operands.
E_NIL, E_TRUE, E_FALSE, E_ATOM, E_INT, E_BITS, E_FLOAT, E_BIN = range(8)
E_LIST, E_PAIRS, E_MAP, E_TAG_BIN, E_EXT, E_TS = 9, 10, 11, 12, 13, 14
LEGACY, CURRENT, STR, BIN, ATOMS, TAG, TS, MAPS = 1, 2, 4, 8, 16, 32, 64, 128
NO_LIMIT = 0x7f
NON_FINITE = 0x80

program = {
    "scalars": bytes([E_LIST, 0, 0x0b, E_NIL, E_TRUE, E_FALSE, E_INT, 5, E_FLOAT]) + be("d", 2.5)
               + bytes([E_BIN, 0, 3, 0x41, E_INT, 0x80]) + be("q", -5_000_000_000)
               + bytes([E_BIN, 0, 0x1f, 0, E_BIN, 0, 0x20, 0, E_INT, 0x14]),
    "string": bytes([E_LIST, 1, 6, 1, 127, 128, 200, 255, 0]),
    "pairs": bytes([E_PAIRS, 0, 2, E_BIN, 1, 1, 0x61, E_INT, 3, E_NIL, E_LIST, 0, 1, E_FALSE]),
    "pairs_of_non_list": bytes([E_PAIRS, 6, E_INT, 5]),
    "bad_pair": bytes([E_PAIRS, 7, 2, 1, E_NIL, E_NIL, E_NIL, E_NIL]),
    "deep": bytes([E_LIST, 0, 1]) * 70 + bytes([E_NIL]),
    "failing": bytes([E_LIST, 0, 5, E_NIL, E_ATOM, 1, 0, E_BITS, 8, E_NIL]),
    "improper": bytes([E_LIST, 7, 2, E_NIL, E_NIL]),
    "big_list": bytes([E_LIST, 0, 0xb1]),
    "big_binary": bytes([E_BIN, 0, 0xb2, 0]),
    "map": bytes([E_MAP, 3, E_INT, 1, E_NIL, E_BIN, 1, 2, 0x62, E_TRUE, E_ATOM, 1, 6, E_FALSE]),
    "map_33_keys": bytes([E_MAP, 33]) + b"".join(bytes([E_INT, 0x80]) + be("q", i) + bytes([E_NIL]) for i in range(33)),
    "map_repeated_key": bytes([E_MAP, 2, E_INT, 1, E_NIL, E_INT, 1, E_TRUE]),
    "utf8": bytes([E_LIST, 0, 3, E_BIN, 2, 6, 1, 2, 3, 4, 5, 0, E_BIN, 3, 4, 1, 2, 0, 0, E_BIN, 0, 4, 0xc0]),
    "atoms": bytes([E_LIST, 0, 3, E_ATOM, 1, 6, E_ATOM, 0, 2, E_ATOM, 1, 7]),
    "uint64": bytes([E_LIST, 0, 2, E_INT, 7]) + be("Q", 5) + bytes([1, E_INT, 7]) + be("Q", 0) + bytes([0]),
    "tagged": bytes([E_LIST, 0, 3, E_TAG_BIN, 1, 0, 3, 0x41, E_EXT, 1, 0, 0, 4, 1, 2, 3, 4, E_TS, 1, 5]) + bytes(8)
              + bytes([2]),
    "ext_timestamp": bytes([E_EXT, 0, 0, 0, 4, 0, 0, 0, 1]),
    "ext_bad_timestamp": bytes([E_EXT, 0, 0, 0, 3, 0, 0, 0]),
    "timestamp_96": bytes([E_TS, 1, 20]) + bytes(8) + bytes([0]),
    "other_tuples": bytes([E_LIST, 0, 3, 15, 0, 15, 1, 3, 15, 2, 2]),
    # nan, infinity, neg_infinity, 'NaN' (just an atom), and nan as a map key
    "non_finite_atoms": bytes([E_LIST, 0, 5, E_ATOM, 1, 8, E_ATOM, 1, 9, E_ATOM, 1, 10, E_ATOM, 1, 11,
                               E_MAP, 1, E_ATOM, 1, 8, E_FLOAT]) + be("d", 0.5),
}
encode = {"legacy_" + k: bytes([LEGACY, NO_LIMIT]) + v for k, v in program.items()}
encode.update({"raw_" + k: bytes([ATOMS, NO_LIMIT]) + v for k, v in program.items()})
encode.update({"current_" + k: bytes([CURRENT | ATOMS | TS, NO_LIMIT]) + v for k, v in program.items()})
encode.update({
    "current_str_tag_bin": bytes([CURRENT | STR | TAG, NO_LIMIT]) + program["utf8"],
    "current_bin_maps": bytes([CURRENT | BIN | MAPS, NO_LIMIT]) + program["map"],
    "current_maps_repeated_key": bytes([CURRENT | MAPS, NO_LIMIT]) + program["pairs"],
    "current_depth3": bytes([CURRENT, 3]) + program["deep"],
    "current_depth0": bytes([CURRENT, 0]) + program["pairs"],
    "legacy_non_finite": bytes([LEGACY, NON_FINITE | NO_LIMIT]) + program["non_finite_atoms"],
    "raw_non_finite": bytes([ATOMS, NON_FINITE | NO_LIMIT]) + program["non_finite_atoms"],
    "current_non_finite": bytes([CURRENT | ATOMS, NON_FINITE | NO_LIMIT]) + program["non_finite_atoms"],
    "current_non_finite_maps": bytes([CURRENT | ATOMS | MAPS, NON_FINITE | 3]) + program["non_finite_atoms"],
    "current_non_finite_no_strings": bytes([CURRENT, NON_FINITE | NO_LIMIT]) + program["non_finite_atoms"],
})

# feed_fuzz: the scan's seeds with two bytes more after the option bytes: the dialect (bit 0:
# the older one), the budget (bits 1-2: 0, 1, 7 or the default), the cap (bits 3-5) and pieces
# that are parts of one binary (bit 6), then
# where a state is damaged (the top four bits: at which piece) and how (the low four: 12 and
# above for not at all); see feed_fuzz.cpp.
feed = {}
for i, (k, v) in enumerate(sorted(scan.items())):
    choice = (i * 37) % 128
    harm = 0xff if i % 3 == 0 else ((i % 4) << 4) | (i % 12)
    feed[k] = v[:2] + bytes([choice, harm]) + v[2:]

write("scan_fuzz", scan)
write("feed_fuzz", feed)
write("decode_fuzz", scan)
write("encode_fuzz", encode)
write("writer_fuzz", writer)
