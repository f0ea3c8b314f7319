#!/usr/bin/env python3
"""What must hold for any input, however hostile, of cmdpack and of cmdunpack.

cmdpack, on any bytes:
  - the status is 0 or 1;
  - stderr is empty, or exactly "Bad input!\\n" with status 1;
  - status 1 with an empty stderr only when the input ends inside a comment:
    then "x\n" after it is swallowed by the comment, which now ends, and the
    same records follow with status 0;
  - stdout decodes with cmdunpack into whole records, then at most one record
    cut short, and that only after "Bad input!" and only after its letter, its
    prefix or its number; whole records pack back to the same bytes;
  - after a script read to its end, a further command is read as usual: with
    "\np" after it, the same records and a "p".
cmdunpack, on any bytes:
  - status 0 with an empty stderr, or 1 with "cmdunpack: REASON at byte N",
    perhaps with a hint in parentheses after it;
  - its script packs back into the input: the whole of it on status 0, the
    first N bytes on status 1.
cmdswap, on any bytes (with --cmdswap):
  - the status and the message of cmdunpack, named cmdswap; as many bytes
    written as cmdunpack decoded, which read with the other byte order give
    cmdunpack's script, and swapped back give the input's first N bytes.
cmdlint, on any bytes (with --cmdlint):
  - status 0 or 1 and nothing on stderr; an error exactly when cmdpack exits
    with status 1; with --format=json, one JSON object a line, in the order of
    their offsets;
  - each diagnostic's line and column are those of its offset in the input,
    and the command letter that its message places at a line and column
    ("of "d" (at 3:1)") stands there;
  - the text form is each diagnostic's gnu line, then its window: the bytes of
    the input around its offset, on its line, shown as the manual says;
  - a run of blanks of any length changes no warning: a script with long
    runs gets the codes of the same with each run made one blank;
  - cmdlint --fix makes its fixes once (a second run changes nothing), keeps
    a script that cmdpack reads to its end so, adds no error, takes a
    diagnostic off each line it changes and leaves the records of the other
    lines as they are;
  - --map lists exactly the records that cmdpack writes, at the offsets that
    cmdunpack --annotate gives them, and the record cut short last, at the
    offset that cmdunpack names, each with the bytes of it that cmdpack
    writes; the byte at each entry's line and column is its letter.

Usage:
  invariants.py [--order little|big] [--emulator CMD] [--cmdlint CMDLINT] [--cmdswap CMDSWAP]
                CMDPACK CMDUNPACK random [COUNT [LONG]]
      checks the scripts of the case tables, then COUNT seeded inputs:
      scripts, mangled scripts and random bytes, then LONG scripts with runs
      of white space of up to hundreds of kilobytes between their tokens
  invariants.py [--order little|big] [--emulator CMD] [--cmdlint CMDLINT] [--cmdswap CMDSWAP]
                CMDPACK CMDUNPACK replay DIR...
      checks every file in the folders, for a fuzzer's queue
"""

import bisect
import concurrent.futures
import itertools
import json
import os
import random
import re
import shlex
import sys
import tempfile

import progress
import runner

CUT = re.compile(rb"cmdunpack: record cut short at byte (\d+)\n")
ANNOTATION = re.compile(rb"^# @(\d+)$", re.MULTILINE)
MAP = re.compile(rb"(\d+) <stdin>:(\d+):(\d+) (\S+) (\d+)")
FIELDS = {"file": str, "line": int, "column": int, "offset": int, "severity": str, "code": str, "message": str}
REASON = re.compile(rb"cmdunpack: [^\n]+ at byte (\d+)(?: \([^\n]+\))?\n")
LETTER_AT = re.compile(r'"(\\x[0-9A-F]{2}|.)" \(at (\d+):(\d+)\)')


def quote(data):
    """Bytes as cmdlint shows them: each outside 0x20-0x7E, and the backslash, as \\xHH."""
    return b"".join(bytes([c]) if 0x20 <= c <= 0x7e and c != 0x5c else b"\\x%02X" % c for c in data)


