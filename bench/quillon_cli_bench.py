"""The command-line tool beside Python's msgpack, in one run: bin/quillon decode against
msgpack.Unpacker + repr of each value on the same files (time, and peak memory of the OS
process), and bin/quillon encode of decode's text against decode of the same value (time),
its peak memory against the text's size.

Usage: python3 bench/quillon_cli_bench.py RESULTS_DIR. The inputs are made in a temporary
directory; each command runs ROUNDS times, its runs next to the reference's, and the median
of each is taken. Prints a table with each bound and whether it holds, and writes it to
RESULTS_DIR/quillon_cli.txt (and .csv).
"""

import os
import subprocess
import sys
import tempfile
import time


ROUNDS = 3
ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TOOL = os.path.join(ROOT, "bin", "quillon")

PYTHON_DECODE = """
import sys, msgpack
unpacker = msgpack.Unpacker(open(sys.argv[1], 'rb'), max_buffer_size=0)
write = sys.stdout.write
for value in unpacker:
    write(repr(value))
    write('\\n')
"""


MAKE_INPUTS = """
import os, random, sys, msgpack
tmp = sys.argv[1]
rng = random.Random(7)
widths = [lambda i: i % 100, lambda i: -(i % 30), lambda i: 1000 + i, lambda i: 70000 + 3 * i,
          lambda i: (1 << 40) + i, lambda i: -(1 << 33) - i]
files = {
    "5M_integers": lambda: msgpack.packb([widths[i % len(widths)](i) for i in range(5000000)]),
    "100k_records": lambda: b"".join(msgpack.packb({"id": i, "name": "user%d" % i, "score": i * 0.5,
                                                    "tags": ["a", "b"], "ok": i % 2 == 0})
                                     for i in range(100000)),
    "20_MB_binary": lambda: msgpack.packb(rng.randbytes(20 * 1024 * 1024)),
}
for name, make in files.items():
    with open(os.path.join(tmp, name + ".msgpack"), "wb") as f:
        f.write(make())
"""


def workloads(tmp):
    """{name: path} of the three inputs, made by a child process: a child's peak memory counts
    the memory of the process it was forked from, so this one stays small."""
    subprocess.run([sys.executable, "-c", MAKE_INPUTS, tmp], check=True)
    return {name: os.path.join(tmp, name.replace(" ", "_") + ".msgpack")
            for name in ["5M integers", "100k records", "20 MB binary"]}


def run(argv):
    """(seconds, peak resident MB) of one run, its output thrown away."""
    with open(os.devnull, "wb") as null:
        start = time.monotonic()
        child = subprocess.Popen(argv, stdout=null)
        _, status, usage = os.wait4(child.pid, 0)
        seconds = time.monotonic() - start
    if status != 0:
        sys.exit("quillon_cli_bench: %s failed (status %d)" % (" ".join(argv), status))
    return seconds, usage.ru_maxrss / 1024.0


def median(xs):
    xs = sorted(xs)
    return xs[len(xs) // 2]


def measure(commands):
    """The median (seconds, MB) of each command, the commands run in turn ROUNDS times."""
    runs = [[] for _ in commands]
    for _ in range(ROUNDS):
        for i, argv in enumerate(commands):
            runs[i].append(run(argv))
    return [(median([s for s, _ in r]), median([m for _, m in r])) for r in runs]


def main(results):
    rows = []
    with tempfile.TemporaryDirectory() as tmp:
        paths = workloads(tmp)
        for name, path in paths.items():
            (qt, qm), (pt, pm) = measure([[TOOL, "decode", path],
                                          [sys.executable, "-c", PYTHON_DECODE, path]])
            rows.append(("decode " + name, "time vs Python", "%.2f s" % qt, "%.2f s" % pt,
                         qt / pt, "<= 1.2", qt <= 1.2 * pt))
            bound = max(1.5 * pm, pm + 80)
            rows.append(("decode " + name, "peak memory vs Python", "%.0f MB" % qm, "%.0f MB" % pm,
                         qm / pm, "<= %.0f MB" % bound, qm <= bound))
        for name in ["20 MB binary", "5M integers"]:
            text = os.path.join(tmp, "text")
            with open(text, "wb") as out:
                subprocess.run([TOOL, "decode", paths[name]], stdout=out, check=True)
            size = os.path.getsize(text) / 1e6
            (et, em), (dt, _) = measure([[TOOL, "encode", text], [TOOL, "decode", paths[name]]])
            rows.append(("encode " + name, "time vs decode", "%.2f s" % et, "%.2f s" % dt,
                         et / dt, "<= 5", et <= 5 * dt))
            bound = 100 + 3 * size
            rows.append(("encode " + name, "peak memory vs text (%.0f MB)" % size, "%.0f MB" % em,
                         "%.0f MB" % size, em / size, "<= %.0f MB" % bound, em <= bound))
    head = ("workload", "measure", "quillon", "reference", "ratio", "bound", "met")
    table = [head] + [(w, m, q, r, "%.2f" % x, b, "yes" if ok else "NO") for w, m, q, r, x, b, ok in rows]
    widths = [max(len(row[i]) for row in table) for i in range(len(head))]
    lines = ["  ".join(cell.ljust(w) for cell, w in zip(row, widths)).rstrip() for row in table]
    text = "\nthe command-line tool (median of %d rounds; reference: Python's msgpack.Unpacker + repr, " \
           "or decode of the same value)\n" % ROUNDS + "\n".join(lines) + "\n"
    print(text)
    os.makedirs(results, exist_ok=True)
    with open(os.path.join(results, "quillon_cli.txt"), "w") as f:
        f.write(text)
    with open(os.path.join(results, "quillon_cli.csv"), "w") as f:
        f.write(",".join(head) + "\n")
        for row in table[1:]:
            f.write(",".join('"%s"' % c for c in row) + "\n")
    print("figures written to %s" % os.path.join(results, "quillon_cli.txt"))


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "bench", "results"))
