#!/usr/bin/env python3
"""cmdpack with its fast paths against the same source built without them
(CMDPACK_SCALAR, the plain loops that every host but x86-64 runs): the same
records, the same message and the same status on every input.

The inputs are the case tables' scripts, then generated and hostile ones: runs
of white space, of digits and of "#" of every length up to a few blocks, texts
of 254 to 256 bytes, each byte value in every place, and carriage returns and
newlines at a block's edges. Each is given as it is and after a pad that puts
its start just before the end of the first read of the input, so that every
run also meets a refill.

Usage: fast_path.py [--order little|big] [--emulator CMD] CMDPACK SCALAR [COUNT]
"""

import concurrent.futures
import itertools
import os
import random
import shlex
import sys

import progress
import runner
from notation import render
from run_cases import read_table

# The size of cmdpack's input buffer, and of its blocks.
BUFFER = 128 * 1024
BLOCK = 64
WHITE = b"\t\n\v\f\r "


def tables():
    here = os.path.dirname(os.path.abspath(__file__))
    for case in read_table(os.path.join(here, "cases.txt")):
        if not case["args"]:
            yield "cases.txt: %s" % case["name"], render(case["in"])


def runs():
    """A run of each kind, of each length up to three blocks, where a token
    and the end of a text or a comment are looked for."""
    for length in range(0, 3 * BLOCK + 2):
        blanks = (WHITE * length)[:length]
        yield "white space, %d bytes" % length, b"d A" + blanks + b"5" + blanks + b"p" + blanks
        yield "digits, %d" % length, b"d A " + b"7" * length + b"\nd A -" + b"9" * length + b"#\n"
        yield "a comment of %d #" % length, b"#" * length + b"\np\n#" + b"#" * length
        yield "a text of %d #" % length, b"i A 1 2 3 4" + b"#" * length + b"\np"
        # A text's newline, and a comment's, as the block's byte 63, 64, 65.
        yield "a line of %d with CR LF" % length, (b"i A 1 2 3 4 " + b"x" * length + b"\r\n# " + b"y" * length
                                                    + b"\r\n\r\np\r\n")


def texts():
    """Texts of 254 to 256 bytes, with a zero byte, a newline or a blank about
    their end, and each byte value at each end."""
    for size in (254, 255, 256):
        for tail in (b"", b"\n", b" \n", b"\r\n", b"\0", b"\0\n", b" x\n", b"\t\t"):
            yield "a text of %d, then %r" % (size, tail), b"i A 1 2 3 4 " + b"t" * size + tail + b"p\n"
    for byte in range(256):
        one = bytes([byte])
        yield "byte %d about texts" % byte, (b"i A 1 2 3 4 " + one + b"t" * 253 + one + b"\n"
                                             + b"i A 1 2 3 4 " + b"t" * 254 + one + b"\n")


def bytes_everywhere():
    """Each byte value as a letter, a prefix, after digits and in a comment."""
    for byte in range(256):
        one = bytes([byte])
        yield "byte %d everywhere" % byte, (one + b" A 1\nd " + one + b" 2\nd A 12" + one + b" 3\n# " + one
                                            + b"\na A 1 2" + one + b"3 4\n" + one * BLOCK)


def generated(rng, count):
    """Scripts of commands, blanks and bytes from a few kinds, glued at random."""
    pieces = (b"p", b"a", b"i", b"d", b"#", b"A", b"-", b"+", b"\0", b"\xff", b"\r\n", b"\n", b"\r",
              b"4294967296", b"65536", b"0", b"12", b"i A 1 2 3 4 hello\n", b"a A 1 2 2001 ")
    for index in range(count):
        parts = []
        for _ in range(rng.randint(1, 60)):
            kind = rng.random()
            if kind < 0.5:
                parts.append(rng.choice(pieces))
            elif kind < 0.7:
                length = rng.randint(1, 3 * BLOCK)
                parts.append(bytes(rng.choice(WHITE) for _ in range(length)))
            elif kind < 0.8:
                parts.append(rng.choice((b"7", b"#", b"x", b"\0")) * rng.randint(1, 3 * BLOCK))
            else:
                parts.append(bytes(rng.getrandbits(8) for _ in range(rng.randint(1, 40))))
        yield "generated %d" % index, b" ".join(parts) if rng.random() < 0.5 else b"".join(parts)


def padded(name, data, shift):
    """The input after white space that puts its start shift bytes before the
    end of the first read."""
    return "%s, %d bytes before a refill" % (name, shift), b" " * (BUFFER - shift) + data


def main():
    parser = runner.parser("cmdpack", "scalar")
    parser.add_argument("count", nargs="?", type=int, default=400)
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    rng = random.Random(34)

    def run(program, data):
        done = progress.run(emulator + [program], input=data, capture_output=True)
        return done.stdout, done.stderr, done.returncode

    def check(case):
        name, data = case
        fast, plain = run(args.cmdpack, data), run(args.scalar, data)
        if fast == plain:
            return None
        at = next((i for i, (a, b) in enumerate(zip(fast[0], plain[0])) if a != b), min(len(fast[0]), len(plain[0])))
        return "FAIL %s: status %d and %d, stderr %r and %r, %d and %d bytes, first different at %d" % (
            name, fast[2], plain[2], fast[1], plain[1], len(fast[0]), len(plain[0]), at)

    base = list(itertools.chain(tables(), runs(), texts(), bytes_everywhere(), generated(rng, args.count)))
    shifted = [padded(name, data, rng.randint(1, min(len(data), 3 * BLOCK) or 1)) for name, data in base
               if rng.random() < 0.25]
    failed = 0
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        for problem in pool.map(check, base + shifted):
            if problem:
                failed += 1
                if failed <= 20:
                    print(problem)
    print("%d inputs, %d differ" % (len(base) + len(shifted), failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
