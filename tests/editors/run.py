#!/usr/bin/env python3
"""The installed editor support in the real editors: Neovim headless, or Emacs
with eglot in a terminal under tmux.

    run.py --editor nvim|emacs BUILD-DIR

It installs the build into a scratch prefix and starts the editor with a fresh
HOME, the prefix's programs on PATH and its editor files where the editor looks
(XDG_DATA_DIRS, EMACSLOADPATH): no configuration beyond Emacs's init.el of one
line, (require 'cmdscript-mode). The editor opens slips.cmdscript, and a
script of its own (nvim.lua, eglot.el) waits for the diagnostics, hovers,
applies a code action, types and applies the fix-all action, opens a script
of its own and formats it; then it opens bytes.cmdscript and
bom.cmdscript (CRLF line ends, a lone CR in a text, a tab, UTF-8 texts, a last
comment without its newline, a byte order mark), waits for their diagnostics,
hovers, looks at the highlighting and saves each unchanged. It writes what it
saw to a file, and this checks it, and that each saved file kept every byte.
Every expectation comes from the programs themselves: the diagnostics from
`cmdlint --format=json` on the same bytes, the fixes from `cmdlint --fix`, the
layout from cmdfmt, a record's bytes from cmdpack and
`cmdunpack --hex`. Both editors offer no position encoding, so positions are in
UTF-16 units, on lines as the protocol ends them (at a lone CR too); the editors
count newlines only, so a diagnostic past a lone CR is not held to its place in
the buffer. Last, the editor opens a script with no cmdlint on PATH and must
say so in one line; Emacs's mode must byte-compile without a warning and pass
checkdoc, and Neovim keeps K and gra where the user mapped them.
The editor scripts wait for each state for as long as it takes, with no
deadline; an editor that, with its server, is idle for a while on end before
it is done is stopped, and the test fails saying what it waited for, how the
state it waited for differs from the expected one, and what the editor said
or showed. A missing editor skips (status 77), but not under CI=true.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import progress  # noqa: E402

SKIP = 77

# What the editor does, as the expected text after each step.
ACTION = ("date", 6)     # the code action for this warning on this line (1-based)
TYPED = [                # (line, where, text): typed at the end or the start of a line
    (3, "end", "x"),     # after the text's multibyte bytes: its trailing blank goes
    (5, "start", "a E 1 2 40 2001 "),  # a new slip in front of multibyte bytes
]
# The scripts of odd bytes, opened after the steps above: where a hover is asked
# for (as in HOVERS), and bytes (line from 1, a string on it) that are or are not
# highlighted as a comment: a last comment, a "#" in a text, and the comment
# after a byte order mark, which cmdpack reads as a command letter.
SCRIPTS = [
    ("bytes", [(3, "i A"), (4, "i B")], [(1, "#", True), (6, "#", True), (4, "# y", False)]),
    ("bom", [], [(1, "#", False)]),
]
NOT_ON_PATH = "cmdscript: cmdlint is not on PATH: no diagnostics, hovers or quick fixes"

# Where a hover is asked for: at the first byte of a string on a line (from 1),
# and whether it has one. The first two are on one command, the "i" after "é".
HOVERS = [
    (5, "i A", True),    # its letter
    (5, "\U0001F600", True),  # the emoji, the last character of its text
    (1, "Slips", False), # a comment
    (6, "  a", False),   # the white space that indents a command
]

# Neovim's keys of the diagnostics: <C-w>d on this line (from 1), which has
# several, and ]d, ]d, [d from the start of this one.
FLOAT_LINE = 7
MOVES_FROM = 3

# After the typing, the fix-all action, then a script of its own formatted
# (slips.cmdscript has an error, where cmdpack stops, and is not formatted).
FIX_ALL = "Apply the certain fixes of cmdlint"
LAYOUT = b"aA1  2 3 2001\n\n\n  d Q - 5   # note  \n\ti B 1 2 3 2001\n  hi\n"

# The groups of a record that are integers, which a big-endian host writes the
# other way round, by command letter: number, and for "a" the year, for "i" the
# text's length and the year.
INTEGER_GROUPS = {"a": (2, 5), "i": (2, 3, 7), "p": ()}


class Failure(Exception):
    pass


def fail(message):
    raise Failure(message)


def lint(cmdlint, text, workdir):
    """cmdlint's diagnostics for TEXT, each with its LSP position in UTF-16 units, where the protocol ends a
    line at a newline, a CRLF or a lone carriage return, and its place in the editor's buffer, whose lines end
    at newlines only."""
    path = os.path.join(workdir, "lint-input")
    with open(path, "wb") as f:
        f.write(text)
    out = progress.run([cmdlint, "--format=json", path], capture_output=True).stdout
    lines = text.split(b"\n")
    result = []
    for row in out.decode().splitlines():
        d = json.loads(row)
        # A column inside a character (a byte order mark's second byte) stands
        # at the character's start.
        before = lines[d["line"] - 1][:d["column"] - 1].decode("utf-8", "ignore")
        protocol_lines = re.split(rb"\r\n|\r|\n", text[:d["offset"]])
        result.append({
            "line": len(protocol_lines) - 1,
            "character": len(protocol_lines[-1].decode("utf-8", "ignore").encode("utf-16-le")) // 2,
            "buffer_line": d["line"] - 1,
            "byte": len(before.encode()),
            # Past a lone carriage return the editor, which counts newlines
            # only, puts the diagnostic a line lower than it stands.
            "misplaced": len(protocol_lines) != d["line"],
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
    packed = progress.run([cmdpack], input=command + b"\n", capture_output=True, check=True).stdout
    out = progress.run([cmdunpack, "--hex"], input=packed, capture_output=True, check=True).stdout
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
    # Those past a lone carriage return come last, wherever the editor puts them.
    places = sorted((d["buffer_line"], d["byte"]) for d in expected if not d["misplaced"])
    seen_places = sorted((d["line"], d["byte"]) for d in placed)
    if len(seen_places) != len(expected) or seen_places[:len(places)] != places:
        fail("%s: the editor put the diagnostics at (line, byte column, from 0) %s, where cmdlint has %s%s"
             % (step, seen_places, places, " before those past a lone CR" if len(places) < len(expected) else ""))


def fixed(cmdlint, text, workdir):
    """TEXT with cmdlint --fix's fixes applied."""
    path = os.path.join(workdir, "fix-input")
    with open(path, "wb") as f:
        f.write(text)
    progress.run([cmdlint, "--fix", path], capture_output=True)
    with open(path, "rb") as f:
        return f.read()


