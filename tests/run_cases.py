#!/usr/bin/env python3
"""Runs a program on each case of a table and compares stdout, stderr and status.

A table is a text of blocks, one per case:
  == what the case shows
  in    "script"                  the standard input, in the byte notation
  out   'p' 'a' 'B' u32:3 ...     the expected standard output (default: nothing)
  err   "Bad input!\\n"           the expected standard error (default: nothing)
  exit  1                         the expected status (default: 0)
  args  -b --annotate             arguments for the program (default: none)
A value may go on over the next lines that are indented. Lines starting with #
are comments. Integers are rendered in the byte order given by --order,
so the one table serves every build.
"""

import argparse
import shlex
import subprocess
import sys

from notation import render


def read_table(path):
    cases, case, key = [], None, None
    with open(path, encoding="utf-8") as table:
        for number, line in enumerate(table, 1):
            line = line.rstrip("\n")
            if not line.strip() or line.startswith("#"):
                continue
            if line.startswith("=="):
                case = {"name": line[2:].strip(), "line": number,
                        "in": "", "out": "", "err": "", "exit": "0", "args": ""}
                cases.append(case)
                key = None
            elif line[0].isspace() and key:
                case[key] += " " + line.strip()
            else:
                key, _, value = line.partition(" ")
                if case is None or key not in ("in", "out", "err", "exit", "args"):
                    sys.exit("%s:%d: cannot read %r" % (path, number, line))
                case[key] = value.strip()
    return cases


def hexdump(data, limit=96):
    text = data[:limit].hex(" ")
    return text + (" ... (%d bytes)" % len(data) if len(data) > limit else "")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--order", choices=("little", "big"), default=sys.byteorder)
    parser.add_argument("--emulator", default="", help="command that runs the program")
    parser.add_argument("program")
    parser.add_argument("tables", nargs="+")
    args = parser.parse_args()

    command = shlex.split(args.emulator) + [args.program]
    passed = failed = 0
    for path in args.tables:
        for case in read_table(path):
            script = render(case["in"], args.order)
            want = (render(case["out"], args.order), render(case["err"]), int(case["exit"]))
            try:
                run = subprocess.run(command + shlex.split(case["args"]), input=script, capture_output=True,
                                     timeout=120)
                got = (run.stdout, run.stderr, run.returncode)
            except subprocess.TimeoutExpired as timeout:
                got = (timeout.stdout or b"", timeout.stderr or b"", "still running after %d s" % timeout.timeout)
            if got == want:
                passed += 1
                continue
            failed += 1
            print("FAIL %s:%d: %s" % (path, case["line"], case["name"]))
            for label, w, g in zip(("stdout", "stderr", "status"), want, got):
                if w != g:
                    if isinstance(w, bytes):
                        w, g = hexdump(w), hexdump(g)
                    print("  %s expected: %s\n  %s got:      %s" % (label, w, label, g))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