class Lines:
    """The lines of an input: an offset's line and column, and back."""

    def __init__(self, data):
        self.data = data
        self.starts = [0] + [match.end() for match in re.finditer(b"\n", data)]

    def position(self, offset):
        line = bisect.bisect_right(self.starts, offset)
        return line, offset - self.starts[line - 1] + 1

    def offset(self, line, column):
        """The offset of a line and column within the input, or None."""
        if not 1 <= line <= len(self.starts):
            return None
        start = self.starts[line - 1]
        stop = self.starts[line] - 1 if line < len(self.starts) else len(self.data)
        return start + column - 1 if 1 <= column <= stop - start + 1 else None

    def window(self, offset):
        """The text form's window: the line around offset, up to 60 bytes before
        it and 40 after, cut with "...", its final carriage return left out, and
        a caret under the offset's byte."""
        line, column = self.position(offset)
        start = self.starts[line - 1]
        stop = self.starts[line] - 1 if line < len(self.starts) else len(self.data)
        low, high = max(start, offset - 60), min(stop, offset + 41)
        shown = self.data[low:high]
        if stop <= offset + 41 and high > offset and shown.endswith(b"\r"):
            shown = shown[:-1]
        source = caret = b""
        if low > start:
            source, caret = b"...", b"   "
        for at, byte in zip(range(low, high), shown):
            quoted = b"\t" if byte == 9 else quote(bytes([byte]))
            source += quoted
            if at < offset:
                caret += b"\t" if byte == 9 else b" " * len(quoted)
        if stop > offset + 41:
            source += b"..."
        return source + b"\n" + caret + b"^\n"