def check(results, expected, hovers, scripts):
    if results.get("error"):
        fail("the editor script stopped: " + results["error"])
    for step in ("open", "action", "typed", "fixed", "layout", "formatted"):
        check_step(step, results, expected[step])
        if step == "open":
            check_hovers(step, results["hovers"], hovers)
            if "virtual_text" in results:
                check_virtual_text(step, results["virtual_text"], expected[step]["diagnostics"])
                check_diagnostic_keys(step, results["diagnostic_keys"], expected[step]["diagnostics"])
        if step == "action":
            title = "Turn off %s for this command" % ACTION[0]
            if title not in results["action_titles"]:
                fail("no code action titled %r among %r" % (title, results["action_titles"]))
        if step == "fixed" and results["fix_all_titles"] != [FIX_ALL]:
            fail("the fix-all request got the actions %r, not %r alone" % (results["fix_all_titles"], FIX_ALL))
    for script in scripts:
        name = script["name"]
        check_step(name, results, script)
        check_hovers(name, results[name]["hovers"], script["expected_hovers"])
        check_setup(name, results[name]["setup"], script["comments"])
        if "echo" in results[name]:
            check_echo(name, results[name]["echo"], script["diagnostics"][0])


def by_line(diagnostics):
    """The diagnostics of each buffer line (from 0) that the editor puts on it, the most severe first, then by
    their place."""
    lines = {}
    for d in diagnostics:
        if not d["misplaced"]:
            lines.setdefault(d["buffer_line"], []).append(d)
    return {line: sorted(ds, key=lambda d: (d["severity"], d["byte"])) for line, ds in lines.items()}


