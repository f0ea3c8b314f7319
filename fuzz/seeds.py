#!/usr/bin/env python3
"""Writes the fuzzers' seeds: for cmdpack, the example scripts and the inputs
of the test table; for cmdunpack and cmdswap, what cmdpack makes of those and
the inputs of the stream table; for cmdlint, cmdlint-small, cmdfmt and
cmdlint --fix (cmdlint-fix), cmdpack's, the inputs of the lint table, scripts
with long runs of white space and scripts that stop in every way a command can;
for cmdlint --lsp (cmdlint-lsp), the streams of frames of the protocol cases,
and for cmdlint-lsp-edits, streams that open each of cmdlint's seeds that is
UTF-8 and ask for its formatting and its fix-all. Seeds over
64 KB are left out: they would slow the fuzzers down, and a few KB carry a
position past the refills of cmdlint-small.

Usage: seeds.py CMDPACK OUTDIR
"""

import glob
import json
import os
import random
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests"))
from notation import render  # noqa: E402
from run_cases import read_table  # noqa: E402
import invariants  # noqa: E402
import lsp_cases  # noqa: E402

# Runs of white space after a place that is reported once they are read: a
# sign, a full text, a number's start, a directive's words, a comment's "#".
LONG_RUNS = [
    b"d A -" + b" " * 2000 + b"4294967296\n",
    b"a A 1 -" + b"\n" * 2000 + b"300 1 2001\n",
    b"i A 1 2 3 4 " + b"x" * 255 + b" " * 2000 + b"\n",
    b"d A" + b"\t" * 2000 + b"99999999999999999999 x\n",
    b"p\n#" + b" " * 600 + b"cmdlint: disable=date\n# cmdlint: disable=" + b" " * 600 + b"date\na A 1 13 1 1\n",
    b"p # " + b"c" * 3000,
]


def edits(script):
    """The frames that open a script in the server, ask for its formatting and
    its fix-all, and end it."""
    uri = "file:///fuzz.cmdscript"
    document = {"uri": uri}
    messages = [
        {"id": 1, "method": "initialize", "params": {"capabilities": {}}},
        {"method": "initialized", "params": {}},
        {"method": "textDocument/didOpen", "params": {"textDocument": dict(document, languageId="cmdscript",
                                                                           version=1, text=script.decode())}},
        {"id": 2, "method": "textDocument/formatting",
         "params": {"textDocument": document, "options": {"tabSize": 4, "insertSpaces": True}}},
        {"id": 3, "method": "textDocument/codeAction",
         "params": {"textDocument": document,
                    "range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}},
                    "context": {"diagnostics": [], "only": ["source.fixAll.cmdlint"]}}},
        {"id": 4, "method": "shutdown"},
        {"method": "exit"},
    ]
    bodies = [json.dumps(dict(message, jsonrpc="2.0")).encode() for message in messages]
    return b"".join(b"Content-Length: %d\r\n\r\n" % len(body) + body for body in bodies)


def utf8(data):
    try:
        data.decode("utf-8")
        return True
    except UnicodeDecodeError:
        return False


def main():
    cmdpack, outdir = sys.argv[1], sys.argv[2]
    scripts = [open(path, "rb").read() for path in sorted(glob.glob(os.path.join(ROOT, "examples", "*")))]
    scripts += [render(case["in"]) for case in read_table(os.path.join(ROOT, "tests", "cases.txt"))]
    streams = [subprocess.run([cmdpack], input=script, capture_output=True).stdout for script in scripts]
    streams += [render(case["in"], sys.byteorder)
                for case in read_table(os.path.join(ROOT, "tests", "unpack_cases.txt")) if not case["args"]]
    linted = scripts + [render(case["in"]) for case in read_table(os.path.join(ROOT, "tests", "lint_cases.txt"))]
    linted += LONG_RUNS + list(invariants.stopping(random.Random(9), 1))
    # The server's: the streams of frames of its protocol cases.
    frames = [b"".join(data for data, _ in lsp_cases.build(case, "fuzz")[0])
              for case in lsp_cases.parse(os.path.join(ROOT, "tests", "lsp_cases.txt"))]
    for program, seeds in (("cmdpack", scripts), ("cmdunpack", streams), ("cmdswap", streams),
                           ("cmdlint", linted), ("cmdlint-small", linted), ("cmdlint-lsp", frames),
                           ("cmdfmt", linted), ("cmdlint-fix", linted),
                           ("cmdlint-lsp-edits", [edits(s) for s in linted if utf8(s)])):
        os.makedirs(os.path.join(outdir, program), exist_ok=True)
        for index, seed in enumerate(dict.fromkeys(s for s in seeds if s and len(s) <= 64 * 1024)):
            with open(os.path.join(outdir, program, "seed%03d" % index), "wb") as out:
                out.write(seed)


if __name__ == "__main__":
    main()