class Checker:
    def __init__(self, emulator, cmdpack, cmdunpack, cmdlint, cmdswap, order):
        self.emulator = shlex.split(emulator)
        self.cmdpack = cmdpack
        self.cmdunpack = cmdunpack
        self.cmdlint = cmdlint
        self.cmdswap = cmdswap
        self.other = "--big-endian" if order == "little" else "--little-endian"

    def run(self, program, data, *options):
        # In the C locale, where the text form shows every byte outside ASCII as \xHH.
        done = progress.run(self.emulator + [program, *options], input=data, capture_output=True,
                            env=dict(os.environ, LC_ALL="C"))
        return done.stdout, done.stderr, done.returncode

    def pack(self, script, packed):
        """The problems with cmdpack's run on a script, which gave packed."""
        out, err, status = packed
        if status not in (0, 1):
            return ["cmdpack status %d" % status]
        if err not in (b"", b"Bad input!\n") or (err and status != 1):
            return ["cmdpack status %d, stderr %r" % (status, err)]
        if status == 1 and not err:
            if self.run(self.cmdpack, script + b"x\n") != (out, b"", 0):
                return ["cmdpack status 1 without a message, but the input does not end in a comment"]
        if status == 0 and self.run(self.cmdpack, script + b"\np") != (out + b"p", b"", 0):
            return ["a \"p\" after the script does not add one \"p\" record"]
        script_back, unpack_err, unpack_status = self.run(self.cmdunpack, out)
        whole = out
        if unpack_status != 0:
            cut = CUT.fullmatch(unpack_err)
            if not cut or err != b"Bad input!\n":
                return ["cmdunpack on cmdpack's output (status %d, %r): %r" % (status, err, unpack_err)]
            whole = out[:int(cut.group(1))]
            if len(out) - len(whole) not in (1, 2, 6):
                return ["the last record is cut short after %d bytes, not after its letter, prefix or number"
                        % (len(out) - len(whole))]
        elif err:
            return ["cmdpack said %r, but its output ends with a whole record" % err]
        repacked = self.run(self.cmdpack, script_back)
        if repacked != (whole, b"", 0):
            return ["the whole records do not pack back to the same bytes"]
        return []

    def unpack(self, stream, unpacked):
        """The problems with cmdunpack's run on a stream, which gave unpacked."""
        script, err, status = unpacked
        if status == 0:
            end = len(stream)
            if err:
                return ["cmdunpack status 0, stderr %r" % err]
        else:
            reason = REASON.fullmatch(err)
            if status != 1 or not reason:
                return ["cmdunpack status %d, stderr %r" % (status, err)]
            end = int(reason.group(1))
        if self.run(self.cmdpack, script) != (stream[:end], b"", 0):
            return ["cmdunpack's script does not pack back to the first %d bytes" % end]
        return []

    def swap(self, stream, unpacked):
        """The problems with cmdswap's run on a stream, which cmdunpack unpacked."""
        script, err, status = unpacked
        swapped, swap_err, swap_status = self.run(self.cmdswap, stream)
        if (swap_err, swap_status) != (err.replace(b"cmdunpack: ", b"cmdswap: ", 1), status):
            return ["cmdswap status %d, stderr %r, where cmdunpack's are %d, %r" % (swap_status, swap_err, status,
                                                                                    err)]
        reason = REASON.fullmatch(err)
        end = int(reason.group(1)) if reason else len(stream)
        if len(swapped) != end:
            return ["cmdswap wrote %d bytes of a stream whose first %d cmdunpack decoded" % (len(swapped), end)]
        if self.run(self.cmdunpack, swapped, self.other) != (script, b"", 0):
            return ["cmdswap's output, read with %s, is not the script of its input" % self.other]
        if self.run(self.cmdswap, swapped, self.other) != (stream[:end], b"", 0):
            return ["cmdswap's output, swapped back, is not its input's first %d bytes" % end]
        return []

    def lint(self, script, packed):
        """The problems with cmdlint's runs on a script, which cmdpack packed."""
        out, err, status = packed
        report, lint_err, lint_status = self.run(self.cmdlint, script, "--format=json")
        if lint_err or lint_status not in (0, 1):
            return ["cmdlint status %d, stderr %r" % (lint_status, lint_err)]
        if lint_status != status:
            return ["cmdlint status %d where cmdpack's is %d" % (lint_status, status)]
        try:
            diagnostics = [json.loads(line) for line in report.decode("ascii").splitlines()]
        except (UnicodeDecodeError, ValueError) as error:
            return ["cmdlint's JSON does not read: %s" % error]
        for diagnostic in diagnostics:
            if {key: type(value) for key, value in diagnostic.items()} != FIELDS:
                return ["cmdlint's JSON has other fields: %r" % diagnostic]
        if [d["offset"] for d in diagnostics] != sorted(d["offset"] for d in diagnostics):
            return ["cmdlint's diagnostics are not in the order of their offsets"]
        if any(d["severity"] == "error" for d in diagnostics) != (status == 1):
            return ["cmdlint has an error exactly when cmdpack fails: not so"]
        lines = Lines(script)
        for d in diagnostics:
            if not 0 <= d["offset"] <= len(script) or (d["line"], d["column"]) != lines.position(d["offset"]):
                return ["cmdlint places a diagnostic at %d:%d, offset %d, which is at %r in the input"
                        % (d["line"], d["column"], d["offset"], lines.position(min(d["offset"], len(script))))]
            for letter, line, column in LETTER_AT.findall(d["message"]):
                at = lines.offset(int(line), int(column))
                if at is None or quote(script[at:at + 1]) != letter.encode("ascii"):
                    return ["cmdlint's message %r places %r at %s:%s, which holds %r"
                            % (d["message"], letter, line, column, script[at:at + 1] if at is not None else None)]
        text, lint_err, lint_status = self.run(self.cmdlint, script)
        shown = b"".join(b"<stdin>:%d:%d: %s: %s [%s]\n" % (d["line"], d["column"], d["severity"].encode(),
                                                              d["message"].encode("ascii"), d["code"].encode())
                         + lines.window(d["offset"]) for d in diagnostics)
        if (text, lint_err, lint_status) != (shown, b"", status):
            place = next((i for i, (a, b) in enumerate(zip(text, shown)) if a != b), min(len(text), len(shown)))
            return ["cmdlint's text form, status %d, stderr %r, differs from the input's windows at its byte %d:"
                    " %r where the input gives %r"
                    % (lint_status, lint_err[:200], place, text[place - 60:place + 60], shown[place - 60:place + 60])]

        listed, lint_err, lint_status = self.run(self.cmdlint, script, "--map")
        entries = [MAP.fullmatch(line) for line in listed.splitlines()]
        if not all(entries) or lint_status != status:
            return ["cmdlint --map, status %d: %r" % (lint_status, listed[:200])]
        for entry in entries:
            at = lines.offset(int(entry.group(2)), int(entry.group(3)))
            if at is None or quote(script[at:at + 1]) != entry.group(4):
                return ["cmdlint --map places %r at %s:%s, which holds %r"
                        % (entry.group(4), entry.group(2).decode(), entry.group(3).decode(),
                           script[at:at + 1] if at is not None else None)]
        annotated, unpack_err, _ = self.run(self.cmdunpack, out, "--annotate")
        offsets = [int(offset) for offset in ANNOTATION.findall(annotated)]
        cut = CUT.fullmatch(unpack_err)
        if cut:
            offsets.append(int(cut.group(1)))
        if [int(entry.group(1)) for entry in entries] != offsets:
            return ["cmdlint --map lists %r, cmdpack writes records at %r"
                    % ([int(entry.group(1)) for entry in entries][:20], offsets[:20])]
        # The bytes written of each record, the one where cmdpack stops
        # included, run up to the next record, and the last to the end of the
        # output.
        ends = offsets[1:] + [len(out)]
        for entry, end in zip(entries, ends):
            if int(entry.group(1)) + int(entry.group(5)) != end:
                return ["cmdlint --map says %s bytes are written of the record at %s, cmdpack writes %d"
                        % (entry.group(5).decode(), entry.group(1).decode(), end - int(entry.group(1)))]
        return []

    def fix(self, script):
        """cmdlint --fix on a script in a file: the fixed bytes, or None with a problem."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "s.cmd")
            with open(path, "wb") as file:
                file.write(script)
            done = progress.run(self.emulator + [self.cmdlint, "--fix", path], capture_output=True,
                                env=dict(os.environ, LC_ALL="C"))
            with open(path, "rb") as file:
                fixed = file.read()
        if done.returncode not in (0, 1) or done.stderr:
            return None, "cmdlint --fix status %d, stderr %r" % (done.returncode, done.stderr[-200:])
        return fixed, None

    def fixes(self, script, packed):
        """The problems with cmdlint --fix on a script, which cmdpack packed:
        the fixes are made once (a second --fix changes nothing); where
        cmdpack reads the script to its end, it reads the fixed one to its
        end too; the fixed script has no error that the script has not on the
        same line; on each line that the fixes change, a diagnostic of the
        script is gone; and the records of the lines that they leave as they
        are, those of a command that spans a changed line apart, are the
        script's own."""
        fixed, problem = self.fix(script)
        if problem:
            return [problem]
        if fixed == script:
            return []
        again, problem = self.fix(fixed)
        if problem:
            return [problem]
        if again != fixed:
            return ["a second cmdlint --fix changes the fixed script %r into %r" % (fixed[:200], again[:200])]
        fixed_packed = self.run(self.cmdpack, fixed)
        if packed[2] == 0 and fixed_packed[2] != 0:
            return ["cmdpack reads the script to its end, and stops on the fixed one: %r" % fixed[:200]]

        def diagnostics(data):
            report = self.run(self.cmdlint, data, "--format=json")[0].decode("ascii")
            return [json.loads(line) for line in report.splitlines()]
        before, after = diagnostics(script), diagnostics(fixed)
        new = ({(d["line"], d["code"]) for d in after if d["severity"] == "error"}
               - {(d["line"], d["code"]) for d in before if d["severity"] == "error"})
        if new:
            return ["the fixed script has errors that the script has not: %r in %r" % (sorted(new), fixed[:200])]
        old_lines, new_lines = script.split(b"\n"), fixed.split(b"\n")
        changed = {number for number, (a, b) in
                   enumerate(itertools.zip_longest(old_lines, new_lines, fillvalue=b""), 1) if a != b}
        for number in changed:
            codes_before = [d["code"] for d in before if d["line"] == number]
            codes_after = [d["code"] for d in after if d["line"] == number]
            if not any(codes_before.count(code) > codes_after.count(code) for code in codes_before):
                return ["line %d is fixed, and none of its diagnostics %r is gone: %r"
                        % (number, codes_before, fixed[:200])]
        if packed[2] == 0:
            def records(data, out):
                entries = [MAP.match(line) for line in self.run(self.cmdlint, data, "--map")[0].splitlines()]
                lines = [int(e.group(2)) for e in entries]
                kept = []
                for index, entry in enumerate(entries):
                    last = lines[index + 1] if index + 1 < len(lines) else len(data.split(b"\n"))
                    if not changed & set(range(lines[index], last + 1)):
                        start = int(entry.group(1))
                        kept.append((lines[index], out[start:start + int(entry.group(5))]))
                return kept
            if records(script, packed[0]) != records(fixed, fixed_packed[0]):
                return ["the fixed script's records of the lines it leaves as they are are not the script's: %r"
                        % fixed[:200]]
        return []

    def same_warnings(self, data):
        """The problems with cmdlint's warnings on a script with long runs of
        blanks: the codes must be those of the script with each run made one
        blank."""
        def codes(script):
            report = self.run(self.cmdlint, script, "--format=json")[0].decode("ascii")
            return [json.loads(line)["code"] for line in report.splitlines()]
        short = re.sub(rb"[ \t]+", b" ", data)
        found, wanted = codes(data), codes(short)
        if found != wanted:
            return ["cmdlint gives %r, and %r where each run of blanks is one: %r" % (found, wanted, short[:200])]
        return []

    def check(self, data):
        packed = self.run(self.cmdpack, data)
        unpacked = self.run(self.cmdunpack, data)
        return (self.pack(data, packed) + self.unpack(data, unpacked)
                + (self.swap(data, unpacked) if self.cmdswap else [])
                + (self.lint(data, packed) + self.fixes(data, packed) if self.cmdlint else []))


