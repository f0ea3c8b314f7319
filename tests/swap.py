#!/usr/bin/env python3
"""cmdswap against the streams it must convert and those it must refuse.

Usage:
  swap.py [--order little|big] [--emulator CMD] CMDSWAP CMDPACK
      the streams of unpack_cases.txt, each converted as the case's byte order
      says or refused with cmdunpack's reason at cmdunpack's offset; cmdpack's
      streams of the case tables' scripts and of seeded random ones swapped
      twice give themselves back; a stream fed record by record through a pipe
      gets each record back before the next is written
  swap.py [--order little|big] [--emulator CMD] --other CMD CMDSWAP CMDPACK
      against a cmdpack built for a host of the other byte order (CMD runs it,
      an emulator and the program): for the same scripts, cmdpack | cmdswap
      writes the other's stream, and cmdswap with the other's order turns the
      other's stream into cmdpack's
"""

import concurrent.futures
import glob
import os
import random
import re
import shlex
import subprocess
import sys

import invariants
import progress
import runner
import roundtrip
from notation import render
from run_cases import read_table
from streams import read_exactly

HERE = os.path.dirname(os.path.abspath(__file__))
ORDER_OPTIONS = {"-b": "big", "--big-endian": "big", "-l": "little", "--little-endian": "little"}
CUT = re.compile(rb"cmdswap: record cut short at byte (\d+)\n")
SCRIPTS = 150


def run(command, data, *options):
    done = progress.run(command + list(options), input=data, capture_output=True)
    return done.stdout, done.stderr, done.returncode


def table_streams(order):
    """The stream cases of unpack_cases.txt: the name, the stream, the byte order
    it is read in, and what cmdunpack says of it."""
    for case in read_table(os.path.join(HERE, "unpack_cases.txt")):
        words = case["args"].split()
        if not all(word in ORDER_OPTIONS for word in words):
            continue
        given = ORDER_OPTIONS[words[-1]] if words else order
        yield case["name"], words, render(case["in"], order), given, render(case["err"]), int(case["exit"])


def scripts():
    """The scripts of the examples and the case tables, seeded random scripts
    that cmdpack reads to their end, and seeded mangled ones that it does not."""
    for path in sorted(glob.glob(os.path.join(HERE, "..", "examples", "*"))):
        with open(path, "rb") as example:
            yield os.path.basename(path), example.read()
    for table in ("cases.txt", "lint_cases.txt"):
        for case in read_table(os.path.join(HERE, table)):
            yield "%s: %s" % (table, case["name"]), render(case["in"])
    rng = random.Random(20261224)
    for index in range(SCRIPTS):
        yield "random script %d" % index, roundtrip.script(rng)
    for index, data in enumerate(invariants.inputs(random.Random(24), SCRIPTS)):
        yield "random input %d" % index, data


def stopped(swapped, stream):
    """Where cmdswap stopped in a stream that cmdpack wrote: at its end, or at
    the record that cmdpack cut short after its letter, prefix or number; None
    for anything else."""
    out, err, status = swapped
    if (status, err) == (0, b""):
        return len(stream)
    cut = CUT.fullmatch(err)
    if status == 1 and cut and len(stream) - int(cut.group(1)) in (1, 2, 6):
        return int(cut.group(1))
    return None


def check_table(swap, order):
    problems = []
    for name, words, stream, given, err, status in table_streams(order):
        if status == 0:
            want = (roundtrip.swap(stream, given), b"", 0)
        else:
            reason = re.fullmatch(rb"cmdunpack: ([^\n]+ at byte (\d+)(?: \([^\n]+\))?)\n", err)
            end = int(reason.group(2))
            want = (roundtrip.swap(stream[:end], given), b"cmdswap: " + reason.group(1) + b"\n", status)
        got = run(swap, stream, *words)
        if got != want:
            problems.append("unpack_cases.txt: %s: cmdswap %s gave %r, not %r" % (name, " ".join(words), got, want))
    return problems


def check_twice(swap, pack, other_option, name, script):
    """cmdpack's stream of a script, swapped and swapped back, is itself."""
    stream = run(pack, script)[0]
    once = run(swap, stream)
    end = stopped(once, stream)
    twice = run(swap, once[0], other_option)
    if end is None or len(once[0]) != end or twice != (stream[:end], b"", 0):
        return ["%s: swapped once %r, twice %r" % (name, once[1:], twice)]
    return []


def check_other(swap, pack, other, other_option, name, script):
    """cmdpack | cmdswap writes what the other cmdpack writes, and the other way."""
    mine, theirs = run(pack, script), run(other, script)
    if mine[1:] != theirs[1:] or len(mine[0]) != len(theirs[0]):
        return ["%s: the two builds of cmdpack disagree: %r and %r" % (name, mine[1:], theirs[1:])]
    problems = []
    for what, stream, want, options in (("cmdpack | cmdswap", mine[0], theirs[0], ()),
                                        ("cmdswap %s of the other's" % other_option, theirs[0], mine[0],
                                         (other_option,))):
        swapped = run(swap, stream, *options)
        end = stopped(swapped, stream)
        if end is None or swapped[0] != want[:end]:
            problems.append("%s: %s gave %r, %r, where the other build wrote %r"
                            % (name, what, swapped[0][:120], swapped[1:], want[:120]))
    return problems


def check_pipe(swap, order):
    """Each record comes back before the next is written."""
    other = "big" if order == "little" else "little"
    records = ["'p'", "'a' 'B' u32:3 u8:7 u8:4 u16:2001", "'i' 'A' u32:1 u32:3 \"hi\\0\" u8:2 u8:3 u16:4", "'d' 'Q' u32:5"]
    running = progress.start(swap, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
    try:
        for record in records:
            running.stdin.write(render(record, order))
            running.stdin.flush()
            want = render(record, other)
            try:
                got = read_exactly(running, len(want))
            except AssertionError as error:
                return ["through a pipe, %s did not come back: %s" % (record, error)]
            if got != want:
                return ["through a pipe, %s came back as %r" % (record, got)]
        running.stdin.close()
        if running.stdout.read() != b"" or progress.Watch(running).wait() != 0:
            return ["through a pipe, cmdswap did not end cleanly"]
    finally:
        running.kill()
        running.wait()
    return []


def main():
    parser = runner.parser("cmdswap", "cmdpack")
    parser.add_argument("--other", help="the command that runs a cmdpack of the other byte order")
    args = parser.parse_args()
    emulator = shlex.split(args.emulator)
    swap, pack = emulator + [args.cmdswap], emulator + [args.cmdpack]
    other_option = "--big-endian" if args.order == "little" else "--little-endian"

    if args.other:
        other = shlex.split(args.other)
        check = lambda case: check_other(swap, pack, other, other_option, *case)  # noqa: E731
        problems = []
    else:
        check = lambda case: check_twice(swap, pack, other_option, *case)  # noqa: E731
        problems = check_table(swap, args.order) + check_pipe(swap, args.order)
    cases = list(scripts())
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        for found in pool.map(check, cases):
            problems += found
    for problem in problems:
        print("FAIL " + problem)
    print("%d scripts, %d problems" % (len(cases), len(problems)))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
