#!/usr/bin/env python3
"""Runs cmdlint --lsp on the protocol cases of a table: frames in, the frames
that come out (or none), the exit status.

Usage: lsp_cases.py EMULATOR CMDLINT VERSION TABLE [PATTERN] (EMULATOR "" for none)
         the cases of the table, or those whose names a regular expression
         PATTERN finds

A case is a "== name" line, then lines of a keyword and a Python expression
(JSON's true, false and null are names too):
  send   OBJECT     a message, framed with its Content-Length
  open   TEXT       didOpen of file:///s.cmdscript with TEXT (initialize first)
  raw    BYTES      bytes as they are; framed(BYTES) frames a body given as
                    bytes, frame(OBJECT) a message
  init   OBJECT     initialize with these params, then initialized; its
                    response is checked as an expect of {"id": 0}
  expect OBJECT     the next message out holds OBJECT: every member given has
                    that value, recursively (lists have the same length),
                    Length(N, last=OBJECT) is a list of N whose last item holds
                    OBJECT, and Absent is a member that is not there
  exit   STATUS     the server's exit status (0 by default, with a shutdown and
                    an exit sent after the case's lines unless it has "exit")
  rss    MIB        the server's peak resident memory stays under MIB
  args   LIST       the command line's options after --lsp
  log    TEXT       the server's standard error holds the line
                    "cmdlint --lsp: TEXT" as many times as the case has
                    this log step, neither fewer nor more
Each message out must be expected, in order: what is not listed is silence.
The runner writes what a case sends up to each expect (and init) at once, once
the messages expected before it have come, as an editor that waits for each
answer does; the messages between two expects reach the server together, in
one write when they fit the pipe's buffer, so that the server has all of them
when it reads the first.
"""

import json
import os
import re
import subprocess
import sys
import threading

import progress

URI = "file:///s.cmdscript"


class Length:
    def __init__(self, count, last=None):
        self.count, self.last = count, last


class AbsentType:
    pass


Absent = AbsentType()


def frame(message):
    return framed(json.dumps(message).encode())


def framed(body):
    return b"Content-Length: %d\r\n\r\n" % len(body) + body


def holds(seen, wanted, where="message"):
    """Why seen does not hold wanted, or None."""
    if isinstance(wanted, Length):
        if not isinstance(seen, list) or len(seen) != wanted.count:
            return "%s: a list of %d, not %s" % (where, wanted.count, len(seen) if isinstance(seen, list) else seen)
        return holds(seen[-1], wanted.last, where + "[-1]") if wanted.last is not None else None
    if isinstance(wanted, dict):
        if not isinstance(seen, dict):
            return "%s: an object expected, got %r" % (where, seen)
        for key, value in wanted.items():
            if value is Absent:
                if key in seen:
                    return "%s.%s: should be absent, is %r" % (where, key, seen[key])
            elif key not in seen:
                return "%s.%s: missing" % (where, key)
            else:
                why = holds(seen[key], value, where + "." + key)
                if why:
                    return why
        return None
    if isinstance(wanted, list):
        if not isinstance(seen, list) or len(seen) != len(wanted):
            return "%s: %r expected, got %r" % (where, wanted, seen)
        for i, (s, w) in enumerate(zip(seen, wanted)):
            why = holds(s, w, "%s[%d]" % (where, i))
            if why:
                return why
        return None
    if seen != wanted or type(seen) is not type(wanted):
        return "%s: %r expected, got %r" % (where, wanted, seen)
    return None


def messages(data):
    """The messages of the server's output, or raises ValueError."""
    out = []
    while data:
        head, sep, rest = data.partition(b"\r\n\r\n")
        if not sep or not head.startswith(b"Content-Length: "):
            raise ValueError("not a frame: %r" % data[:80])
        length = int(head[len(b"Content-Length: "):])
        if len(rest) < length:
            raise ValueError("a frame cut short: %r" % data[:80])
        out.append(json.loads(rest[:length]))
        data = rest[length:]
    return out