def tables():
    """The scripts of the case tables."""
    from notation import render
    from run_cases import read_table
    here = os.path.dirname(os.path.abspath(__file__))
    for table in ("cases.txt", "lint_cases.txt"):
        for case in read_table(os.path.join(here, table)):
            if not case["args"]:
                yield "%s: %s" % (table, case["name"]), render(case["in"])


def inputs(rng, count):
    """Seeded inputs: scripts, mangled scripts and bytes."""
    words = [b"p", b"a", b"i", b"d", b"#", b" ", b"\n", b"\t", b"\r", b"\0", b"\xff", b"-", b"+", b"0",
             b"7", b"4294967296", b"65536", b"x" * 300, b"A", b"1 2 3 4", b"hello world"]
    for index in range(count):
        kind = index % 3
        if kind == 0:
            yield b"".join(rng.choice(words) for _ in range(rng.randint(0, 40)))
        elif kind == 1:
            yield bytes(rng.getrandbits(8) for _ in range(rng.randint(0, 300)))
        else:
            pieces = [rng.choice((b"p", b"a", b"i", b"z")), b"\0", b"\x01\0\0\0", b"\x05\0\0\0", b"\n", b" ",
                      b"hi\0", b"\x00\x01", b"#"]
            yield b"".join(rng.choice(pieces) for _ in range(rng.randint(0, 30)))


