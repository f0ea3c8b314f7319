#!/usr/bin/env python3
"""Writes a seeded, realistic command script of about SIZE bytes to stdout.

Usage: generate.py SEED SIZE [MIX]

The mixes:
  default   40% "i" with a text of 1-8 words, 20% "a", 10% "p", 20% other
            letters and 10% comments, a command a line
  comments  comments of 1-10 words only
  texts     "i" with a long text of 20-40 words (up to 255 bytes) only
  others    other letters only
  dense     the default mix without comments, 20-40 commands a line
  a         "a" only
Numbers are random 32-bit values.
"""

import random
import sys

WORDS = ("order shipped invoice paid customer north south east west parcel box crate "
         "delayed urgent returned copy draft final total credit debit account note "
         "Hello world alpha beta gamma delta").split()
OTHERS = "bcdefghjklmnoqrstuvwxyz"
PREFIXES = "ABCDEFGHIJKLMNOPQRSTUVWXYZ"


def date(rng):
    # Days up to 28, so that every date is one of the calendar.
    return "%d %d %d" % (rng.randint(1, 12), rng.randint(1, 28), rng.randint(1970, 2030))


def text(rng, words):
    return " ".join(rng.choices(WORDS, k=words))[:255].rstrip()


def command(rng, kind):
    """One command of a kind, without its line end."""
    prefix = rng.choice(PREFIXES)
    number = rng.getrandbits(32)
    if kind == "i":
        return "i %s %d %s %s" % (prefix, number, date(rng), text(rng, rng.randint(1, 8)))
    if kind == "long":
        return "i %s %d %s %s" % (prefix, number, date(rng), text(rng, rng.randint(20, 40)))
    if kind == "a":
        return "a %s %d %s" % (prefix, number, date(rng))
    if kind == "p":
        return "p"
    if kind == "other":
        return "%s %s %d" % (rng.choice(OTHERS), prefix, number)
    return "# %s" % text(rng, rng.randint(1, 10))


def mixed(rng):
    kind = rng.random()
    return "i" if kind < 0.4 else "a" if kind < 0.6 else "p" if kind < 0.7 else "other" if kind < 0.9 else "#"


def lines(rng, mix):
    while True:
        if mix == "default":
            yield command(rng, mixed(rng)) + "\n"
        elif mix == "dense":
            # An "i" takes the rest of its line as its text, so it ends one.
            kinds = [kind for kind in (mixed(rng) for _ in range(rng.randint(20, 40))) if kind not in "i#"]
            yield " ".join(command(rng, kind) for kind in kinds) + " " + command(rng, "i") + "\n"
        else:
            yield command(rng, {"comments": "#", "texts": "long", "others": "other", "a": "a"}[mix]) + "\n"


def main():
    rng = random.Random(int(sys.argv[1]))
    size = int(sys.argv[2])
    mix = sys.argv[3] if len(sys.argv) > 3 else "default"
    out = sys.stdout.buffer
    written = 0
    chunk = []
    for line in lines(rng, mix):
        chunk.append(line)
        written += len(line)
        if len(chunk) == 10000 or written >= size:
            out.write("".join(chunk).encode())
            chunk = []
            if written >= size:
                break


if __name__ == "__main__":
    main()
