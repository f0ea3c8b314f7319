#!/usr/bin/env python3
"""The checker's tokens, as token-stream prints them, on any bytes:
  - they follow each other from the first byte of the input to its end, each
    of at least one byte, so that joined they give the input back;
  - each holds what its kind holds (a letter and a prefix one byte that is not
    white space, a number's sign or digits, a text of its line of at most 255
    bytes, a comment up to its newline, a directive where it reads as one, a
    run of white space of one line, a newline), and they come in cmdpack's
    order: a letter or a comment where a command letter is expected, then the
    letter's arguments, and past the stop last, from the byte where cmdpack
    stops, only where it stops on one (cmdlint's error is "number" or
    "text-long"); where it stops at the end of the input, the tokens end
    inside a command or a comment;
  - the letters before the stop are those that cmdlint --map lists, at its
    lines and columns, one for one;
  - each diagnostic of cmdlint, up to the stop, stands where its code says, in
    a token of the kind it is about (a glued number's at the token after the
    digits, a text's trailing blank inside the text, ...);
  - the programs built with smaller input buffers, where every token straddles
    refills, print the same tokens.

Usage: tokens.py [--emulator CMD] TOKEN-STREAM CMDLINT COUNT LONG [TOKEN-STREAM-SMALL...]
    checks the scripts of the case tables, COUNT seeded inputs and LONG
    scripts with long runs of white space (invariants.py's), and the fuzzers'
    seeds of long runs.
"""

import argparse
import bisect
import concurrent.futures
import itertools
import json
import os
import random
import re
import shlex
import sys

import invariants
import progress
import runner

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "fuzz"))
import seeds  # noqa: E402

WHITE = b" \t\n\v\f\r"
FIELDS = ("number", "month", "day", "year")
DIRECTIVE = re.compile(rb"#[ \t]*cmdlint:[ \t]*disable[ \t]*=[ \t]*[a-z-]+(?:[ \t]*,[ \t]*[a-z-]+)*[ \t\v\f\r]*")


def blank(data):
    return all(c in WHITE for c in data)


def holds(kind, data):
    """Whether a token's bytes are of its kind."""
    if kind in ("letter", "prefix"):
        return len(data) == 1 and not blank(data)
    if kind in FIELDS:
        return data in (b"+", b"-") or data.isdigit()
    if kind == "text":
        return 1 <= len(data) <= 255 and b"\n" not in data and data[0] not in WHITE
    if kind in ("comment", "directive"):
        directive = bool(DIRECTIVE.fullmatch(data)) and len(data) - 1 <= 512
        return data[:1] == b"#" and b"\n" not in data and directive == (kind == "directive")
    if kind == "white":
        return data != b"" and blank(data) and b"\n" not in data
    if kind == "newline":
        return data == b"\n"
    return kind == "past"


def order(data, tokens):
    """The problems with the order of the tokens other than white space, as
    cmdpack reads a script; and whether the input ends inside a command."""
    expected, letter, signed = "letter", None, False
    for index, (kind, start, end) in enumerate(tokens):
        if kind in ("white", "newline"):
            continue
        if kind == "past":
            if index != len(tokens) - 1:
                return "past the stop at %d is not the last token" % start, False
            return None, False
        if kind != expected and not (expected == "letter" and kind in ("comment", "directive")):
            return "a %s at %d where a %s is expected" % (kind, start, expected), False
        sign = kind in FIELDS and data[start:end] in (b"+", b"-")
        if sign and signed:
            return "the sign at %d follows a sign" % start, False
        signed = sign
        if kind == "letter":
            letter = data[start:end]
            expected = "letter" if letter == b"p" else "prefix"
        elif kind == "prefix":
            expected = "number"
        elif kind in FIELDS and not sign:
            dated, field = letter in (b"a", b"i"), FIELDS.index(kind)
            expected = (FIELDS[field + 1] if dated and field < 3 else "text" if letter == b"i" and field == 3
                        else "letter")
        elif kind == "text":
            expected = "letter"
    return None, expected != "letter"


