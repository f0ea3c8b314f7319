#!/usr/bin/env python3
"""How cmdpack treats its standard streams: flushing while it waits for input,
write and read errors, a non-blocking input and a reader that goes away.

Usage: streams.py [--order little|big] [--emulator CMD] [--args ARGS] [--failure STATUS]
                  PROGRAM [unittest options]

The error tests (-k error) hold for cmdunpack and cmdswap too, and the write
errors for cmdlint --map: the message is named after the program, and
--failure gives the status it ends with.
"""

import fcntl
import os
import select
import shlex
import signal
import subprocess
import sys
import tempfile
import time
import unittest

import progress
import runner
from notation import render

COMMAND = []
ORDER = sys.byteorder
NAME = b"cmdpack"
FAILURE = 1


def records(value):
    return render(value, ORDER)


def read_exactly(child, size):
    """Reads size bytes from the child's standard output, or fails once it is
    idle without them."""
    data, watch = b"", progress.Watch(child)
    while len(data) < size:
        if not select.select([child.stdout], [], [], 1)[0]:
            if watch.idle():
                raise AssertionError("waited for %d bytes, got %r, and the program is idle" % (size, data))
            continue
        chunk = os.read(child.stdout.fileno(), size - len(data))
        if not chunk:
            raise AssertionError("output ended after %r" % data)
        data += chunk
    return data


class Streams(unittest.TestCase):
    def test_each_record_comes_before_the_next_line_is_read(self):
        run = progress.start(COMMAND, stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            steps = [
                (b"p\n", "'p'"),
                # The identifier is written as soon as it is read, the date only
                # once the text that goes before it has been read.
                (b"i A 1 2 3 4", "'i' 'A' u32:1"),
                (b" hi\n", "u32:3 \"hi\\0\" u8:2 u8:3 u16:4"),
                (b"a B 3 7 4 2001\n", "'a' 'B' u32:3 u8:7 u8:4 u16:2001"),
            ]
            for line, want in steps:
                run.stdin.write(line)
                run.stdin.flush()
                want = records(want)
                self.assertEqual(read_exactly(run, len(want)), want)
            run.stdin.close()
            self.assertEqual(run.stdout.read(), b"")
            self.assertEqual(progress.Watch(run).wait(), 0)
        finally:
            run.kill()
            run.wait()

    def test_records_reach_stdout_before_the_message(self):
        run = progress.run(COMMAND, input=b"d A 1\nd B\n", stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        self.assertEqual(run.stdout, records("'d' 'A' u32:1 'd' 'B' \"Bad input!\\n\""))
        self.assertEqual(run.returncode, 1)

    def test_a_full_disk_is_a_write_error(self):
        with open("/dev/full", "wb") as full:
            run = progress.run(COMMAND, input=b"p", stdout=full, stderr=subprocess.PIPE)
        self.assertEqual(run.stderr, NAME + b": write error: No space left on device\n")
        self.assertEqual(run.returncode, FAILURE)

    def test_a_closed_stdout_is_a_write_error(self):
        run = progress.run(COMMAND, input=b"p", stderr=subprocess.PIPE, preexec_fn=lambda: os.close(1))
        self.assertEqual(run.stderr, NAME + b": write error: Bad file descriptor\n")
        self.assertEqual(run.returncode, FAILURE)

    def test_a_directory_on_stdin_is_a_read_error(self):
        directory = os.open("/", os.O_RDONLY | os.O_DIRECTORY)
        try:
            run = progress.run(COMMAND, stdin=directory, capture_output=True)
        finally:
            os.close(directory)
        self.assertEqual(run.stdout, b"")
        self.assertEqual(run.stderr, NAME + b": read error: Is a directory\n")
        self.assertEqual(run.returncode, FAILURE)

    def test_a_non_blocking_stdin_is_waited_on(self):
        reader, writer = os.pipe()
        fcntl.fcntl(reader, fcntl.F_SETFL, fcntl.fcntl(reader, fcntl.F_GETFL) | os.O_NONBLOCK)
        run = progress.start(COMMAND, stdin=reader, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.close(reader)
        for piece in (b"d A 1", b"2\n", b"p"):
            time.sleep(0.2)
            os.write(writer, piece)
        os.close(writer)
        out, err = run.communicate()
        self.assertEqual((out, err, run.returncode), (records("'d' 'A' u32:12 'p'"), b"", 0))

    def test_a_reader_that_goes_away_ends_the_program(self):
        with tempfile.TemporaryFile() as script:
            script.write(b"d A 1\n" * (4 << 20))
            script.seek(0)
            run = progress.start(COMMAND, stdin=script, stdout=subprocess.PIPE)
            run.stdout.read(100)
            run.stdout.close()
            self.assertEqual(progress.Watch(run).wait(), -signal.SIGPIPE)


if __name__ == "__main__":
    parser = runner.parser("program")
    parser.add_argument("--args", default="", help="arguments for the program")
    parser.add_argument("--failure", type=int, default=1, help="the status of a stream's failure")
    args, rest = parser.parse_known_args()
    COMMAND[:] = shlex.split(args.emulator) + [args.program] + shlex.split(args.args)
    ORDER = args.order
    NAME = os.path.basename(args.program).encode()
    FAILURE = args.failure
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
