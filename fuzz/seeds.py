#!/usr/bin/env python3
"""Writes the fuzzers' seeds: for cmdpack, the example scripts and the inputs
of the test table; for cmdunpack and cmdswap, what cmdpack makes of those and
the inputs of the stream table; for cmdlint, cmdpack's and the inputs of the
lint table.

Usage: seeds.py CMDPACK OUTDIR
"""

import glob
import os
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from notation import render  # noqa: E402
from run_cases import read_table  # noqa: E402


def main():
    cmdpack, outdir = sys.argv[1], sys.argv[2]
    scripts = [open(path, "rb").read() for path in sorted(glob.glob(os.path.join(ROOT, "examples", "*")))]
    scripts += [render(case["in"]) for case in read_table(os.path.join(ROOT, "tests", "cases.txt"))]
    streams = [subprocess.run([cmdpack], input=script, capture_output=True).stdout for script in scripts]
    streams += [render(case["in"], sys.byteorder)
                for case in read_table(os.path.join(ROOT, "tests", "unpack_cases.txt")) if not case["args"]]
    linted = scripts + [render(case["in"]) for case in read_table(os.path.join(ROOT, "tests", "lint_cases.txt"))]
    for program, seeds in (("cmdpack", scripts), ("cmdunpack", streams), ("cmdswap", streams), ("cmdlint", linted)):
        os.makedirs(os.path.join(outdir, program), exist_ok=True)
        for index, seed in enumerate(dict.fromkeys(s for s in seeds if s)):
            with open(os.path.join(outdir, program, "seed%03d" % index), "wb") as out:
                out.write(seed)


if __name__ == "__main__":
    main()