class Stream:
    def __init__(self, data, tokens):
        self.data, self.tokens = data, tokens
        self.starts = {start: index for index, (_, start, _) in enumerate(tokens)}
        self.ends = {end: index for index, (_, _, end) in enumerate(tokens)}

        self.offsets = [start for _, start, _ in tokens]

    def at(self, offset):
        """The index of the token that holds the byte at an offset, or None."""
        index = bisect.bisect_right(self.offsets, offset) - 1
        return index if index >= 0 and offset < self.tokens[index][2] else None

    def starts_with(self, offset, *kinds):
        index = self.starts.get(offset)
        return index is not None and self.tokens[index][0] in kinds

    def within(self, offset, kind, bytes_):
        index = self.at(offset)
        return index is not None and self.tokens[index][0] == kind and self.data[offset] in bytes_

    def significant_before(self, offset):
        """The last token before an offset that is not white space."""
        for kind, start, end in reversed(self.tokens):
            if end <= offset and kind not in ("white", "newline"):
                return kind, start, end
        return None


def glued(s, offset):
    index = s.ends.get(offset)
    return index is not None and s.tokens[index][0] in FIELDS and s.data[s.tokens[index][1]:offset].isdigit()


def text_line(s, offset):
    if not s.starts_with(offset, "text"):
        return False
    index = s.starts[offset]
    year = max(i for i in range(index) if s.tokens[i][0] == "year")
    return any(kind == "newline" for kind, _, _ in s.tokens[year:index])


def text_cut(s, offset):
    before = s.significant_before(offset)
    return (s.starts_with(offset, "white") and before is not None and before[0] == "text"
            and before[2] - before[1] == 255 and s.tokens[s.starts[offset] - 1][2] == offset)


def past_at(s, offset):
    return s.tokens and s.tokens[-1][0] == "past" and s.tokens[-1][1] == offset


def number(s, offset):
    """At the stop, or at the end of the last token on the command's line before it."""
    if not s.tokens or s.tokens[-1][0] != "past":
        return False
    stop = s.tokens[-1][1]
    index = s.ends.get(offset)
    return offset == stop or (index is not None and s.tokens[index][0] not in ("white", "newline")
                              and all(kind in ("white", "newline") for kind, _, _ in s.tokens[index + 1:-1]))


def text_long(s, offset):
    before = s.significant_before(offset)
    return past_at(s, offset) and before is not None and before[0] == "text" and before[2] - before[1] == 255


def missing(s, offset):
    """The input ends inside a command: at its end, or where the last token before it ends."""
    return ((not s.tokens or s.tokens[-1][0] != "past")
            and (offset == len(s.data) or (offset in s.ends and s.tokens[s.ends[offset]][0] not in ("white", "newline"))
                 and all(kind in ("white", "newline") for kind, _, _ in s.tokens[s.ends[offset] + 1:])))


# Where each code's diagnostic stands among the tokens.
PLACES = {
    "missing": missing,
    "number": number,
    "text-long": text_long,
    "comment-eof": lambda s, o: (s.starts_with(o, "comment") and s.starts[o] == len(s.tokens) - 1
                                 and s.tokens[-1][2] == len(s.data)),
    "wrap": lambda s, o: s.starts_with(o, *FIELDS),
    "byte": lambda s, o: s.starts_with(o, "month", "day"),
    "date": lambda s, o: s.starts_with(o, "month", "day", "year"),
    "year": lambda s, o: s.starts_with(o, "year"),
    "glued": glued,
    "text-line": text_line,
    "text-hash": lambda s, o: s.within(o, "text", b"#"),
    "text-nul": lambda s, o: s.within(o, "text", b"\0"),
    "text-space": lambda s, o: s.within(o, "text", WHITE),
    "crlf": lambda s, o: s.within(o, "text", b"\r"),
    "line-ends": lambda s, o: s.starts_with(o, "newline") or (s.data[o:o + 1] == b"\r" and s.starts_with(o + 1, "newline")),
    "text-cut": text_cut,
    "prefix-digit": lambda s, o: s.starts_with(o, "prefix"),
    "letter-digit": lambda s, o: s.starts_with(o, "letter"),
    "letter-byte": lambda s, o: s.starts_with(o, "letter"),
    "letter-case": lambda s, o: s.starts_with(o, "letter"),
    "comment": lambda s, o: s.starts_with(o, "letter"),
    "directive": lambda s, o: o == len(s.data) or (s.at(o) is not None and s.tokens[s.at(o)][0] in ("comment",
                                                                                                    "directive")),
}


