#!/usr/bin/env python3
"""The round trip as a property: for many generated scripts S,
cmdpack(cmdunpack(cmdpack(S))) == cmdpack(S), plain, with --annotate and --hex, and
with the stream turned into the other byte order and read with -b or -l.

Usage: roundtrip.py [--order little|big] [--emulator CMD] CMDPACK CMDUNPACK
"""

import random
import shlex
import sys

import progress
import runner

SCRIPTS = 150
WHITE = b"\t\n\v\f\r "
NOT_WHITE = bytes(b for b in range(256) if b not in WHITE)


def white(rng):
    return bytes(rng.choice(WHITE) for _ in range(rng.choice((1, 1, 1, 2, 5))))


def number(rng, bits):
    value = rng.choice((0, 1, 9, 10, 99999999, 100000000, (1 << bits) - 1, rng.getrandbits(bits),
                        rng.getrandbits(40)))
    text = str(value).encode()
    if rng.random() < 0.1:
        text = b"0" * rng.randint(1, 30) + text
    if rng.random() < 0.1:
        text = rng.choice((b"-", b"+", b"- ", b"+\n")) + text
    return text


def text(rng):
    size = rng.choice((1, 2, 10, 60, 254, 255))
    body = bytes(rng.choice(NOT_WHITE + b" \t\r") for _ in range(size)).replace(b"\n", b"")
    return bytes([rng.choice(NOT_WHITE)]) + body[:size - 1]


def script(rng):
    """A script that cmdpack reads to its end."""
    parts = []
    for _ in range(rng.randint(1, 60)):
        kind = rng.random()
        if kind < 0.1:
            parts.append(b"#" + bytes(rng.choice(NOT_WHITE) for _ in range(rng.randint(0, 20))).replace(b"\n", b"") + b"\n")
            continue
        letter = rng.choice(b"piaa" if kind < 0.6 else NOT_WHITE.replace(b"#", b""))
        parts.append(bytes([letter]))
        if letter != ord("p"):
            parts += [white(rng), bytes([rng.choice(NOT_WHITE)]), white(rng), number(rng, 32)]
        if letter in b"ia":
            for bits in (32, 32, 16):
                parts += [white(rng), number(rng, bits)]
        if letter == ord("i"):
            parts += [white(rng).replace(b"\n", b" "), text(rng)]
        parts.append(white(rng) if letter != ord("i") else b"\n")
    return b"".join(parts)


def swap(stream, order):
    """The stream of records with every integer in the other byte order."""
    out = bytearray()
    pos = 0
    while pos < len(stream):
        letter = stream[pos]
        if letter == ord("p"):
            out.append(letter)
            pos += 1
            continue
        out += stream[pos:pos + 2] + stream[pos + 2:pos + 6][::-1]
        pos += 6
        if letter in b"ia":
            if letter == ord("i"):
                length = int.from_bytes(stream[pos:pos + 4], order)
                out += stream[pos:pos + 4][::-1] + stream[pos + 4:pos + 4 + length]
                pos += 4 + length
            out += stream[pos:pos + 2] + stream[pos + 2:pos + 4][::-1]
            pos += 4
    return bytes(out)


def main():
    args = runner.parser("cmdpack", "cmdunpack").parse_args()
    emulator = shlex.split(args.emulator)
    other = "--big-endian" if args.order == "little" else "--little-endian"

    def run(program, data, *options):
        done = progress.run(emulator + [program, *options], input=data, capture_output=True)
        return done.stdout, done.stderr, done.returncode

    def check(source):
        stream = run(args.cmdpack, source)
        problems = []
        if stream[1:] != (b"", 0):
            problems.append("cmdpack failed on the script: %r" % (stream[1:],))
        for options, given in (((), stream[0]), (("--annotate",), stream[0]), (("--hex",), stream[0]),
                               ((other,), swap(stream[0], args.order))):
            back = run(args.cmdunpack, given, *options)
            again = run(args.cmdpack, back[0])
            if back[1:] != (b"", 0) or again != (stream[0], b"", 0):
                problems.append("cmdunpack %s: %r, then cmdpack: %r" % (" ".join(options), back[1:], again[1:]))
        return problems

    rng = random.Random(20261222)
    scripts = (script(rng) for _ in range(SCRIPTS))
    return runner.report(("script %d: %r" % (index, source[:200]), check(source))
                         for index, source in enumerate(scripts))


if __name__ == "__main__":
    sys.exit(main())
