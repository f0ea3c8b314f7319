#!/usr/bin/env python3
"""cmdlint --lsp agrees with the command line, on the scripts of the case
tables and on seeded random ones, each opened in one server as the UTF-8 text
that an editor holds (a byte of no character becomes U+FFFD, as an editor
decodes it):
  - its diagnostics are those of cmdlint --format=json on the same bytes, in
    position order, each at its line and column converted to UTF-16 units,
    with its code, message and severity; past 1000, the first 999 and how
    many more there are, at the next one's place;
  - a hover on each record's letter gives the record's index and its offset
    in cmdpack's output as cmdlint --map lists them, and the bytes of it that
    cmdpack writes, the one where it stops included: as many as it says, and
    in the host's byte order those of cmdpack's output;
  - the inlay hints of the whole document are one for each record that
    cmdlint --map lists, with its offset and the bytes of it that cmdpack
    writes, in order, each after its letter, the one where it stops saying
    so; a range of a hint's place alone gives that hint, read from a
    checkpoint; a hover on the character before a hint (the command's last,
    or the byte where cmdpack stops) gives its record;
  - each code action's edit, applied, leaves fewer diagnostics of its code
    up to the edit's end, and one that turns a warning off leaves cmdpack's output as it was;
  - the fix-all edits, applied, give the bytes of cmdlint --fix, and on them
    no fix-all is offered;
  - the formatting edits, applied, give cmdfmt's bytes where they are UTF-8;
    where they are not, a text that cmdpack turns into the same records and
    that formats to itself; where cmdfmt fails, the request fails.

Usage: lsp_agreement.py [--order little|big] [--emulator CMD] [--cmdfmt CMDFMT] CMDPACK CMDLINT [COUNT]
         the scripts of the case tables, then COUNT seeded random ones of
         each kind, scripts of more diagnostics than the server shows, and
         generated scripts that stop in every way
       lsp_agreement.py [--order little|big] [--emulator CMD] --replay DIR [--replay DIR]... CMDPACK CMDLINT
         every file in the folders, for a fuzzer's queue
"""

import argparse
import json
import os
import random
import re
import select
import shlex
import subprocess
import sys
import tempfile

import invariants
import progress

URI = "file:///agreement.cmdscript"


