#!/usr/bin/env node
// MessagePack peer for quillon's tests in today's format, on @msgpack/msgpack (the version
// pinned by package-lock.json beside this file, installed by scripts/setup.sh) with its
// default settings: encode(value), decode(bytes), timestamps through its default extension
// codec (a Date). Same protocol and descriptions as peer_current.py:
//
//   peer_current.js write                NAME HEX DESC lines
//   peer_current.js write non_finite     the same for NaN and the infinities
//   peer_current.js read default [FILE]  NAME HEX lines in, NAME DESC (or NAME !Error) out
//
// What the defaults make of values: every number is a double, written as an integer when it
// is a safe integer (|n| < 2^53) and as float 64 otherwise, so a number is described as
// i<decimal> when it is a safe integer and f<hex> otherwise, whichever form it came in.
// Object keys are strings (an integer key is read as its decimal text, and only string keys
// are written), held in the language's property order: keys that are array indices first,
// ascending, then the others in the order met. A Date has millisecond precision and is
// described by the library's own encodeDateToTimeSpec, or as tinvalid outside Date's range.

"use strict";

const fs = require("fs");
const { encode, decode, ExtData, encodeDateToTimeSpec } = require("@msgpack/msgpack");

const hex = (u8) => Buffer.from(u8.buffer, u8.byteOffset, u8.byteLength).toString("hex");

function f64(x) {
  const b = Buffer.alloc(8);
  b.writeDoubleBE(x);
  return b.toString("hex");
}

function desc(o) {
  if (o === null) return "nil";
  if (o === true) return "true";
  if (o === false) return "false";
  if (typeof o === "number") return Number.isSafeInteger(o) ? `i${o}` : `f${f64(o)}`;
  if (typeof o === "string") return "s" + Buffer.from(o, "utf8").toString("hex");
  if (o instanceof Uint8Array) return "b" + hex(o);
  if (o instanceof ExtData) return `x${o.type}:${hex(o.data)}`;
  if (o instanceof Date) {
    if (Number.isNaN(o.getTime())) return "tinvalid";
    const { sec, nsec } = encodeDateToTimeSpec(o);
    return `t${sec}:${nsec}`;
  }
  if (Array.isArray(o)) return "[" + o.map(desc).join(",") + "]";
  if (typeof o === "object") {
    return "{" + Object.entries(o).map(([k, v]) => desc(k) + "=" + desc(v)).join(",") + "}";
  }
  throw new TypeError(typeof o);
}

const text = (n) => "abcdefghijklmnopqrstuvwxyz0123456789".repeat(Math.floor(n / 36) + 1).slice(0, n);
const raw = (n) => Uint8Array.from({ length: n }, (_, i) => i % 256);
const nest = (n, inner) => (n === 0 ? inner : nest(n - 1, [inner]));
const range = (n) => Array.from({ length: n }, (_, i) => i);

const INTS = [0, 1, 127, 128, 255, 256, 65535, 65536, 2 ** 32 - 1, 2 ** 32, 2 ** 53 - 1,
  -1, -32, -33, -128, -129, -32768, -32769, -(2 ** 31), -(2 ** 31) - 1, -(2 ** 53 - 1)];
// 2^53 and beyond are not safe integers: the library writes them as float 64
const FLOATS = [0.5, -1.5, 0.1, 2 ** 53, 2 ** 64, -(2 ** 63), 1e300, -1e-300,
  1.7976931348623157e308, 5e-324, 1.0, -0.0];
const EXTS = [[1, 1], [-2, 2], [3, 4], [-128, 8], [127, 16], [0, 0], [6, 3], [-7, 255],
  [7, 256], [8, 65535], [9, 65536]];
// milliseconds since the epoch: timestamp 32, 64 (fractions of a second, or past 2^32 s) and
// 96 (before the epoch, or past 2^34 s)
const DATES = [0, 4294967295000, 4294967296000, 1500, 1700000000123, 17179869183999,
  17179869184000, -1, -1000, -1500, -8.64e15, 8.64e15];

const CASES = [
  ["nil", null], ["true", true], ["false", false],
  ...INTS.map((i) => [`int_${i}`, i]),
  ...FLOATS.map((x) => [`number_${x}`, x]),
  ...[0, 31, 32, 255, 256, 65535, 65536].map((n) => [`str_${n}`, text(n)]),
  ["str_text", "h\u00e9llo \u2603 \u{1f600} \u0000 \u{10ffff}"],
  ...[0, 1, 255, 256, 65535, 65536].map((n) => [`bin_${n}`, raw(n)]),
  ["bin_text", new TextEncoder().encode("looks like text")],
  ...EXTS.map(([t, n]) => [`ext_${t}_${n}`, new ExtData(t, raw(n))]),
  ...DATES.map((ms) => [`date_${ms}`, new Date(ms)]),
  ["map_empty", {}],
  ["map_str_keys", { b: 1, a: [true, null], "\u00e9": "x", "": raw(1) }],
  // written with the keys as strings: "0", "3", "10" first (array indices), then "-1"
  ["map_int_keys", { 3: "three", [-1]: "minus one", 10: 0.5, 0: {} }],
  ["map_16", Object.fromEntries(range(16).map((i) => [text(i + 1), i]))],
  ["map_65536", Object.fromEntries(range(65536).map((i) => [`k${i}`, i % 3 === 0]))],
  ["array_0", []], ["array_15", range(15)], ["array_16", range(16)],
  ["array_65536", range(65536).map((i) => (i % 200) - 100)],
  ["nested", { list: [1, -2.5, null, "x", raw(2), [[], {}], { k: { k2: [3] } }],
    ext: [new ExtData(1, raw(3)), new Date(5006)], 7: { 8: [9] } }],
  ["nest_32", nest(32, "deep")],
];

// quillon reads these only with its non_finite_atoms option.
const NON_FINITE = [
  ["nan", NaN], ["inf", Infinity], ["neg_inf", -Infinity],
  ["array", [1.5, NaN, Infinity, -Infinity]],
  ["map", { n: NaN, i: [-Infinity] }],
];

const write = (cases) =>
  process.stdout.write(cases.map(([name, v]) => `${name} ${hex(encode(v))} ${desc(v)}\n`).join(""));

function read(input) {
  const out = [];
  for (const line of input.split("\n")) {
    if (line.trim() === "") continue;
    const [name, hexs] = line.split(" ");
    let d;
    try {
      d = desc(decode(Buffer.from(hexs, "hex")));
    } catch (e) {
      // the decoder's refusal is the answer
      d = "!" + e.name;
    }
    out.push(`${name} ${d}\n`);
  }
  process.stdout.write(out.join(""));
}

const args = process.argv.slice(2);
if (args.length === 1 && args[0] === "write") {
  write(CASES);
} else if (args.length === 2 && args[0] === "write" && args[1] === "non_finite") {
  write(NON_FINITE);
} else if ((args.length === 2 || args.length === 3) && args[0] === "read" && args[1] === "default") {
  read(fs.readFileSync(args.length === 3 ? args[2] : 0, "latin1"));
} else {
  process.stderr.write("usage: peer_current.js write [non_finite] | peer_current.js read default [FILE]\n");
  process.exit(2);
}