def check_virtual_text(step, shown, diagnostics):
    """Neovim's virtual text of a line gives each of its diagnostics' messages, the most severe first."""
    shown = shown or {}  # none: an empty table, which Neovim encodes as a list
    for line, ds in by_line(diagnostics).items():
        text = shown.get(str(line), "")
        at = 0
        for d in ds:
            found = text.find(d["message"], at)
            if found < 0:
                fail("%s: the virtual text of line %d is\n  %r\nwhere it should give, in this order,\n  %s"
                     % (step, line + 1, text, "\n  ".join(repr(d["message"]) for d in ds)))
            at = found + len(d["message"])


def check_diagnostic_keys(step, seen, diagnostics):
    """<C-w>d shows the line's diagnostics in full; ]d and [d go to the next and the previous one."""
    if seen.get("error"):
        fail("%s: the keys of the diagnostics stopped: %s" % (step, seen["error"]))
    for d in by_line(diagnostics).get(FLOAT_LINE - 1, []):
        if d["message"] not in seen["float"]:
            fail("%s: <C-w>d on line %d shows\n%s\nwithout %r" % (step, FLOAT_LINE, seen["float"], d["message"]))
    # Each to the start of a diagnostic, after the place before, or for [d before it.
    places = {(d["buffer_line"], d["byte"]) for d in diagnostics if not d["misplaced"]}
    moves = [tuple(m) for m in seen["moves"]]
    start = (MOVES_FROM - 1, 0)
    if (len(moves) != 3 or not set(moves) <= places or not start < moves[0] < moves[1] or not moves[2] < moves[1]):
        fail("%s: ]d, ]d and [d from line %d moved the cursor to (line, byte from 0) %s, where the diagnostics "
             "stand at %s" % (step, MOVES_FROM, moves, sorted(places)))


def check_step(step, results, expected):
    if step not in results:
        fail("the editor script did not get to the step '%s'" % step)
    if results[step]["text"].encode() != expected["text"]:
        fail("%s: the buffer holds\n%r\nwhere the file holds\n%r" % (step, results[step]["text"].encode(), expected["text"]))
    check_diagnostics(step, expected["diagnostics"], results[step])


def check_setup(step, setup, comments):
    """The editor's own view of the script: its mode, keys and highlighting, and one server for all."""
    if "filetype" in setup:
        want = {"filetype": "cmdscript", "hover_key": True, "action_key": True, "clients": 1, "attached": 1}
    else:
        want = {"mode": "cmdscript-mode", "coding": "utf-8-unix", "servers": 1, "warning_visible": True}
    got = {k: setup.get(k) for k in want}
    if got != want:
        fail("%s: the editor has %r where it should have %r" % (step, got, want))
    for (line, byte, comment), highlight in zip(comments, setup["comments"]):
        if (highlight in ("Comment", "font-lock-comment-face")) != comment:
            fail("%s: the byte %d of line %d is highlighted as %r, which it should%s be a comment"
                 % (step, byte, line + 1, highlight, "" if comment else " not"))


def check_echo(step, shown, diagnostic):
    """What eldoc shows in the echo area at a diagnostic on a command: the diagnostic first, then the hover."""
    if len(shown) != 2 or diagnostic["message"] not in shown[0] or "Record" not in shown[1]:
        fail("%s: at the diagnostic %s, eldoc shows\n%r\nwhere it should show its message, then the hover"
             % (step, key(diagnostic), shown))


