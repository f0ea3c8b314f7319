#!/usr/bin/env python3
"""cmdunpack and cmdswap on the files named on their command line, as cat reads
them: each file's records in turn, "-" for standard input, and a file that
cannot be opened or read, or whose stream cmdpack cannot have written, said so
(PROGRAM: FILE: REASON) with the files after it still read. The status is the
worst of the files': 1 for a bad stream, 2 for a file that cannot be read.

Usage: operands.py [--order little|big] [--emulator CMD] CMDUNPACK CMDSWAP

What each program writes for a file alone comes from the program itself, fed
the file on standard input: the table says which files are read, in what
order, and what is said of each, which must stand after its records.
"""

import os
import shlex
import subprocess
import sys
import tempfile

import progress
import runner
from notation import render

# The files of every case, in the byte notation, and "dir", a directory.
FILES = {
    "a.bin": "'p' 'd' 'Q' u32:5",
    "b.bin": "'i' 'A' u32:17 u32:3 \"hi\\0\" u8:12 u8:25 u16:2001  'a' 'B' u32:3 u8:7 u8:4 u16:2001",
    "cut.bin": "'p' 'a' 'B' u32:3 u8:7",
    "-x.bin": "'x' 'Y' u32:9",
}
STDIN = "'d' 'S' u32:1"

# (arguments, standard input, for each file read in turn ("-" for standard
#  input) what is said of it after its records, the status). The records and
# the messages come in that order on the terminal: the output is flushed first.
CASES = [
    ([], STDIN, [("-", None)], 0),
    (["a.bin", "b.bin"], STDIN, [("a.bin", None), ("b.bin", None)], 0),
    (["b.bin", "-", "a.bin"], STDIN, [("b.bin", None), ("-", None), ("a.bin", None)], 0),
    (["-", "-"], STDIN, [("-", None)], 0),
    (["--", "-x.bin", "a.bin"], STDIN, [("-x.bin", None), ("a.bin", None)], 0),
    (["a.bin", "missing.bin", "b.bin"], STDIN,
     [("a.bin", None), (None, "missing.bin: No such file or directory"), ("b.bin", None)], 2),
    (["dir", "a.bin"], STDIN, [(None, "dir: Is a directory"), ("a.bin", None)], 2),
    (["a.bin", "-"], "dir", [("a.bin", None), (None, "-: Is a directory")], 2),
    (["cut.bin", "a.bin"], STDIN, [("cut.bin", "cut.bin: record cut short at byte 1"), ("a.bin", None)], 1),
    (["cut.bin", "missing.bin"], STDIN,
     [("cut.bin", "cut.bin: record cut short at byte 1"), (None, "missing.bin: No such file or directory")], 2),
    (["missing.bin", "cut.bin"], STDIN,
     [(None, "missing.bin: No such file or directory"), ("cut.bin", "cut.bin: record cut short at byte 1")], 2),
]


def main():
    args = runner.parser("cmdunpack", "cmdswap").parse_args()
    emulator = shlex.split(args.emulator)
    problems = 0
    with tempfile.TemporaryDirectory(prefix="cmdpack-operands-") as scratch:
        os.mkdir(os.path.join(scratch, "dir"))
        contents = {name: render(value, args.order) for name, value in FILES.items()}
        contents["-"] = render(STDIN, args.order)
        for name, data in FILES.items():
            with open(os.path.join(scratch, name), "wb") as f:
                f.write(contents[name])
        for program in (args.cmdunpack, args.cmdswap):
            name = os.path.basename(program)
            command = emulator + [program]
            alone = {f: progress.run(command, input=data, capture_output=True).stdout
                     for f, data in contents.items()}
            for words, stdin, read, status in CASES:
                want = (b"".join(alone[f] + (b"%s: %s\n" % (name.encode(), said.encode()) if said else b"")
                                 if f else b"%s: %s\n" % (name.encode(), said.encode()) for f, said in read), status)
                if stdin == "dir":
                    source = os.open(os.path.join(scratch, "dir"), os.O_RDONLY | os.O_DIRECTORY)
                    done = progress.run(command + words, stdin=source, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, cwd=scratch)
                    os.close(source)
                else:
                    done = progress.run(command + words, input=render(stdin, args.order), stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT, cwd=scratch)
                got = (done.stdout, done.returncode)
                if got != want:
                    problems += 1
                    print("FAIL %s %s:\n  got  %r\n  want %r" % (name, " ".join(words), got, want))
    print("%d cases for each program, %d problems" % (len(CASES), problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
