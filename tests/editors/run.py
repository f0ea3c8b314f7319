#!/usr/bin/env python3
"""cmdlint's language server in a real editor: Neovim headless, or Emacs with
eglot in a terminal under tmux.

    run.py --editor nvim|emacs CMDPACK CMDUNPACK CMDLINT SERVER [ARG]...

The editor opens slips.cmdscript with the set-up the README gives, and a script
of its own (nvim.lua, eglot.el) waits for the diagnostics, hovers, applies a
code action and types; it writes what it saw to a file, and this checks it.
Every expectation comes from the programs themselves: the diagnostics from
`cmdlint --format=json` on the same bytes, a record's bytes from cmdpack and
`cmdunpack --hex`. Both editors offer no position encoding, so positions are in
UTF-16 units. A missing editor skips (status 77), but not under CI=true.
"""
import argparse
import json
import os
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SKIP = 77
WAIT = 120      # seconds the editor scripts wait for each state
TOTAL = 900     # seconds for a whole run, every wait included

# What the editor does, as the expected text after each step.
ACTION = ("date", 6)     # the code action for this warning on this line (1-based)
TYPED = [                # (line, where, text): typed at the end or the start of a line
    (3, "end", "x"),     # after the text's multibyte bytes: its trailing blank goes
    (5, "start", "a E 1 2 40 2001 "),  # a new slip in front of multibyte bytes
]
# Where a hover is asked for: at the first byte of a string on a line (from 1),
# and whether it has one. The first two are on one command, the "i" after "é".
HOVERS = [
    (5, "i A", True),    # its letter
    (5, "\U0001F600", True),  # the emoji, the last character of its text
    (1, "Slips", False), # a comment
    (6, "  a", False),   # the white space that indents a command
]

# The groups of a record that are integers, which a big-endian host writes the
# other way round, by command letter: number, and for "a" the year, for "i" the
# text's length and the year.
INTEGER_GROUPS = {"a": (2, 5), "i": (2, 3, 7), "p": ()}


def fail(message):
    print("FAIL: " + message, file=sys.stderr)
    sys.exit(1)


def lint(cmdlint, text, workdir):
    """cmdlint's diagnostics for TEXT, each with its LSP position in UTF-16 units."""
    path = os.path.join(workdir, "lint-input")
    with open(path, "wb") as f:
        f.write(text)
    out = subprocess.run([cmdlint, "--format=json", path], capture_output=True, check=False).stdout
    lines = text.split(b"\n")
    result = []
    for row in out.decode().splitlines():
        d = json.loads(row)
        before = lines[d["line"] - 1][:d["column"] - 1]
        result.append({
            "line": d["line"] - 1,
            "character": len(before.decode("utf-8").encode("utf-16-le")) // 2,
            "byte": d["column"] - 1,
            "severity": 1 if d["severity"] == "error" else 2,
            "code": d["code"],
            "message": d["message"],
        })
    return result


def key(d):
    """How the editor scripts tell the diagnostics they wait for: line:character:code."""
    return "%d:%d:%s" % (d["line"], d["character"], d["code"])


def keys(diagnostics):
    return sorted(key(d) for d in diagnostics)


def hex_lines(cmdpack, cmdunpack, command):
    """The little- and big-endian groups of COMMAND's record, as cmdunpack --hex writes them."""
    packed = subprocess.run([cmdpack], input=command + b"\n", capture_output=True, check=True).stdout
    out = subprocess.run([cmdunpack, "--hex"], input=packed, capture_output=True, check=True).stdout
    groups = out.decode("utf-8", "replace").splitlines()[0].split()[2:]
    integers = INTEGER_GROUPS.get(chr(int(groups[0], 16)), (2,))
    swapped = ["".join(reversed([g[i:i + 2] for i in range(0, len(g), 2)])) if n in integers else g
               for n, g in enumerate(groups)]
    return " ".join(groups), " ".join(swapped)


def edit_steps(original):
    """The text after the code action and after the typing."""
    lines = original.split(b"\n")
    code, number = ACTION
    line = lines[number - 1]
    indent = line[:len(line) - len(line.lstrip(b" \t"))]
    lines.insert(number - 1, indent + b"# cmdlint: disable=" + code.encode())
    after_action = b"\n".join(lines)
    for number, where, text in TYPED:
        lines[number - 1] = lines[number - 1] + text.encode() if where == "end" else text.encode() + lines[number - 1]
    return after_action, b"\n".join(lines)