def check_hovers(step, hovers, expected):
    """EXPECTED: for each hover, where it is asked for and the record's bytes as x86 and SPARC write them, or None."""
    for (where, record), seen in zip(expected, hovers):
        where = "%s: hover at %s" % (step, where)
        if record is None:
            if seen is not None:
                fail("%s, on no command, has %r: it should have none" % (where, seen))
            continue
        little, big = record
        if seen is None:
            fail("%s, on a command, has none" % where)
        # Markdown or plain text, as the client asks (eglot without
        # markdown-mode asks for plain text), and plain text without markup.
        if seen.get("kind") not in ("markdown", "plaintext"):
            fail("%s is of kind %r, not markdown or plaintext" % (where, seen.get("kind")))
        text = seen["value"]
        if seen["kind"] == "plaintext" and "**" in text:
            fail("%s is plain text with Markdown in it:\n%s" % (where, text))
        if seen["kind"] == "markdown" and re.search(r"(?<!\\)`", text):
            fail("%s is Markdown with a code span, whose backticks Neovim 0.7 shows as they are:\n%s" % (where, text))
        lines = text.splitlines()
        with_little = [n for n, l in enumerate(lines) if little in l]
        with_big = [n for n, l in enumerate(lines) if big in l]
        if not with_little or not with_big or set(with_little) == set(with_big):
            fail("%s should show the record as\n  %s (x86, little-endian) and\n  %s (SPARC, big-endian)\n"
                 "on lines of their own, and shows\n%s" % (where, little, big, text))


def environment(prefix, home, path=None):
    """A fresh HOME, the prefix's programs first on PATH and its editor files where the editors look."""
    env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "EMACS", "VIM", "NVIM"))}
    env.update(HOME=home, LANG="C.UTF-8", PATH=path or os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"],
               XDG_DATA_DIRS=os.pathsep.join([os.path.join(prefix, "share"), "/usr/local/share", "/usr/share"]),
               EMACSLOADPATH=os.path.join(prefix, "share", "emacs", "site-lisp") + os.pathsep)
    return env


def stuck(editor, waiting, expected, shown):
    """Fails for an editor found idle before it was done: what it waited for, by the progress file WAITING, how
    the state of the step it waited in differs from EXPECTED's, and SHOWN, what it said or showed."""
    state = {"waiting": "its first state", "step": None}
    if os.path.exists(waiting):
        with open(waiting, encoding="utf-8") as f:
            state = json.load(f)
    step, differs = state["step"], ""
    if step is not None:
        try:
            check_step(step, state["results"], expected[step])
        except Failure as why:
            differs = "; " + str(why)
    fail("%s was idle, with its server, for %d s on end, waiting for %s%s%s\n%s"
         % (editor, progress.IDLE, state["waiting"], " in the step '%s'" % step if step else "", differs, shown))


def run_nvim(config, workdir, env, waiting, expected):
    env = dict(env, CMDLINT_EDITOR_TEST=config)
    done = progress.watched(["nvim", "--headless", "-n", "-c", "luafile " + os.path.join(HERE, "nvim.lua")],
                            env=env, cwd=workdir)
    said = (done.stdout + done.stderr).decode("utf-8", "replace")
    if done.returncode is None:
        stuck("nvim", waiting, expected, "It said: " + said)
    if done.returncode != 0:
        fail("nvim ended with status %d: %s" % (done.returncode, said))


def run_emacs(config, workdir, env, results, waiting, expected):
    """Emacs in a tmux terminal of its own, which types what TYPED says when eglot.el asks for it."""
    tmux = ["tmux", "-L", "cmdlint-eglot-%d" % os.getpid(), "-f", "/dev/null"]
    command = "cd %s && env %s emacs -nw -l %s" % (
        shlex.quote(workdir),
        " ".join(shlex.quote("%s=%s" % item) for item in dict(env, CMDLINT_EDITOR_TEST=config).items()),
        shlex.quote(os.path.join(HERE, "eglot.el")))
    ready = os.path.join(workdir, "ready-to-type")
    typed = False
    try:
        # The terminal's server, started here, passes the limit on CPU time on to Emacs.
        progress.run(tmux + ["new-session", "-d", "-s", "test", "-x", "160", "-y", "40", command,
                             ";", "set-option", "-g", "remain-on-exit", "on"], check=True)
        # What runs in the terminal, Emacs with its server, and nothing of tmux's own.
        pane = int(progress.run(tmux + ["display-message", "-p", "-t", "test", "#{pane_pid}"], capture_output=True,
                                check=True).stdout)
        watch = progress.Watch(pane)
        while not os.path.exists(results):
            if progress.usage(pane) is None and not os.path.exists(results):
                fail("emacs ended without its results; its screen:\n%s" % screen(tmux))
            if os.path.exists(ready) and not typed:
                type_keys(tmux)
                typed = True
            if watch.idle():
                stuck("emacs", waiting, expected, "Its screen:\n" + screen(tmux))
            time.sleep(0.2)
    finally:
        subprocess.run(tmux + ["kill-server"], capture_output=True, check=False)