def gap(rng, newlines=True):
    """White space between tokens: mostly a few bytes, now and then thousands,
    and one time in twenty-five hundreds of kilobytes."""
    size = rng.choices((1, 2, rng.randint(3, 70), rng.randint(300, 3000), rng.randint(3000, 70000),
                        rng.randint(100000, 400000)), (6, 6, 6, 4, 2, 1))[0]
    fill = rng.choice((b" ", b"\t", b" \t\r", b"\v\f ") + ((b"\n", b"\r\n", b" \n\t") if newlines else ()))
    return (fill * (size // len(fill) + 1))[:size]


def long_inputs(rng, count):
    """Scripts with long runs of white space where a position reported later
    was taken before them: after a sign, after a full text, before a number's
    digits, inside a directive and a comment, on the line of a capital letter
    that may explain it."""
    def piece():
        return rng.choice((
            lambda: b"d A " + rng.choice((b"-", b"+")) + gap(rng) + rng.choice((b"4294967296", b"5", b"x", b"")),
            lambda: b"a A" + gap(rng) + b"1" + gap(rng) + rng.choice((b"-", b"")) + gap(rng) + b"300" + gap(rng)
            + b"1" + gap(rng) + b"2001",
            lambda: b"i A 1 2 3 4 " + b"x" * rng.choice((254, 255)) + gap(rng, newlines=False)
            + rng.choice((b"\n", b"y\n", b"")),
            lambda: b"i B 1 2 3" + gap(rng) + b"65536" + gap(rng) + rng.choice((b"text", b"#t", b"")),
            lambda: b"#" + gap(rng, newlines=False) + b"cmdlint: disable=" + gap(rng, newlines=False)
            + rng.choice((b"date", b"bogus", b"number")) + gap(rng, newlines=False) + b"\n" + b"a A 1 13 1 1",
            lambda: b"# " + b"c" * rng.randint(0, 3000) + gap(rng, newlines=False) + rng.choice((b"\n", b"")),
            lambda: rng.choice((b"p", b"d 5 1", b"0x10", b"\xef\xbb\xbf", b"\0 A 1\xff", b"e F 99999999999")),
            lambda: rng.choice((b"A", b"I", b"P")) + gap(rng, newlines=False) + rng.choice((b"B", b"5", b"-"))
            + b"".join(gap(rng, newlines=False) + rng.choice((b"1", b"- 99999999999", b"+7", b"300"))
                       for _ in range(rng.randint(0, 5)))
            + gap(rng, newlines=False) + rng.choice((b"", b"x", b"text", b"# c", b"\n")),
        ))()
    for _ in range(count):
        yield b"".join(piece() + gap(rng) for _ in range(rng.randint(1, 6)))


def stopping(rng, rounds):
    """Scripts that end at a command in each way that its record can end: each
    argument missing (the input ends) or, for a number, not one (also after a
    sign, or a sign and then the end); an "i"'s text missing, past 255 bytes
    (also after blanks, or with a zero byte in it), or cut by the end of the
    input. Each after a few whole commands, in rounds with other white space
    between the tokens, now and then a run longer than any buffer's look-ahead."""
    def gap():
        return rng.choice((b" ", b" ", b"\n", b"\t", b" \r\n ", b" " * rng.randint(500, 3000),
                           b"\n" * rng.randint(500, 3000)))

    def blanks():
        return rng.choice((b" ", b"\t", b"\v\f", b" " * rng.randint(500, 3000)))

    def number(value):
        return rng.choice((value, b"-" + gap() + value, b"+" + value, b"000" + value))

    whole = (b"p", b"d Q 5", b"a B 3 7 4 2001", b"i A 17 12 25 2001 Hello", b"z # 7 # comment", b"p p")
    for _ in range(rounds):
        bad_numbers = (b"x", b"#", b"\xff", b"-x", b"+" + gap() + b"#", b"--5", b"-", b"+" + gap(), b"")
        long_texts = (b"x" * 256, b"y" * 255 + blanks() + b"z", b"w" * 10 + b"\0" + b"w" * 250, b"#" * 300)
        cut_texts = (b"t", b"Hello world ", b"v" * 255, b"u" * 255 + blanks(), b"#", b"\0")
        for letter, fields in ((b"z", 1), (b"a", 4), (b"i", 4)):
            arguments = [b"P"] + [number(b"%d" % n) for n in (7, 12, 25, 2001)][:fields]
            ends = []
            for at in range(len(arguments)):
                ends += [arguments[:at] + [way] for way in ((b"",) if at == 0 else bad_numbers)]
            if letter == b"i":
                ends += [arguments + [text] for text in (b"",) + long_texts + cut_texts]
            for tokens in ends:
                before = b"".join(rng.choice(whole) + b"\n" + gap() for _ in range(rng.randint(0, 3)))
                # The letter and its prefix run together now and then.
                start = letter + (b"" if rng.random() < 0.3 else gap())
                yield before + start + b"".join(token + gap() for token in tokens[:-1]) + tokens[-1]


def fixable(rng, count):
    """Seeded scripts of slips that have certain fixes, or nearly: numbers
    written in hexadecimal, capital letters, texts that end in blanks, a final
    comment, a byte order mark, with what comes after them changing how the
    fixed bytes read."""
    pieces = [b"d Q 0x1F", b"d Q 0x10 ", b"0x7D1", b"d Q 0x1 2 p", b"P", b"P # 12", b"P#1", b"A X 5 1 2 2001",
              b"I A 1 2 3 2001 ", b"I A 1 2 3 2001 hi", b"d Q 5 " * 60, b"i A 1 2 3 2001 hi \t", b"# end",
              b"\xef\xbb\xbf", b"\n", b"\n", b"\n", b" ", b"\r\n", b"d 5", b"p", b"a B 1 13 1 2001", b"x" * 200,
              b"i A 1 2 3 ", b"2001", b" \t \n"]
    for _ in range(count):
        yield b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 12)))