def check_diagnostics(step, expected, seen):
    raw, placed = seen["raw"], seen["placed"]
    if keys(raw) != keys(expected):
        fail("%s: the server published (line:character:code, from 0, UTF-16)\n  %s\nwhere cmdlint --format=json "
             "gives\n  %s" % (step, keys(raw), keys(expected)))
    by_key = {key(d): d for d in expected}
    for d in raw:
        want = by_key[key(d)]
        got = (d.get("severity"), d.get("source"), d.get("message"))
        if got != (want["severity"], "cmdlint", want["message"]):
            fail("%s: %s has severity, source and message %r, not %r"
                 % (step, key(d), got, (want["severity"], "cmdlint", want["message"])))
        end = (d["end_line"], d["end_character"])
        if end <= (d["line"], d["character"]):
            fail("%s: %s ends at %s, not after its start: eglot then guesses another place for it" % (step, key(d), end))
    places = sorted((d["line"], d["byte"]) for d in expected)
    if sorted((d["line"], d["byte"]) for d in placed) != places:
        fail("%s: the editor put the diagnostics at (line, byte column, from 0) %s, where cmdlint has %s"
             % (step, sorted((d["line"], d["byte"]) for d in placed), places))


def check(results, expected, little, big):
    if results.get("error"):
        fail("the editor script stopped: " + results["error"])
    for step in ("open", "action", "typed"):
        if step not in results:
            fail("the editor script did not get to the step '%s'" % step)
        if results[step]["text"].encode() != expected[step]["text"]:
            fail("%s: the buffer holds\n%s\nwhere it should hold\n%s"
                 % (step, results[step]["text"], expected[step]["text"].decode()))
        check_diagnostics(step, expected[step]["diagnostics"], results[step])
        if step == "open":
            check_hovers(results["hovers"], little, big)
        if step == "action":
            title = "Turn off %s for this command" % ACTION[0]
            if title not in results["action_titles"]:
                fail("no code action titled %r among %r" % (title, results["action_titles"]))


def check_hovers(hovers, little, big):
    for (line, at, has), seen in zip(HOVERS, hovers):
        where = "hover at %r on line %d" % (at, line)
        if not has:
            if seen is not None:
                fail("%s, on no command, has %r: it should have none" % (where, seen))
            continue
        if seen is None:
            fail("%s, on a command, has none" % where)
        # Markdown or plain text, as the client asks (eglot without
        # markdown-mode asks for plain text), and plain text without markup.
        if seen.get("kind") not in ("markdown", "plaintext"):
            fail("%s is of kind %r, not markdown or plaintext" % (where, seen.get("kind")))
        text = seen["value"]
        if seen["kind"] == "plaintext" and "**" in text:
            fail("%s is plain text with Markdown in it:\n%s" % (where, text))
        lines = text.splitlines()
        with_little = [n for n, l in enumerate(lines) if little in l]
        with_big = [n for n, l in enumerate(lines) if big in l]
        if not with_little or not with_big or set(with_little) == set(with_big):
            fail("%s should show the record as\n  %s (x86, little-endian) and\n  %s (SPARC, big-endian)\n"
                 "on lines of their own, and shows\n%s" % (where, little, big, text))


def run_nvim(config, workdir):
    env = dict(os.environ, CMDLINT_EDITOR_TEST=config)
    try:
        done = subprocess.run(["nvim", "--headless", "--clean", "-c", "luafile " + os.path.join(HERE, "nvim.lua")],
                              env=env, cwd=workdir, stdin=subprocess.DEVNULL, capture_output=True, timeout=TOTAL)
    except subprocess.TimeoutExpired:
        fail("nvim did not end within %d s" % TOTAL)
    if done.returncode != 0:
        fail("nvim ended with status %d: %s" % (done.returncode, (done.stdout + done.stderr).decode("utf-8", "replace")))


def run_emacs(config, workdir, results):
    """Emacs in a tmux terminal of its own, which types what TYPED says when eglot.el asks for it."""
    tmux = ["tmux", "-L", "cmdlint-eglot-%d" % os.getpid(), "-f", "/dev/null"]
    command = "cd %s && CMDLINT_EDITOR_TEST=%s LANG=C.UTF-8 emacs -q --no-site-file -nw -l %s" % (
        shlex.quote(workdir), shlex.quote(config), shlex.quote(os.path.join(HERE, "eglot.el")))
    ready = os.path.join(workdir, "ready-to-type")
    typed = False
    try:
        subprocess.run(tmux + ["new-session", "-d", "-s", "test", "-x", "160", "-y", "40", command,
                               ";", "set-option", "-g", "remain-on-exit", "on"], check=True)
        deadline = time.monotonic() + TOTAL
        while not os.path.exists(results):
            if time.monotonic() > deadline:
                fail("emacs did not finish within %d s; its screen:\n%s" % (TOTAL, screen(tmux)))
            dead = subprocess.run(tmux + ["display-message", "-p", "-t", "test", "#{pane_dead}"],
                                  capture_output=True, text=True, check=False).stdout.strip()
            if dead == "1" and not os.path.exists(results):
                fail("emacs ended without its results; its screen:\n%s" % screen(tmux))
            if os.path.exists(ready) and not typed:
                type_keys(tmux)
                typed = True
            time.sleep(0.2)
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True, check=False)