def ended(command, what, **options):
    """The run of COMMAND, once it has ended; one idle before it ends is stopped, and the test fails."""
    done = progress.watched(command, **options)
    if done.returncode is None:
        fail("%s was idle for %d s on end; it said: %s" % (what, progress.IDLE,
                                                         (done.stdout + done.stderr).decode("utf-8", "replace")))
    return done


def not_on_path(editor, script, env):
    """The editor's messages on opening SCRIPT with no cmdlint on PATH: the one line that says so."""
    env = dict(env, PATH=os.pathsep.join(d for d in os.environ["PATH"].split(os.pathsep)
                                         if not os.path.exists(os.path.join(d, "cmdlint"))))
    if editor == "nvim":
        command = ["nvim", "--headless", "-n", "-c", "qall!", script]
    else:
        command = ["emacs", "--batch", "-l", os.path.join(env["HOME"], ".emacs.d", "init.el"), script]
    done = ended(command, "%s with no cmdlint on PATH" % editor, env=env)
    said = done.stderr.decode("utf-8", "replace")
    # Emacs in batch mode says which site files it loads.
    lines = [l for l in said.splitlines() if l.strip() and not (editor == "emacs" and l.startswith("Loading /"))]
    if done.returncode != 0 or lines != [NOT_ON_PATH]:
        fail("%s with no cmdlint on PATH ended with status %d, saying\n%s\nwhere it should say only\n%s"
             % (editor, done.returncode, said, NOT_ON_PATH))


def user_keys(script, env):
    """Neovim keeps K, gra, ]d, [d and <C-w>d as the user mapped them, where the set-up would map them for the
    script's buffer."""
    probe = ("lua io.stderr:write(vim.fn.maparg('K', 'n') .. '|' .. vim.fn.maparg('gra', 'n') .. '|'"
             " .. vim.fn.maparg(']d', 'n') .. '|' .. vim.fn.maparg('[d', 'n') .. '|' .. vim.fn.maparg('<C-w>d', 'n') .. '|'"
             " .. #vim.lsp.buf_get_clients(0) .. '\\n')")
    command = ["nvim", "--headless", "-n", "--cmd", "nnoremap K :echo 'mine'<CR>", "--cmd", "nnoremap gra :echo 'mine too'<CR>",
               "--cmd", "nnoremap ]d :echo 'next'<CR>", "--cmd", "nnoremap [d :echo 'previous'<CR>",
               "--cmd", "nnoremap <C-w>d :echo 'float'<CR>",
               "-c", "lua while not vim.wait(2^31 - 1, function() return #vim.lsp.buf_get_clients(0) > 0 end,"
                     " 2^31 - 1) do end",
               "-c", probe, "-c", "qall!", script]
    done = ended(command, "nvim with the user's own keys, waiting for the script's client,", env=env)
    said = done.stderr.decode("utf-8", "replace").strip()
    if done.returncode != 0 or said != ":echo 'mine'<CR>|:echo 'mine too'<CR>|:echo 'next'<CR>|:echo 'previous'<CR>|:echo 'float'<CR>|1":
        fail("nvim with the user's own keys ended with status %d, its keys and clients being %r, where the user's "
             "mappings should stay and the script have its client" % (done.returncode, said))