def parse(path):
    cases, case, last = [], None, None
    with open(path, encoding="utf-8") as f:
        for number, line in enumerate(f, 1):
            line = line.rstrip("\n")
            if line.startswith("== "):
                case = {"name": line[3:], "line": number, "steps": []}
                cases.append(case)
            elif line.startswith("#") or not line.strip():
                continue
            elif line.startswith("      ") and last is not None:
                case["steps"][-1] = (last[0], last[1] + " " + line.strip())
                last = case["steps"][-1]
            else:
                keyword, _, expression = line.partition(" ")
                case["steps"].append((keyword, expression.strip()))
                last = case["steps"][-1]
    return cases


def evaluate(expression, version):
    """A step's value; the version the table calls @PROJECT_VERSION@ is the build's."""
    names = {"true": True, "false": False, "null": None, "Length": Length, "Absent": Absent, "URI": URI,
             "frame": frame, "framed": framed}
    return eval(expression.replace("@PROJECT_VERSION@", version), names)  # the table is ours


def build(case, version):
    """The bytes a case sends, cut where it waits (a list of the bytes and the
    count of messages that must have come before the next are written), the
    messages it expects, its exit status, its limit of peak RSS and the lines
    its log holds."""
    data, segments, expected, status, rss, logs = b"", [], [], 0, None, []
    has_exit = any(k == "exit" for k, _ in case["steps"])
    for keyword, expression in case["steps"]:
        value = evaluate(expression, version)
        if keyword == "send":
            data += frame(value)
        elif keyword == "raw":
            data += value
        elif keyword == "init":
            data += frame({"jsonrpc": "2.0", "id": 0, "method": "initialize", "params": value})
            data += frame({"jsonrpc": "2.0", "method": "initialized", "params": {}})
            segments.append((data, len(expected)))
            data = b""
            expected.append({"id": 0, "result": {"capabilities": {}}})
        elif keyword == "open":
            data += frame({"jsonrpc": "2.0", "method": "textDocument/didOpen",
                           "params": {"textDocument": {"uri": URI, "languageId": "cmdscript", "version": 1,
                                                       "text": value}}})
        elif keyword == "expect":
            if data:
                segments.append((data, len(expected)))
                data = b""
            expected.append(value)
        elif keyword == "exit":
            status = value
        elif keyword == "rss":
            rss = value
        elif keyword == "log":
            logs.append("cmdlint --lsp: " + value)
        elif keyword == "args":
            pass
        else:
            raise ValueError("unknown keyword %r" % keyword)
    if not has_exit:
        data += frame({"jsonrpc": "2.0", "id": "end", "method": "shutdown"})
        data += frame({"jsonrpc": "2.0", "method": "exit"})
    segments.append((data, len(expected)))
    if not has_exit:
        expected.append({"id": "end", "result": None})
    return segments, expected, status, rss, logs


# The bytes a write puts in a pipe at once when the pipe is empty.
PIPE_BUFFER = 65536


class Collected:
    """What a child writes to a pipe, read as it comes by a thread of its own."""

    def __init__(self, pipe):
        self.data = b""
        self.ended = False
        self.changed = threading.Condition()
        self.thread = threading.Thread(target=self.read, args=(pipe,), daemon=True)
        self.thread.start()

    def read(self, pipe):
        while True:
            chunk = os.read(pipe.fileno(), 65536)
            with self.changed:
                self.data += chunk
                self.ended = not chunk
                self.changed.notify_all()
            if not chunk:
                return

    def complete(self):
        """The count of whole frames read so far."""
        count, data = 0, self.data
        while True:
            head, sep, rest = data.partition(b"\r\n\r\n")
            if not sep or not head.startswith(b"Content-Length: "):
                return count
            length = int(head[len(b"Content-Length: "):])
            if len(rest) < length:
                return count
            count, data = count + 1, rest[length:]

    def wait(self, count, watch):
        """Waits until count frames have come; false if the pipe ends first
        or the writer is idle without them."""
        with self.changed:
            while self.complete() < count:
                if self.ended or not self.changed.wait(1) and watch.idle():
                    return False
            return True