def type_keys(tmux):
    """TYPED as keystrokes: from the top of the buffer down to each line, then its text."""
    send = lambda *keys: subprocess.run(tmux + ["send-keys", "-t", "test"] + list(keys), check=True)
    send("M-<")
    line = 1
    for number, where, text in TYPED:
        for _ in range(number - line):
            send("C-n")
        line = number
        send("C-e" if where == "end" else "C-a")
        send("-l", text)


def screen(tmux):
    return subprocess.run(tmux + ["capture-pane", "-p", "-t", "test"], capture_output=True, text=True,
                          check=False).stdout


def require(editor):
    needs = {"nvim": [("nvim", "apt-get install neovim")],
             "emacs": [("emacs", "apt-get install emacs-nox elpa-eglot"), ("tmux", "apt-get install tmux")]}[editor]
    for program, install in needs:
        if shutil.which(program) is None:
            missing(program, install)
    if editor == "emacs":
        probe = subprocess.run(["emacs", "-q", "--no-site-file", "--batch", "--eval", "(package-initialize)", "--eval", "(require 'eglot)"],
                               capture_output=True, check=False)
        if probe.returncode != 0:
            missing("eglot", "apt-get install elpa-eglot")


def missing(program, install):
    if os.environ.get("CI") == "true":
        fail("%s is missing, and CI never skips the editor tests: %s" % (program, install))
    print("SKIPPED: %s is missing; install it with: %s" % (program, install))
    sys.exit(SKIP)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--editor", choices=["nvim", "emacs"], required=True)
    parser.add_argument("cmdpack")
    parser.add_argument("cmdunpack")
    parser.add_argument("cmdlint")
    parser.add_argument("server", nargs=argparse.REMAINDER, help="the language server's command and its arguments")
    args = parser.parse_args()
    require(args.editor)

    with open(os.path.join(HERE, "slips.cmdscript"), "rb") as f:
        original = f.read()
    after_action, after_typing = edit_steps(original)
    lines = original.split(b"\n")
    hovers = [[line - 1, lines[line - 1].index(at.encode())] for line, at, _ in HOVERS]
    little, big = hex_lines(args.cmdpack, args.cmdunpack, lines[HOVERS[0][0] - 1][hovers[0][1]:])

    workdir = tempfile.mkdtemp(prefix="cmdlint-editor-")
    try:
        script = os.path.join(workdir, "slips.cmdscript")
        shutil.copyfile(os.path.join(HERE, "slips.cmdscript"), script)
        results = os.path.join(workdir, "results.json")
        expected = {step: {"text": text, "diagnostics": lint(args.cmdlint, text, workdir)}
                    for step, text in (("open", original), ("action", after_action), ("typed", after_typing))}
        action_line = ACTION[1] - 1
        action_at = next(d for d in expected["open"]["diagnostics"] if (d["line"], d["code"]) == (action_line, ACTION[0]))
        config = os.path.join(workdir, "config.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({
                "server": args.server,
                "file": script,
                "results": results,
                "ready": os.path.join(workdir, "ready-to-type"),
                "wait": WAIT,
                "keys": {step: keys(e["diagnostics"]) for step, e in expected.items()},
                "texts": {step: e["text"].decode() for step, e in expected.items()},
                "hovers": hovers,
                "action": {"line": action_line, "byte": action_at["byte"],
                           "title": "Turn off %s for this command" % ACTION[0]},
                "typed": [[number - 1, where, text] for number, where, text in TYPED],
            }, f, ensure_ascii=False)
        if args.editor == "nvim":
            run_nvim(config, workdir)
        else:
            run_emacs(config, workdir, results)
        if not os.path.exists(results):
            fail("the editor wrote no results")
        with open(results) as f:
            check(json.load(f), expected, little, big)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("%s: diagnostics, hovers, the code action and typing as cmdlint has them" % args.editor)


if __name__ == "__main__":
    main()