class Checker:
    def __init__(self, emulator, stream, cmdlint, smaller):
        self.emulator = shlex.split(emulator)
        self.stream, self.cmdlint, self.smaller = stream, cmdlint, smaller

    def run(self, program, data, *options):
        done = progress.run(self.emulator + [program, *options], input=data, capture_output=True,
                            env=dict(os.environ, LC_ALL="C"))
        return done.stdout, done.stderr, done.returncode

    def tokens(self, program, data):
        out, err, status = self.run(program, data)
        if status != 0 or err:
            return None, "%s: status %d, stderr %r" % (program, status, err[:200])
        tokens = []
        for line in out.decode("ascii").splitlines():
            kind, start, end = line.split()
            tokens.append((kind, int(start), int(end)))
        return tokens, None

    def check(self, data):
        tokens, problem = self.tokens(self.stream, data)
        if problem:
            return [problem]
        at, last = 0, None
        for kind, start, end in tokens:
            if kind == last == "white":
                return ["the white space at %d follows white space: a run is one token" % start]
            last = kind
            if start != at or end <= start:
                return ["the token %s %d-%d does not follow the one before, which ends at %d" % (kind, start, end, at)]
            if not holds(kind, data[start:end]):
                return ["the token %s %d-%d holds %r" % (kind, start, end, data[start:end][:80])]
            at = end
        if at != len(data):
            return ["the tokens end at %d, the input at %d" % (at, len(data))]
        problem, inside = order(data, tokens)
        if problem:
            return [problem]

        report = self.run(self.cmdlint, data, "--format=json")[0].decode("ascii")
        diagnostics = [json.loads(line) for line in report.splitlines()]
        errors = [d for d in diagnostics if d["severity"] == "error"]
        past = tokens[-1][0] == "past" if tokens else False
        if past != (bool(errors) and errors[0]["code"] in ("number", "text-long")):
            return ["a token past the stop: %s; cmdlint's first error: %r" % (past, errors[:1])]
        if not past and bool(errors) != (inside or (bool(tokens) and tokens[-1][0] == "comment"
                                                    and not data.endswith(b"\n"))):
            return ["the tokens end inside a command or a comment: %s; cmdlint's errors: %r" % (inside, errors[:1])]
        stream = Stream(data, tokens)
        stop = tokens[-1][1] if past else len(data)
        for d in diagnostics:
            if (d["offset"] > stop or (d["offset"] == stop and past and d["code"] not in ("number", "text-long",
                                                                                          "glued"))
                    or (d["severity"] == "error" and d is not errors[0])):
                continue
            if not PLACES[d["code"]](stream, d["offset"]):
                index = stream.at(d["offset"])
                return ["cmdlint's %s at %d stands in %r" % (d["code"], d["offset"],
                                                              tokens[index] if index is not None else None)]

        listed = self.run(self.cmdlint, data, "--map")[0]
        lines = invariants.Lines(data)
        mapped = [lines.offset(int(entry.group(2)), int(entry.group(3)))
                  for entry in map(invariants.MAP.fullmatch, listed.splitlines())]
        letters = [start for kind, start, _ in tokens if kind == "letter"]
        if mapped != letters:
            return ["cmdlint --map lists letters at %r, the tokens at %r" % (mapped[:20], letters[:20])]

        for program in self.smaller:
            theirs, problem = self.tokens(program, data)
            if problem:
                return [problem]
            if theirs != tokens:
                place = next((i for i, (a, b) in enumerate(zip(tokens, theirs)) if a != b),
                             min(len(tokens), len(theirs)))
                return ["%s gives %r at token %d, where the default buffer gives %r"
                        % (program, theirs[place:place + 3], place, tokens[place:place + 3])]
        return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("stream")
    parser.add_argument("cmdlint")
    parser.add_argument("count", type=int)
    parser.add_argument("long", type=int)
    parser.add_argument("smaller", nargs="*")
    args = parser.parse_args()
    checker = Checker(args.emulator, args.stream, args.cmdlint, args.smaller)
    cases = itertools.chain(
        invariants.tables(),
        ((repr(data[:60]), data) for data in invariants.inputs(random.Random(16), args.count)),
        (("long input %d: %r" % (i, data[:60]), data)
         for i, data in enumerate(invariants.long_inputs(random.Random(17), args.long))),
        (("stopping %d: %r" % (i, data[:60]), data)
         for i, data in enumerate(invariants.stopping(random.Random(18), 1))),
        (("fixable %d: %r" % (i, data[:60]), data)
         for i, data in enumerate(invariants.fixable(random.Random(19), args.count // 2))),
        (("blank runs %d: %r" % (i, data[:60]), data)
         for i, data in enumerate(invariants.blank_runs(random.Random(20), args.long))),
        (("long run %d: %r" % (i, data[:60]), data) for i, data in enumerate(seeds.LONG_RUNS)))
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        return runner.report(pool.map(lambda case: (case[0], checker.check(case[1])), cases))


if __name__ == "__main__":
    sys.exit(main())
