#!/usr/bin/env python3
"""Writes a seeded, realistic command script of about SIZE bytes to stdout.

Usage: generate.py SEED SIZE

Lines: 40% "i" with a text of 1-8 words, 20% "a", 10% "p", 20% other letters
and 10% comments; numbers are random 32-bit values.
"""

import random
import sys

WORDS = ("order shipped invoice paid customer north south east west parcel box crate "
         "delayed urgent returned copy draft final total credit debit account note "
         "Hello world alpha beta gamma delta").split()
OTHERS = "bcdefghjklmnoqrstuvwxyz"
PREFIXES = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def lines(rng):
    while True:
        kind = rng.random()
        prefix = rng.choice(PREFIXES)
        number = rng.getrandbits(32)
        if kind < 0.4:
            yield "i %s %d %d %d %d %s\n" % (prefix, number, rng.randint(1, 12), rng.randint(1, 31),
                                            rng.randint(1970, 2030), " ".join(rng.choices(WORDS, k=rng.randint(1, 8))))
        elif kind < 0.6:
            yield "a %s %d %d %d %d\n" % (prefix, number, rng.randint(1, 12), rng.randint(1, 31),
                                         rng.randint(1970, 2030))
        elif kind < 0.7:
            yield "p\n"
        elif kind < 0.9:
            yield "%s %s %d\n" % (rng.choice(OTHERS), prefix, number)
        else:
            yield "# %s\n" % " ".join(rng.choices(WORDS, k=rng.randint(1, 10)))


def main():
    rng = random.Random(int(sys.argv[1]))
    size = int(sys.argv[2])
    out = sys.stdout.buffer
    written = 0
    chunk = []
    for line in lines(rng):
        chunk.append(line)
        written += len(line)
        if len(chunk) == 10000 or written >= size:
            out.write("".join(chunk).encode())
            chunk = []
            if written >= size:
                break


if __name__ == "__main__":
    main()