def blank_runs(rng, count):
    """Lines of a capital letter and what the small letter takes, or nearly,
    with no text and no comment, whose blanks now and then run past any
    look-ahead, after other commands on their line or before them."""
    def blank():
        return rng.choice((b" ", b"\t", b" " * rng.randint(500, 1500), b"\t" * rng.randint(300, 900)))

    numbers = (b"1", b"- 5", b"+7", b"300", b"13", b"65536", b"99999999999", b"x", b"-", b"0x1F")
    for _ in range(count):
        tokens = [rng.choice((b"A", b"I", b"P")), rng.choice((b"B", b"5", b"-"))]
        tokens += [rng.choice(numbers) for _ in range(rng.choice((4, 4, 3, 5)))]
        tokens.append(rng.choice((b"", b"\n", b"p", b"d Q 5", b"A B 1 2 3 4", b";5 1", b"//")))
        before = rng.choice((b"", b"p", b"d Q 5", b"a B 1 2 3 2001"))
        yield before + blank() + b"".join(token + blank() for token in tokens[:-1]) + tokens[-1]


def main():
    parser = runner.parser("cmdpack", "cmdunpack")
    parser.add_argument("--cmdlint")
    parser.add_argument("--cmdswap")
    parser.add_argument("mode", choices=("random", "replay"))
    parser.add_argument("what", nargs="*")
    args = parser.parse_args()
    checker = Checker(args.emulator, args.cmdpack, args.cmdunpack, args.cmdlint, args.cmdswap, args.order)

    if args.mode == "random":
        count = int(args.what[0]) if args.what else 600
        long = int(args.what[1]) if len(args.what) > 1 else 30
        randoms = ((repr(data[:60]), data) for data in inputs(random.Random(6), count))
        longs = (("long input %d, %d bytes: %r" % (index, len(data), data[:60]), data)
                 for index, data in enumerate(long_inputs(random.Random(7), long)))
        stops = (("stopping %d, %d bytes: %r" % (index, len(data), data[:60]), data)
                 for index, data in enumerate(stopping(random.Random(8), 2)))
        fixables = (("fixable %d: %r" % (index, data[:60]), data) for index, data in
                    enumerate(fixable(random.Random(10), count // 2)))
        cases = ((name, data, checker.check)
                 for name, data in itertools.chain(tables(), randoms, longs, stops, fixables))
        if args.cmdlint:
            blanks = (("blank runs %d: %r" % (index, data[:60]), data, checker.same_warnings)
                      for index, data in enumerate(blank_runs(random.Random(9), long)))
            cases = itertools.chain(cases, blanks)
    else:
        cases = ((path, open(path, "rb").read(), checker.check) for path in runner.files(args.what))
    # The checks of one input are a chain of runs; inputs are checked side by
    # side, which matters under an emulator, and reported in order.
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        return runner.report(pool.map(lambda case: (case[0], case[2](case[1])), cases))


if __name__ == "__main__":
    sys.exit(main())