class Server:
    def __init__(self, command):
        self.child = progress.start(command + ["--lsp"], stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.next_id = 0
        self.data = b""

    def send(self, message):
        body = json.dumps(dict(message, jsonrpc="2.0")).encode()
        self.child.stdin.write(b"Content-Length: %d\r\n\r\n" % len(body) + body)
        self.child.stdin.flush()

    def receive(self):
        watch = progress.Watch(self.child)
        while True:
            head, sep, rest = self.data.partition(b"\r\n\r\n")
            if sep:
                length = next(int(line.split(b":")[1]) for line in head.split(b"\r\n")
                              if line.lower().startswith(b"content-length:"))
                if len(rest) >= length:
                    self.data = rest[length:]
                    return json.loads(rest[:length])
            if not select.select([self.child.stdout], [], [], 1)[0]:
                if watch.idle():
                    raise EOFError("the server is idle, %d s without an answer" % progress.IDLE)
                continue
            chunk = os.read(self.child.stdout.fileno(), 65536)
            if not chunk:
                raise EOFError("the server ended")
            self.data += chunk

    def request(self, method, params, failing=False):
        self.next_id += 1
        self.send({"id": self.next_id, "method": method, "params": params})
        while True:
            message = self.receive()
            if message.get("id") == self.next_id:
                if "error" in message:
                    if failing:
                        return message["error"]
                    raise RuntimeError("%s: %s" % (method, message["error"]))
                return message["result"]

    def diagnostics(self):
        while True:
            message = self.receive()
            if message.get("method") == "textDocument/publishDiagnostics":
                return message["params"]["diagnostics"]


def utf16(line_bytes):
    """The UTF-16 units of the bytes of a line, a character cut short counted at its start."""
    return len(line_bytes.decode("utf-8", "ignore").encode("utf-16-le")) // 2


LINE_END = re.compile(b"\r\n|\r|\n")


def position(data, offset):
    """The protocol's position of an offset: lines end at a CRLF, a lone CR or a newline."""
    ends = [m.end() for m in LINE_END.finditer(data, 0, offset)]
    start = ends[-1] if ends else 0
    return {"line": len(ends), "character": utf16(data[start:offset])}


class Agreement:
    def __init__(self, emulator, cmdpack, cmdlint, order, cmdfmt=None):
        self.emulator = emulator
        self.cmdfmt = cmdfmt
        self.order = "x86 (little-endian)" if order == "little" else "SPARC (big-endian)"
        self.cmdpack, self.cmdlint = cmdpack, cmdlint
        self.server = Server(emulator + [cmdlint])
        self.server.request("initialize", {"capabilities": {"textDocument": {"hover": {"contentFormat": ["markdown"]}}}})
        self.server.send({"method": "initialized", "params": {}})
        self.opened = False

    def run(self, program, data, *options):
        return progress.run(self.emulator + [program, *options], input=data, capture_output=True).stdout

    def fixed(self, data):
        """The bytes of cmdlint --fix on a file of data."""
        with tempfile.TemporaryDirectory() as folder:
            path = os.path.join(folder, "s.cmd")
            with open(path, "wb") as file:
                file.write(data)
            progress.run(self.emulator + [self.cmdlint, "--fix", path], capture_output=True)
            with open(path, "rb") as file:
                return file.read()

    def rewrites(self, text, data):
        """The disagreements of the fix-all and formatting edits with cmdlint
        --fix and cmdfmt, on a script that is its own UTF-8."""
        problems = []
        actions = self.server.request("textDocument/codeAction", {
            "textDocument": {"uri": URI}, "range": {"start": {"line": 0, "character": 0},
                                                    "end": {"line": 0, "character": 0}},
            "context": {"only": ["source.fixAll"], "diagnostics": []}})
        edits = actions[0]["edit"]["changes"][URI] if actions else []
        fixed = text
        for edit in reversed(edits):
            fixed = apply(fixed, edit)[0]
        want = self.fixed(data)
        if fixed.encode() != want:
            problems.append("the fix-all edits give %r, cmdlint --fix %r" % (fixed.encode()[:200], want[:200]))
        if self.cmdfmt:
            result = self.server.request("textDocument/formatting", {
                "textDocument": {"uri": URI}, "options": {"tabSize": 4, "insertSpaces": True}}, failing=True)
            laid = progress.run(self.emulator + [self.cmdfmt], input=data, capture_output=True)
            if laid.returncode != 0:
                if isinstance(result, list):
                    problems.append("formatting gives %r, where cmdfmt fails" % result)
            elif not isinstance(result, list):
                problems.append("formatting fails, %r, where cmdfmt formats" % result)
            else:
                formatted = text
                for edit in reversed(result):
                    formatted = apply(formatted, edit)[0]
                try:
                    utf8 = laid.stdout.decode("utf-8") is not None
                except UnicodeDecodeError:
                    utf8 = False
                if utf8 and formatted.encode() != laid.stdout:
                    problems.append("the formatting edits give %r, cmdfmt %r" % (formatted.encode()[:200],
                                                                                 laid.stdout[:200]))
                if not utf8:
                    if self.run(self.cmdpack, formatted.encode()) != self.run(self.cmdpack, data):
                        problems.append("the formatting edits give %r, which cmdpack turns into other records"
                                        % formatted.encode()[:200])
                    self.set_text(formatted)
                    again = self.server.request("textDocument/formatting", {
                        "textDocument": {"uri": URI}, "options": {"tabSize": 4, "insertSpaces": True}})
                    if again:
                        problems.append("the formatting of %r is not itself: %r" % (formatted.encode()[:200], again))
        if fixed != text:
            self.set_text(fixed)
            again = self.server.request("textDocument/codeAction", {
                "textDocument": {"uri": URI}, "range": {"start": {"line": 0, "character": 0},
                                                        "end": {"line": 0, "character": 0}},
                "context": {"only": ["source.fixAll"], "diagnostics": []}})
            if again:
                problems.append("fix-all offers more on its own result %r: %r" % (fixed.encode()[:200], again))
        return problems

    def changed_hints(self, data):
        """The disagreements of the inlay hints with cmdlint --map after a
        command is typed at the start of two lines, the middle one and one
        after it, in one change, and after both are taken away: the lines of
        the second of each pair are found from what the last check left,
        which the first has changed."""
        starts = [0] + [m.end() for m in LINE_END.finditer(data)]
        first = (len(starts) - 1) // 2
        second = first + (len(starts) - 1 - first) // 2  # before the first is typed
        typed = data[:starts[first]] + b"p\n" + data[starts[first]:starts[second]] + b"p\n" + data[starts[second]:]

        def at(line):
            return {"line": line, "character": 0}

        problems = []
        for changes, now in (([{"range": {"start": at(first), "end": at(first)}, "text": "p\n"},
                               {"range": {"start": at(second + 1), "end": at(second + 1)}, "text": "p\n"}], typed),
                             ([{"range": {"start": at(first), "end": at(first + 1)}, "text": ""},
                               {"range": {"start": at(second), "end": at(second + 1)}, "text": ""}], data)):
            self.server.send({"method": "textDocument/didChange", "params": {
                "textDocument": {"uri": URI, "version": 2}, "contentChanges": changes}})
            out = self.run(self.cmdpack, now)
            entries = self.run(self.cmdlint, now, "--map").decode("ascii").splitlines()
            offsets = [int(entry.split(" ")[0]) for entry in entries] + [len(out)]
            problems += ["with \"p\" typed at lines %d and %d: %s" % (first, second, problem)
                         for problem in self.hints(now, entries, offsets, hovers=False)]
        return problems

    def hints(self, data, entries, offsets, hovers=True):
        """The disagreements of the inlay hints with cmdlint --map."""
        problems = []
        # cmdpack stops at a command where it says so, at the last one read.
        stopped = b"Bad input!" in progress.run(self.emulator + [self.cmdpack], input=data, capture_output=True).stderr
        hints = self.server.request("textDocument/inlayHint", {
            "textDocument": {"uri": URI}, "range": {"start": {"line": 0, "character": 0},
                                                    "end": {"line": len(LINE_END.findall(data)) + 1, "character": 0}}})
        if len(hints) != len(entries):
            return ["%d inlay hints, where --map lists %d records: %r" % (len(hints), len(entries), hints[:5])]
        for index, (hint, entry) in enumerate(zip(hints, entries)):
            offset, place = entry.split(" ")[:2]
            line, column = map(int, place.rsplit(":", 2)[-2:])
            letter = position(data, sum(len(l) + 1 for l in data.split(b"\n")[:line - 1]) + column - 1)
            stops = index == len(entries) - 1 and stopped
            want = "@%s +%d%s" % (offset, offsets[index + 1] - offsets[index], ", cmdpack stops here" if stops else "")
            at = hint["position"]
            if hint["label"] != want or (at["line"], at["character"]) <= (letter["line"], letter["character"]):
                problems.append("inlay hint %r at %r, where --map gives %r from %r" % (hint["label"], at, want, letter))
                continue
            if not hovers or not (index < 20 or index == len(entries) - 1):
                continue
            alone = self.server.request("textDocument/inlayHint", {"textDocument": {"uri": URI},
                                                                   "range": {"start": at, "end": at}})
            if alone != [hint]:
                problems.append("the inlay hints of the range of %r alone: %r, not %r" % (at, alone, hint))
            if at["character"] == 0:
                continue
            hover = self.server.request("textDocument/hover", {"textDocument": {"uri": URI}, "position": {
                "line": at["line"], "character": at["character"] - 1}})
            value = hover["contents"]["value"] if hover else ""
            if "**Record %d**" % index not in value:
                problems.append("hover before the inlay hint at %r: %r, where --map gives record %d"
                                % (at, value[:120], index))
        return problems

    def json_diagnostics(self, data):
        lines = self.run(self.cmdlint, data, "--format=json").decode().splitlines()
        found = [json.loads(line) for line in lines]
        return sorted(found, key=lambda d: d["offset"])

    def set_text(self, text):
        if self.opened:
            self.server.send({"method": "textDocument/didChange",
                              "params": {"textDocument": {"uri": URI, "version": 2}, "contentChanges": [{"text": text}]}})
        else:
            self.server.send({"method": "textDocument/didOpen",
                              "params": {"textDocument": {"uri": URI, "languageId": "cmdscript", "version": 1,
                                                          "text": text}}})
            self.opened = True
        return self.server.diagnostics()

    def check(self, data):
        """The disagreements on one script."""
        text = data.decode("utf-8", "replace")
        data = text.encode()
        problems = []
        published = self.set_text(text)
        expected = self.json_diagnostics(data)
        # Past 1000, the first 999 and, at the next one's place, how many
        # more there are.
        shown = len(expected) if len(expected) <= 1000 else 999
        if len(published) != min(len(expected), 1000):
            return ["%d diagnostics published, cmdlint --format=json gives %d" % (len(published), len(expected))]
        for seen, wanted in zip(published, expected[:shown]):
            at = position(data, wanted["offset"])
            want = {"start": at, "code": wanted["code"], "message": wanted["message"],
                    "severity": 1 if wanted["severity"] == "error" else 2}
            got = {"start": seen["range"]["start"], "code": seen.get("code"), "message": seen["message"],
                   "severity": seen["severity"]}
            if got != want:
                problems.append("published %r, cmdlint --format=json gives %r" % (got, want))
        if shown < len(expected):
            got = {"start": published[-1]["range"]["start"], "more": published[-1]["message"].split(" ")[0]}
            want = {"start": position(data, expected[shown]["offset"]), "more": str(len(expected) - shown)}
            if got != want:
                problems.append("published %r past the first %d, cmdlint --format=json gives %r" % (got, shown, want))
        # Hovers on the letters of the records that --map lists: the first
        # ones and the last, where cmdpack may stop.
        out = self.run(self.cmdpack, data)
        entries = self.run(self.cmdlint, data, "--map").decode("ascii").splitlines()
        offsets = [int(entry.split(" ")[0]) for entry in entries] + [len(out)]
        for index in sorted(set(range(min(20, len(entries)))) | {len(entries) - 1} - {-1}):
            offset, place = entries[index].split(" ")[:2]
            line, column = map(int, place.rsplit(":", 2)[-2:])
            start = sum(len(l) + 1 for l in data.split(b"\n")[:line - 1])
            hover = self.server.request("textDocument/hover", {"textDocument": {"uri": URI},
                                                               "position": position(data, start + column - 1)})
            value = hover["contents"]["value"] if hover else ""
            found = re.search(r"\*\*Record (\d+)\*\*.*: at offset (\d+) ", value)
            if not found or (int(found.group(1)), int(found.group(2))) != (index, int(offset)):
                problems.append("hover on %s: %r, where --map gives record %d at offset %s"
                                % (place, value[:120], index, offset))
                continue
            written = out[offsets[index]:offsets[index + 1]]
            said = re.search(r"it writes (\d+) bytes? of its record|, (\d+) bytes? long", value)
            shown = re.search(re.escape(self.order) + r":\n\n    ([0-9a-f ]*)\n", value)
            if (not said or int(said.group(1) or said.group(2)) != len(written) or not shown
                    or bytes.fromhex(shown.group(1).replace(" ", "")) != written):
                problems.append("hover on %s: %r, where cmdpack writes %s of the record"
                                % (place, value[-200:], written.hex(" ")))
        problems += self.hints(data, entries, offsets)
        problems += self.changed_hints(data)
        # Each code action's edit, applied.
        for diagnostic, wanted in zip(published[:20], expected):
            if "code" not in diagnostic:
                continue
            actions = self.server.request("textDocument/codeAction", {
                "textDocument": {"uri": URI}, "range": {"start": diagnostic["range"]["start"],
                                                        "end": diagnostic["range"]["start"]},
                "context": {"only": ["quickfix"], "diagnostics": [diagnostic]}})
            for action in actions:
                (edit,) = action["edit"]["changes"][URI]
                try:
                    after, old_end, new_end = apply(text, edit)
                except UnicodeDecodeError:
                    problems.append("%r splits a surrogate pair: %r" % (action["title"], edit))
                    continue
                # The edit changes the reading from its place on: where it ends
                # a failure, what was skipped after it is read, with diagnostics
                # of its own. Up to the edit's end, or the diagnostic after it,
                # there are fewer.
                def count(diagnostics, end):
                    return sum(d["code"] == diagnostic["code"] and d["offset"] <= end for d in diagnostics)
                end = max(old_end, wanted["offset"])
                before_count = count(expected, end)
                after = after.encode()
                after_count = count(self.json_diagnostics(after), end + new_end - old_end)
                if after_count >= before_count:
                    problems.append("%r leaves %d %s diagnostics of %d" % (action["title"], after_count,
                                                                        diagnostic["code"], before_count))
                if action["title"].startswith("Turn off") and self.run(self.cmdpack, after) != self.run(self.cmdpack,
                                                                                                         data):
                    problems.append("%r changes cmdpack's output" % action["title"])
        return problems + self.rewrites(text, data)


def apply(text, edit):
    """The text after a TextEdit in UTF-16 positions, lines ending at a CRLF, a lone CR or a newline, with the
    offsets in UTF-8 of the edit's end in the text and in the text after it."""
    parts = re.split("(\r\n|\r|\n)", text)
    lines, ends = parts[0::2], parts[1::2] + [""]

    def index(p):
        if p["line"] >= len(lines):
            return len(text)
        before = sum(len(l) + len(e) for l, e in zip(lines[:p["line"]], ends))
        return before + len(lines[p["line"]].encode("utf-16-le")[:2 * p["character"]].decode("utf-16-le"))

    start, end = index(edit["range"]["start"]), index(edit["range"]["end"])
    edited = text[:start] + edit["newText"]
    return edited + text[end:], len(text[:end].encode()), len(edited.encode())


def characters(rng, count):
    """Seeded scripts with characters of each UTF-8 length before their slips."""
    words = ["p", "a", "i", "d", "A", "#", " ", "\n", "\t", "\r\n", "\r", "5", "13", "2001", "4294967296", "x",
             "\u00e9", "\u20ac", "\U0001F600", "caf\u00e9 \U0001F600 ", "a B 1 13 2 2001", "i C 1 2 3 2001 \u00e9 "]
    for _ in range(count):
        yield "".join(rng.choice(words) for _ in range(rng.randint(1, 60))).encode()


def crowded(rng, count):
    """Seeded scripts of more diagnostics than the server shows, with warnings
    past them that it only counts: glued numbers most, some turned off or on a
    line that its letter explains, and errors."""
    pieces = ["zA5", "zA5 ", "d 5 1 ", "# cmdlint: disable=glued\n", "I A 1 2 3 2001 zA5zA5zA5\n",
              "A B 1 2 3" + " " * 600 + "2001 # zA5\n", "a A 1 13 2 99zA5", "d A 0x1F ", "zA4294967296z",
              "i A 1 2 3 2001 t \n", "d A x\n", "\r\n", "\n"]
    for _ in range(count):
        yield ("zA5" * rng.randint(900, 1100) + "".join(rng.choice(pieces) for _ in range(rng.randint(1, 400)))).encode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("--order", choices=("little", "big"), default=sys.byteorder,
                        help="the byte order of the programs' host")
    parser.add_argument("--replay", action="append", metavar="DIR", default=[])
    parser.add_argument("--cmdfmt", help="cmdfmt, whose layout the formatting edits give")
    parser.add_argument("cmdpack")
    parser.add_argument("cmdlint")
    parser.add_argument("count", type=int, nargs="?", default=300)
    args = parser.parse_args()
    agreement = Agreement(shlex.split(args.emulator), args.cmdpack, args.cmdlint, args.order, args.cmdfmt)
    if args.replay:
        files = sorted(os.path.join(folder, name) for folder in args.replay for name in os.listdir(folder)
                       if os.path.isfile(os.path.join(folder, name)))
        scripts = [(path, open(path, "rb").read()) for path in files]
    else:
        scripts = list(invariants.tables()) + [(repr(data[:60]), data)
                                                for data in invariants.inputs(random.Random(15), args.count)]
        scripts += [(repr(data[:60]), data) for data in characters(random.Random(16), args.count)]
        scripts += [("crowded %d" % index, data) for index, data in enumerate(crowded(random.Random(18), 10))]
        scripts += [("stopping %d: %r" % (index, data[:60]), data)
                    for index, data in enumerate(invariants.stopping(random.Random(17), 1))]
    failures = 0
    for name, data in scripts:
        problems = agreement.check(data)
        if problems:
            failures += 1
            print("FAIL %s\n  %s" % (name, "\n  ".join(problems[:5])))
    print("%d scripts, %d disagree" % (len(scripts), failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
