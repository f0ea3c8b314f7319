#!/usr/bin/env python3
"""Runs a program on each case of a table and compares stdout, stderr and status.

A table is a text of blocks, one per case:
  == what the case shows
  in    "script"                  the standard input, in the byte notation
  out   'p' 'a' 'B' u32:3 ...     the expected standard output (default: nothing)
  err   "Bad input!\\n"           the expected standard error (default: nothing)
  exit  1                         the expected status (default: 0)
  args  -b --annotate             arguments for the program (default: none)
  env   NO_COLOR=                 variables set for the program; NO_COLOR and
                                  the locale's (LANG, LC_ALL, LC_CTYPE) are
                                  otherwise taken out of its environment
  tty   yes                       standard output is a terminal (a pseudo-
                                  terminal, raw, so that nothing is translated);
                                  stderr: standard error is, and standard
                                  output a pipe
  file  "M\xc3\xa4rz.cmd"          the script is a file of that name instead of
                                  standard input, given as the last argument,
                                  in a scratch directory where the program runs
  after "p\\n"                    the bytes of that file after the run
A value may go on over the next lines that are indented. Lines starting with #
are comments. Integers are rendered in the byte order given by --order,
so the one table serves every build.
"""

import os
import pty
import select
import shlex
import subprocess
import sys
import tempfile
import tty

import progress
import runner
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
                        "in": "", "out": "", "err": "", "exit": "0", "args": "", "env": "", "tty": "",
                        "file": "", "after": None}
                cases.append(case)
                key = None
            elif line[0].isspace() and key:
                case[key] += " " + line.strip()
            else:
                key, _, value = line.partition(" ")
                if case is None or key not in ("in", "out", "err", "exit", "args", "env", "tty", "file",
                                                         "after"):
                    sys.exit("%s:%d: cannot read %r" % (path, number, line))
                case[key] = value.strip()
    return cases


IDLE = "idle for %d s without ending" % progress.IDLE


def run_on_terminal(command, script, env, cwd, stderr=False):
    """Runs command with its standard output (or its standard error) on a
    pseudo-terminal; returns its stdout, stderr and status, as subprocess.run
    gives them, the status saying so where the program stays idle without
    ending."""
    master, slave = pty.openpty()
    tty.setraw(slave)
    try:
        run = progress.start(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE if stderr else slave,
                             stderr=slave if stderr else subprocess.PIPE, env=env, cwd=cwd)
    finally:
        os.close(slave)
    try:
        run.stdin.write(script)
        run.stdin.close()
        out, watch = b"", progress.Watch(run)
        # The terminal's end reads as an error once the program has closed it.
        while True:
            if not select.select([master], [], [], 1)[0]:
                if watch.idle():
                    return (b"", out, IDLE) if stderr else (out, b"", IDLE)
                continue
            try:
                chunk = os.read(master, 4096)
            except OSError:
                break
            if not chunk:
                break
            out += chunk
        piped = (run.stdout if stderr else run.stderr).read()
        status = watch.wait()
        status = IDLE if status is None else status
        return (piped, out, status) if stderr else (out, piped, status)
    finally:
        os.close(master)
        run.kill()
        run.wait()


def run_case(command, case, order):
    """Runs the program on a case; returns its stdout, stderr and status, and
    where the case asks for them the bytes of its file after the run."""
    script = render(case["in"], order)
    env = {key: value for key, value in os.environ.items() if key not in ("NO_COLOR", "LANG", "LC_ALL", "LC_CTYPE")}
    env.update(assignment.split("=", 1) for assignment in shlex.split(case["env"]))
    arguments = shlex.split(case["args"])
    with tempfile.TemporaryDirectory(prefix="cmdpack-case.") as scratch:
        cwd = None
        if case["file"]:
            name = render(case["file"])
            with open(os.path.join(os.fsencode(scratch), name), "wb") as file:
                file.write(script)
            arguments.append(name)
            script, cwd = b"", scratch
        if case["tty"] in ("yes", "stderr"):
            got = run_on_terminal(command + arguments, script, env, cwd, stderr=case["tty"] == "stderr")
        else:
            run = progress.run(command + arguments, input=script, capture_output=True, env=env, cwd=cwd)
            got = run.stdout, run.stderr, run.returncode
        if case["after"] is None:
            return got
        with open(os.path.join(os.fsencode(scratch), name), "rb") as file:
            return got + (file.read(),)


def hexdump(data, limit=96):
    text = data[:limit].hex(" ")
    return text + (" ... (%d bytes)" % len(data) if len(data) > limit else "")


def main():
    parser = runner.parser("program", description=__doc__.splitlines()[0])
    parser.add_argument("tables", nargs="+")
    args = parser.parse_args()

    command = shlex.split(args.emulator) + [os.path.abspath(args.program)]
    passed = failed = 0
    for path in args.tables:
        for case in read_table(path):
            want = (render(case["out"], args.order), render(case["err"]), int(case["exit"]))
            if case["after"] is not None:
                want += (render(case["after"]),)
            got = run_case(command, case, args.order)
            if got == want:
                passed += 1
                continue
            failed += 1
            print("FAIL %s:%d: %s" % (path, case["line"], case["name"]))
            for label, w, g in zip(("stdout", "stderr", "status", "file after"), want, got):
                if w != g:
                    if isinstance(w, bytes):
                        w, g = hexdump(w), hexdump(g)
                    print("  %s expected: %s\n  %s got:      %s" % (label, w, label, g))
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
