#!/usr/bin/env python3
"""What the programs that rewrite a script promise, on any bytes: cmdfmt,
cmdlint --fix, and the language server's formatting and fix-all.

- cmdfmt: where cmdpack reads the script to its end, the formatted script
  packs to the same records and formatting it again changes nothing; where
  cmdpack stops, status 1 and nothing written.
- cmdlint --fix: a script that cmdpack reads to its end is still read to its
  end once fixed.
- The server, on a script that is UTF-8 (the text an editor holds): its
  formatting's edits, applied, give cmdfmt's bytes, and its fix-all's give
  those of --fix. Where those bytes are not UTF-8, which no edit can carry,
  the edits applied still pack to the script's records (formatting) and put
  no replacement character in (both).

Usage: rewrites.py [--emulator CMD] CMDPACK CMDFMT CMDLINT DIR...
         every file in the folders, for a fuzzer's queue
"""

import argparse
import concurrent.futures
import os
import shlex
import sys
import tempfile
import threading

import progress
from lsp_agreement import Server, apply

URI = "file:///rewrites.cmdscript"


class Rewrites:
    def __init__(self, emulator, cmdpack, cmdfmt, cmdlint, scratch):
        self.emulator = emulator
        self.cmdpack, self.cmdfmt, self.cmdlint = cmdpack, cmdfmt, cmdlint
        self.scratch = scratch
        self.local = threading.local()

    def run(self, command, data=b""):
        done = progress.run(self.emulator + command, input=data, capture_output=True)
        return done.stdout, done.stderr, done.returncode

    def server(self):
        """This thread's server, which holds one document at a time."""
        if not hasattr(self.local, "server"):
            server = Server(self.emulator + [self.cmdlint])
            server.request("initialize", {"capabilities": {}})
            server.send({"method": "initialized", "params": {}})
            self.local.server, self.local.version = server, 0
        return self.local.server

    def fixed(self, data):
        """The bytes that cmdlint --fix leaves in a file of the script."""
        with tempfile.NamedTemporaryFile(dir=self.scratch, suffix=".cmdscript", delete=False) as file:
            file.write(data)
        try:
            _, err, status = self.run([self.cmdlint, "--fix", file.name])
            with open(file.name, "rb") as left:
                return left.read(), err, status
        finally:
            os.unlink(file.name)

    def check(self, data):
        problems = []
        packed, _, packed_status = self.run([self.cmdpack], data)
        formatted, err, status = self.run([self.cmdfmt], data)
        if packed_status != 0:
            if status != 1 or formatted:
                problems.append("cmdpack stops, but cmdfmt exits %d with %d bytes out: %r"
                                % (status, len(formatted), err[:200]))
        elif status != 0:
            problems.append("cmdpack reads it to its end, but cmdfmt exits %d: %r" % (status, err[:200]))
        else:
            repacked, _, repacked_status = self.run([self.cmdpack], formatted)
            if (repacked, repacked_status) != (packed, 0):
                problems.append("cmdfmt's script %r packs to other records (status %d)"
                                % (formatted[:200], repacked_status))
            again = self.run([self.cmdfmt], formatted)
            if again[0] != formatted or again[2] != 0:
                problems.append("formatting cmdfmt's script %r again changes it (status %d): %r"
                                % (formatted[:200], again[2], again[0][:200]))

        fixed, fix_err, fix_status = self.fixed(data)
        if fix_status not in (0, 1):
            problems.append("cmdlint --fix exits %d: %r" % (fix_status, fix_err[:200]))
        elif packed_status == 0 and self.run([self.cmdpack], fixed)[2] != 0:
            problems.append("cmdpack reads the script to its end, but stops on what --fix made of it: %r"
                            % fixed[:200])

        try:
            text = data.decode("utf-8")
        except UnicodeDecodeError:
            return problems
        server = self.server()
        self.local.version += 1
        if self.local.version == 1:
            server.send({"method": "textDocument/didOpen",
                         "params": {"textDocument": {"uri": URI, "languageId": "cmdscript", "version": 1,
                                                     "text": text}}})
        else:
            server.send({"method": "textDocument/didChange",
                         "params": {"textDocument": {"uri": URI, "version": self.local.version},
                                    "contentChanges": [{"text": text}]}})
        server.diagnostics()
        try:
            edits = server.request("textDocument/formatting", {"textDocument": {"uri": URI},
                                                               "options": {"tabSize": 4, "insertSpaces": True}})
            failed = None
        except RuntimeError as error:
            edits, failed = [], str(error)
        if packed_status != 0:
            if failed is None:
                problems.append("cmdpack stops, but the server formats it: %r" % edits)
        elif failed is not None:
            problems.append("cmdpack reads it to its end, but the server does not format it: %s" % failed)
        else:
            problems += self.applied("the formatting", text, edits or [], formatted, packed)

        actions = server.request("textDocument/codeAction", {
            "textDocument": {"uri": URI},
            "range": {"start": {"line": 0, "character": 0}, "end": {"line": 0, "character": 0}},
            "context": {"diagnostics": [], "only": ["source.fixAll.cmdlint"]}})
        edits = [edit for action in actions for edit in action["edit"]["changes"][URI]]
        if fix_status in (0, 1):
            problems += self.applied("the fix-all", text, edits, fixed, None)
        return problems

    def applied(self, what, text, edits, wanted, packed):
        """The problems with a request's edits of a text, which are to give
        the bytes wanted: where those are not UTF-8, to pack to packed (where
        given) with no replacement character put in."""
        edits = sorted(edits, key=lambda e: (e["range"]["start"]["line"], e["range"]["start"]["character"]))
        after = text
        try:
            for edit in reversed(edits):
                after = apply(after, edit)[0]
        except UnicodeDecodeError:
            return ["%s splits a surrogate pair: %r" % (what, edits[:5])]
        result = after.encode()
        try:
            wanted.decode("utf-8")
        except UnicodeDecodeError:
            problems = []
            if after.count("\ufffd") > text.count("\ufffd"):
                problems.append("%s puts a replacement character in: %r" % (what, result[:200]))
            if packed is not None and self.run([self.cmdpack], result)[0] != packed:
                problems.append("%s, applied, packs to other records: %r" % (what, result[:200]))
            return problems
        if result != wanted:
            return ["%s, applied, gives %r, where the command line writes %r" % (what, result[:200], wanted[:200])]
        return []


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--emulator", default="")
    parser.add_argument("cmdpack")
    parser.add_argument("cmdfmt")
    parser.add_argument("cmdlint")
    parser.add_argument("folders", nargs="+")
    args = parser.parse_args()
    files = sorted(os.path.join(folder, name) for folder in args.folders for name in os.listdir(folder)
                   if os.path.isfile(os.path.join(folder, name)))
    passed = failed = 0
    with tempfile.TemporaryDirectory(prefix="rewrites.") as scratch:
        rewrites = Rewrites(shlex.split(args.emulator), os.path.abspath(args.cmdpack), os.path.abspath(args.cmdfmt),
                            os.path.abspath(args.cmdlint), scratch)
        with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
            for path, problems in pool.map(lambda p: (p, rewrites.check(open(p, "rb").read())), files):
                if problems:
                    failed += 1
                    print("FAIL %s" % path)
                    for problem in problems:
                        print("  " + problem)
                else:
                    passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