class Measured(subprocess.Popen):
    """A child whose peak RSS is known once it has been waited for."""
    peak_rss_mib = 0.0

    def _try_wait(self, wait_flags):
        pid, status, usage = os.wait4(self.pid, wait_flags)
        if pid == self.pid:
            self.peak_rss_mib = usage.ru_maxrss / 1024
        return pid, status


def run(command, version, case):
    # The server starts before the case's bytes are made, some of which are
    # large, so that its peak RSS is its own and not that of a copy of this
    # process (Linux keeps the larger of the two across exec); and this
    # process's own peak, which a fork copies, is brought down to what it
    # holds now, below that of an earlier case's bytes.
    try:
        with open("/proc/self/clear_refs", "w") as refs:
            refs.write("5")
    except OSError:
        pass
    # Under AddressSanitizer, whose quarantine of freed memory (256 MiB) would
    # count as the server's own, a case that measures the peak runs without it.
    env = dict(os.environ)
    if any(keyword == "rss" for keyword, _ in case["steps"]):
        env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":quarantine_size_mb=0"
    args = [word for keyword, expression in case["steps"] if keyword == "args"
            for word in evaluate(expression, version)]
    child = Measured(command + ["--lsp"] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                     env=env, preexec_fn=progress.limit_cpu)
    try:
        segments, expected, status, rss, logs = build(case, version)
    except ValueError as error:
        child.kill()
        child.communicate()
        return str(error)
    out = Collected(child.stdout)
    err = Collected(child.stderr)
    watch = progress.Watch(child)
    for data, count in segments:
        # A segment is written once the messages expected before it have
        # come, in one write, so that the server has all of it when it reads
        # its first message (when it fits the pipe's buffer).
        if not out.wait(count, watch):
            break
        try:
            os.write(child.stdin.fileno(), data[:PIPE_BUFFER])
            child.stdin.write(data[PIPE_BUFFER:])
            child.stdin.flush()
        except BrokenPipeError:
            break
    try:
        child.stdin.close()
    except BrokenPipeError:
        pass
    if watch.wait() is None:
        child.kill()
        child.wait()
        return "idle for %d s without ending, after %d of the %d messages expected" % (progress.IDLE, out.complete(),
                                                                                       len(expected))
    out.thread.join()
    err.thread.join()
    try:
        seen = messages(out.data)
    except ValueError as error:
        return str(error)
    for i, wanted in enumerate(expected):
        if i >= len(seen):
            return "message %d missing: %r expected" % (i, wanted)
        why = holds(seen[i], wanted)
        if why:
            return "message %d: %s\n  got %s" % (i, why, json.dumps(seen[i])[:2000])
    if len(seen) > len(expected):
        return "message %d unexpected: %s" % (len(expected), json.dumps(seen[len(expected)])[:2000])
    if child.returncode != status:
        return "exit status %d, %d expected" % (child.returncode, status)
    if rss is not None and child.peak_rss_mib > rss:
        return "peak RSS %.1f MiB, more than %d" % (child.peak_rss_mib, rss)
    lines = err.data.decode(errors="replace").splitlines()
    for line in logs:
        if lines.count(line) != logs.count(line):
            return "the log holds %r %d times, not %d:\n  %s" % (line, lines.count(line), logs.count(line),
                                                                 "\n  ".join(lines[:20]))
    return None


def main():
    emulator, cmdlint, version, table = sys.argv[1:5]
    failures = 0
    cases = [case for case in parse(table) if len(sys.argv) < 6 or re.search(sys.argv[5], case["name"])]
    for case in cases:
        why = run(emulator.split() + [cmdlint], version, case)
        if why:
            failures += 1
            print("FAIL %s:%d: %s\n  %s" % (os.path.basename(table), case["line"], case["name"], why))
    print("%d passed, %d failed" % (len(cases) - failures, failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
