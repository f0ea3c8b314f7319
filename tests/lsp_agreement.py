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
  - the semantic tokens of the whole document stand in order, none over
    another, and their keywords are the letters of the records that cmdlint
    --map lists (none past where cmdpack stops); the tokens of a line's range
    are those of the whole document on that line, read from a checkpoint;
  - on scripts long enough for several checkpoints on any build (and one that
    stops two thirds of the way), the semantic tokens and inlay hints of
    ranges, read from the checkpoint before each, are those of the whole
    document that meet it: ranges of a screen, ranges that start inside a
    long comment or a text, or across a refill of the largest buffer;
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

import bisect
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
import runner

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


class Lines:
    """The protocol's positions of a large document's offsets, its line starts
    found once (lines end at a CRLF, a lone CR or a newline)."""

    def __init__(self, data):
        self.data = data
        self.starts = [0] + [m.end() for m in LINE_END.finditer(data)]

    def position(self, offset):
        line = bisect.bisect_right(self.starts, offset) - 1
        return {"line": line, "character": utf16(self.data[self.starts[line]:offset])}


def checkpointed(rng, size, stop=False):
    """A seeded script of about size bytes, long enough to hold several of the
    server's checkpoints on any build: commands of every kind, glued ones and
    slips, texts of 254 and 255 bytes (with the white space dropped after a
    full one, a lone CR among it or at a text's end), CRLF and lone CR line
    ends, characters of each UTF-8 length, and comments of tens of kilobytes,
    longer than a buffer, across which ranges start; where stop, cmdpack
    stops two thirds of the way, at a text past 255 bytes."""
    pieces = [
        lambda: b"d A 5\n", lambda: b"aA123 1 2 2001 ", lambda: b"p ", lambda: b"zA5zB6\r\n",
        lambda: b"A X 5 1 2 2001\n", lambda: b"d A 0x15\n", lambda: b"# cmdlint: disable=glued\n",
        lambda: b"i B -5 1 2 2001 caf\xc3\xa9 \xf0\x9f\x98\x80\r\n", lambda: b"\xc3\xa9 5\n",
        lambda: b"i C 1 2 3 2001 " + b"x" * 254 + rng.choice((b"\n", b" \r \n", b"\r  \n")),
        lambda: b"i D 1 2 3 2001 " + b"y" * 255 + rng.choice((b"\n", b"  \n", b" \r \n", b"\r\n")),
        lambda: b"# " + b"c" * rng.randint(20000, 90000) + rng.choice((b"\n", b"\r\n", b" \r d A 5\n")),
        lambda: b" " * rng.randint(1, 3000) + b"\n",
        lambda: b"A B 1 2 3" + b" " * rng.randint(1, 3000) + b"2001 # zA5\n", lambda: b"I A 1 2 3 2001 zA5zA5\n",
        lambda: b"P" + b" \t" * rng.randint(1, 2000) + b"5 7\n", lambda: b"a A 1 13 2 99zA5", lambda: b"zA4294967296 ",
        lambda: b"i A 1 2 3 2001 t \n", lambda: b"d A 5\rd B 6\v\f", lambda: b"# cmdlint: disable=text-space\n",
    ]
    weights = [100, 100, 50, 50, 30, 30, 10, 40, 30, 40, 40, 1, 20, 10, 10, 10, 20, 20, 20, 20, 10]
    parts, length = [], 0
    while length < size:
        part = rng.choices(pieces, weights)[0]()
        parts.append(part)
        length += len(part)
    if stop:
        parts.insert(len(parts) * 2 // 3, b"i E 1 2 3 2001 " + b"z" * 256 + b"\n")
    return b"".join(parts)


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

    def tokens(self, method, **params):
        """The semantic tokens of a request, each (line, character, length,
        type, modifiers)."""
        data = self.server.request("textDocument/semanticTokens/" + method,
                                   dict(params, textDocument={"uri": URI}))["data"]
        found, line, character = [], 0, 0
        for i in range(0, len(data), 5):
            line, character = line + data[i], data[i + 1] + (character if data[i] == 0 else 0)
            found.append((line, character) + tuple(data[i + 2:i + 5]))
        return found

    def semantic_tokens(self, data, entries):
        """The disagreements of the semantic tokens with cmdlint --map."""
        problems = []
        tokens = self.tokens("full")
        for before, after in zip(tokens, tokens[1:]):
            if after[:2] < (before[0], before[1] + before[2]) or before[2] == 0:
                problems.append("semantic tokens %r and %r overlap, or are out of order" % (before, after))
        letters = set()
        for entry in entries:
            place = entry.split(" ")[1]
            line, column = map(int, place.rsplit(":", 2)[-2:])
            offset = sum(len(l) + 1 for l in data.split(b"\n")[:line - 1]) + column - 1
            # A letter inside a character (after a text's 255 bytes) is that character's.
            if data[offset] & 0xc0 != 0x80:
                at = position(data, offset)
                letters.add((at["line"], at["character"]))
        keywords = set(t[:2] for t in tokens if t[3] == 0)
        if keywords != letters:
            problems.append("semantic keywords at %r, where --map gives letters at %r"
                            % (sorted(keywords - letters)[:5], sorted(letters - keywords)[:5]))
        lines = len(LINE_END.findall(data)) + 1
        for line in sorted(set(range(min(10, lines))) | set(range(max(0, lines - 5), lines))):
            ranged = self.tokens("range", range={"start": {"line": line, "character": 0},
                                                 "end": {"line": line + 1, "character": 0}})
            if ranged != [t for t in tokens if t[0] == line]:
                problems.append("the semantic tokens of line %d: %r, of the whole document %r"
                                % (line, ranged[:5], [t for t in tokens if t[0] == line][:5]))
        return problems

    def resumed(self, data, ranges):
        """The disagreements of the semantic tokens and inlay hints of ranges
        of a script, each read from the checkpoint before it, with those of the
        whole document: the tokens that meet a range, the hints that stand in
        it, its ends included."""
        lines = Lines(data)
        tokens = self.tokens("full")
        last = {"line": len(lines.starts), "character": 0}
        hints = self.server.request("textDocument/inlayHint", {
            "textDocument": {"uri": URI}, "range": {"start": {"line": 0, "character": 0}, "end": last}})
        problems = []
        for start, end in ranges:
            at, to = lines.position(start), lines.position(end)
            first, after = (at["line"], at["character"]), (to["line"], to["character"])
            want = [t for t in tokens if t[:2] < after and (t[0], t[1] + t[2]) > first]
            got = self.tokens("range", range={"start": at, "end": to})
            if got != want:
                problems.append("the semantic tokens of %d..%d (%r to %r): %r, of the whole document %r"
                                % (start, end, first, after, got[:5], want[:5]))
            want = [h for h in hints if first <= (h["position"]["line"], h["position"]["character"]) <= after]
            got = self.server.request("textDocument/inlayHint", {"textDocument": {"uri": URI},
                                                                 "range": {"start": at, "end": to}})
            if got != want:
                problems.append("the inlay hints of %d..%d (%r to %r): %r, of the whole document %r"
                                % (start, end, first, after, got[:3], want[:3]))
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
        problems += self.semantic_tokens(data, entries)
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


def ranges_in(rng, data, count):
    """Ranges of a script, as offsets at characters' starts (and never between
    the CR and the newline of a CRLF): some of a screen's lines, some short
    and some long, starting anywhere, inside a long comment, inside a text of
    254 or 255 bytes, and across each of the largest buffer's refills (64 KiB)."""
    starts = [0] + [m.end() for m in LINE_END.finditer(data)]
    inside = list(re.finditer(rb"# c{20000,}|[xy]{254,255}", data))
    found = []
    for kind in range(count):
        if kind % 5 == 0:
            line = rng.randrange(len(starts))
            found.append((starts[line], starts[min(line + 60, len(starts) - 1)]))
            continue
        if kind % 5 == 1:
            match = rng.choice(inside) if inside else None
            start = rng.randrange(match.start() + 1, match.end()) if match else rng.randrange(len(data))
        elif kind % 5 == 2:
            refill = 65536 * rng.randint(1, max(1, len(data) // 65536))
            start = max(0, refill - rng.choice((0, 1, 100, 5000)))
        else:
            start = rng.randrange(len(data))
        found.append((start, start + rng.choice((0, 1, rng.randint(2, 300), rng.randint(1000, 100000)))))

    def snapped(offset):
        offset = min(offset, len(data))
        while 0 < offset < len(data) and (data[offset] & 0xc0 == 0x80 or data[offset - 1:offset + 1] == b"\r\n"):
            offset -= 1
        return offset
    return [(snapped(start), snapped(end)) for start, end in found]


def main():
    parser = runner.parser("cmdpack", "cmdlint")
    parser.add_argument("--replay", action="append", metavar="DIR", default=[])
    parser.add_argument("--cmdfmt", help="cmdfmt, whose layout the formatting edits give")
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
    # Scripts of several checkpoints on any build, and ranges of them, each
    # read from the checkpoint before it.
    resumed = [] if args.replay else [("checkpointed %d%s" % (index, ", stopping" if stop else ""), stop)
                                      for index, stop in enumerate((False, True))]
    for index, (name, stop) in enumerate(resumed):
        rng = random.Random(19 + index)
        data = checkpointed(rng, 1700000, stop)
        agreement.set_text(data.decode("utf-8"))
        problems = agreement.resumed(data, ranges_in(rng, data, 100))
        if problems:
            failures += 1
            print("FAIL %s\n  %s" % (name, "\n  ".join(problems[:5])))
    print("%d scripts, %d disagree" % (len(scripts) + len(resumed), failures))
    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