def compile_mode(prefix, workdir, env):
    """The installed mode byte-compiles without a warning and passes checkdoc."""
    source = os.path.join(workdir, "cmdscript-mode.el")
    shutil.copyfile(os.path.join(prefix, "share", "emacs", "site-lisp", "cmdscript-mode.el"), source)
    lisp = ("(progn (setq byte-compile-error-on-warn t) (unless (byte-compile-file %s) (kill-emacs 1))"
            " (require 'checkdoc) (checkdoc-file %s))" % (json.dumps(source), json.dumps(source)))
    done = ended(["emacs", "-Q", "--batch", "--eval", lisp], "emacs byte-compiling cmdscript-mode.el", env=env)
    said = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
    if done.returncode != 0 or said:
        fail("cmdscript-mode.el: byte-compiling and checkdoc ended with status %d, saying\n%s" % (done.returncode, said))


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
                          check=False).stdout.rstrip()


def require(editor):
    needs = {"nvim": [("nvim", "apt-get install neovim")],
             "emacs": [("emacs", "apt-get install emacs-nox elpa-eglot"), ("tmux", "apt-get install tmux")]}[editor]
    for program, install in needs:
        if shutil.which(program) is None:
            missing(program, install)
    if editor == "emacs":
        probe = ended(["emacs", "-q", "--no-site-file", "--batch", "--eval", "(package-initialize)", "--eval",
                       "(require 'eglot)"], "emacs looking for eglot")
        if probe.returncode != 0:
            missing("eglot", "apt-get install elpa-eglot")


def missing(program, install):
    if os.environ.get("CI") == "true":
        fail("%s is missing, and CI never skips the editor tests: %s" % (program, install))
    print("SKIPPED: %s is missing; install it with: %s" % (program, install))
    sys.exit(SKIP)


def arguments():
    """The command line of the editors' tests (this one and records.py)."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--editor", choices=["nvim", "emacs"], required=True)
    parser.add_argument("build", help="the build directory, installed into a scratch prefix")
    return parser.parse_args()


def main():
    args = arguments()
    require(args.editor)

    workdir = tempfile.mkdtemp(prefix="cmdlint-editor-")
    try:
        prefix = os.path.join(workdir, "prefix")
        # The programs' component alone, whose list of files goes to a manifest of its own: the build's
        # install_manifest.txt stays the user's.
        subprocess.run(["cmake", "--install", args.build, "--prefix", prefix, "--component", "Unspecified"], check=True,
                       stdout=subprocess.DEVNULL)
        cmdpack, cmdunpack, cmdlint, cmdfmt = (os.path.join(prefix, "bin", p)
                                               for p in ("cmdpack", "cmdunpack", "cmdlint", "cmdfmt"))
        home = os.path.join(workdir, "home")
        os.makedirs(os.path.join(home, ".emacs.d"))
        with open(os.path.join(home, ".emacs.d", "init.el"), "w") as f:
            f.write("(require 'cmdscript-mode)\n")
        env = environment(prefix, home)

        def record(line, at):
            """The record of the command at AT on LINE (from 1), to the end of its line, as x86 and SPARC write it."""
            return hex_lines(cmdpack, cmdunpack, line[line.index(at.encode()):])

        with open(os.path.join(HERE, "slips.cmdscript"), "rb") as f:
            original = f.read()
        after_action, after_typing = edit_steps(original)
        lines = original.split(b"\n")
        hovers = [[line - 1, lines[line - 1].index(at.encode())] for line, at, _ in HOVERS]
        command = lines[HOVERS[0][0] - 1]
        hover_records = [("%r on line %d" % (at, line), record(command, HOVERS[0][1]) if has else None)
                         for line, at, has in HOVERS]

        script = os.path.join(workdir, "slips.cmdscript")
        shutil.copyfile(os.path.join(HERE, "slips.cmdscript"), script)
        results = os.path.join(workdir, "results.json")
        waiting = os.path.join(workdir, "waiting.json")
        layout = os.path.join(workdir, "layout.cmdscript")
        with open(layout, "wb") as f:
            f.write(LAYOUT)
        formatted = progress.run([cmdfmt], input=LAYOUT, capture_output=True, check=True).stdout
        steps = (("open", original), ("action", after_action), ("typed", after_typing),
                 ("fixed", fixed(cmdlint, after_typing, workdir)), ("layout", LAYOUT), ("formatted", formatted))
        expected = {step: {"text": text, "diagnostics": lint(cmdlint, text, workdir)} for step, text in steps}
        scripts = []
        for name, at_list, comments in SCRIPTS:
            path = os.path.join(workdir, name + ".cmdscript")
            shutil.copyfile(os.path.join(HERE, name + ".cmdscript"), path)
            with open(path, "rb") as f:
                text = f.read()
            script_lines = text.split(b"\n")
            diagnostics = lint(cmdlint, text, workdir)
            scripts.append({
                "name": name, "file": path, "text": text, "diagnostics": diagnostics,
                "keys": keys(diagnostics),
                "echo": [diagnostics[0]["buffer_line"], diagnostics[0]["byte"]],
                "comments": [[line - 1, script_lines[line - 1].index(at.encode()), is_comment]
                             for line, at, is_comment in comments],
                "hovers": [[line - 1, script_lines[line - 1].index(at.encode())] for line, at in at_list],
                "expected_hovers": [("%r on line %d" % (at, line), record(script_lines[line - 1], at))
                                    for line, at in at_list],
            })
        action_line = ACTION[1] - 1
        action_at = next(d for d in expected["open"]["diagnostics"] if (d["buffer_line"], d["code"]) == (action_line, ACTION[0]))
        config = os.path.join(workdir, "config.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({
                "file": script,
                "layout": layout,
                "fix_all": FIX_ALL,
                "results": results,
                "ready": os.path.join(workdir, "ready-to-type"),
                "progress": waiting,
                "keys": {step: keys(e["diagnostics"]) for step, e in expected.items()},
                "texts": {step: e["text"].decode() for step, e in expected.items()},
                "hovers": hovers,
                "keys_test": {"float_line": FLOAT_LINE - 1, "from": [MOVES_FROM - 1, 0]},
                "action": {"line": action_line, "byte": action_at["byte"],
                           "title": "Turn off %s for this command" % ACTION[0]},
                "typed": [[number - 1, where, text] for number, where, text in TYPED],
                "scripts": [{"name": s["name"], "file": s["file"], "text": s["text"].decode(), "keys": s["keys"],
                             "hovers": s["hovers"], "comments": s["comments"], "echo": s["echo"]}
                            for s in scripts],
            }, f, ensure_ascii=False)
        # Where a state is not the expected one, the editor waits for it until found idle.
        states = dict(expected, **{s["name"]: s for s in scripts})
        if args.editor == "nvim":
            run_nvim(config, workdir, env, waiting, states)
        else:
            run_emacs(config, workdir, env, results, waiting, states)
        if not os.path.exists(results):
            fail("the editor wrote no results")
        with open(results) as f:
            check(json.load(f), expected, hover_records, scripts)
        for s in scripts:
            with open(s["file"], "rb") as f:
                saved = f.read()
            if saved != s["text"]:
                fail("%s: saved unchanged, the file holds\n%r\nwhere it held\n%r" % (s["name"], saved, s["text"]))
        not_on_path(args.editor, scripts[0]["file"], env)
        if args.editor == "nvim":
            user_keys(scripts[0]["file"], env)
        if args.editor == "emacs":
            compile_mode(prefix, workdir, env)
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("%s: diagnostics, hovers, the code action and typing as cmdlint has them; highlighting, keys, the bytes "
          "kept on saving, and the line without cmdlint" % args.editor)


if __name__ == "__main__":
    try:
        main()
    except Failure as failure:
        print("FAIL: %s" % failure, file=sys.stderr)
        sys.exit(1)
