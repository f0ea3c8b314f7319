#!/usr/bin/env python3
"""Record streams edited as their scripts, in the installed editor support:
Neovim headless (records.lua) or Emacs in batch (records.el).

    records.py --editor nvim|emacs BUILD-DIR

It installs the build into a scratch prefix and runs the editor with a fresh
HOME on a list of steps, which the editor's script carries out and answers
one by one: open a stream as its script (:CmdUnpack, cmdscript-records-find-file,
or by the user's pattern), set a line, save, read the file again, pack it back
(:CmdPack, the minor mode turned off), write the buffer's bytes as they are,
close. This checks the
answers and the files:
- every generated stream, in both byte orders (the other one opened with its
  option), opens as its script (with the server's diagnostics, in Neovim), and
  saved unchanged keeps every byte: cmdunpack's script packs back to the same
  records;
- a date edited and saved gives cmdpack's records of the edited script, in the
  stream's order (through cmdswap for the other one), and so does the buffer
  packed back;
- a save of a script that cmdpack stops on is refused, says the error's line,
  leaves the file as it was and the buffer modified;
- a stream that cmdunpack cannot read (cut short, or of the other order opened
  without its option) stays as it is, with cmdunpack's error and hint;
- a save keeps the file's permission bits, its owner and group (where this
  user can give it others), and a file of two names one file; a FIFO
  written to stays one, and its reader gets the records;
- an edit is kept through a revert that is not confirmed, and written as
  records, in the stream's order, under a new name, after another major mode
  or a failed revert; never as the script's text;
- a script holding bytes that are not UTF-8 (a Latin-1 text, a prefix 0xFF)
  is saved with its bytes as they were read, edited or not, with no question.
The editor waits for the diagnostics it is to show for as long as they take;
one that, with its server, is idle for a while on end before it ends is
stopped, and the test fails saying what it waited for. A missing editor skips
(status 77), but not under CI=true.
"""
import json
import os
import random
import shutil
import stat
import struct
import subprocess
import sys
import tempfile

from run import arguments, fail, missing

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))
import progress  # noqa: E402
STREAMS = 3     # generated streams of each byte order
BROKEN = b"z # x"   # a line that cmdpack stops on, at its fifth byte
LATIN = b"# caf\xe9, as Latin-1 writes it\ni A 1 2 3 2001 caf\xe9 cr\xe8me\nd \xff 5\n"


def generate(rng):
    """A stream that cmdpack can have written, as records of fields: its first
    an "a" record with an ASCII prefix, whose date the editor changes."""
    records = [("a", b"B", rng.randrange(1 << 32), rng.randrange(1, 13), rng.randrange(1, 29), 2001)]
    blanks = b" \t\n\v\f\r"
    usable = [b for b in range(256) if b not in blanks]
    for _ in range(rng.randrange(20, 60)):
        kind = rng.choice("paio")
        prefix = bytes([rng.choice(usable)])
        number = rng.randrange(1 << 32)
        date = (rng.randrange(256), rng.randrange(256), rng.randrange(1 << 16))
        if kind == "p":
            records.append(("p",))
        elif kind == "a":
            records.append(("a", prefix, number) + date)
        elif kind == "i":
            size = rng.choice([0, 1, 5, 40, 255])
            text = bytes(rng.choice([b for b in range(256) if b not in b"\n\0"]) for _ in range(size))
            if text and text[0] in blanks:
                text = b"x" + text[1:]
            records.append(("i", prefix, number) + date + (text,))
        else:
            letter = rng.choice([b for b in usable if b not in b"pai#"])
            records.append((bytes([letter]), prefix, number))
    return records


def render(records, order):
    """The stream's bytes in ORDER, "little" or "big"."""
    o = "<" if order == "little" else ">"
    out = b""
    for r in records:
        if r[0] == "p":
            out += b"p"
        elif r[0] == "a":
            out += b"a" + r[1] + struct.pack(o + "IBBH", r[2], r[3] & 255, r[4] & 255, r[5])
        elif r[0] == "i":
            text = r[6] + b"\0"
            out += b"i" + r[1] + struct.pack(o + "II", r[2], len(text)) + text + struct.pack(o + "BBH", r[3], r[4], r[5])
        else:
            out += r[0] + r[1] + struct.pack(o + "I", r[2])
    return out


class Programs:
    def __init__(self, prefix):
        self.bin = os.path.join(prefix, "bin")

    def run(self, name, data, *args, check=True):
        done = progress.run([os.path.join(self.bin, name), *args], input=data, capture_output=True)
        if check and done.returncode != 0:
            fail("%s %s ended with status %d: %s" % (name, " ".join(args), done.returncode, done.stderr))
        return done

    def records(self, script, order):
        """cmdpack's records of SCRIPT, in ORDER."""
        packed = self.run("cmdpack", script).stdout
        return packed if order == sys.byteorder else self.run("cmdswap", packed).stdout


def option(order):
    return "" if order == sys.byteorder else ("-b" if order == "big" else "-l")


def other_owner():
    """An owner and group that a new file of this user's would not have, to give
    a stream's file: another user's where this one may give it, or one of this
    user's other groups; or None, where there is neither."""
    if os.geteuid() == 0:
        return (65534, 65534)
    groups = [g for g in os.getgroups() if g != os.getegid()]
    return (os.geteuid(), groups[0]) if groups else None


def plan(programs, workdir, editor):
    """The steps for the editor, and what each answer and file must be."""
    steps, checks = [], []

    def step(**fields):
        steps.append(fields)
        return len(steps) - 1

    def saved(kind, at, name, file, want):
        """The file as the step left it, which the editor copies aside at once."""
        steps[at]["snapshot"] = file
        steps[at]["copy"] = os.path.join(workdir, "%s.step%d" % (name, at))
        checks.append((kind, at, name, steps[at]["copy"], want))

    def path(name, data=None):
        p = os.path.join(workdir, name)
        if data is not None:
            with open(p, "wb") as f:
                f.write(data)
        return p

    owner = other_owner()
    rng = random.Random(33)
    for n in range(STREAMS):
        records = generate(rng)
        for order in ("little", "big"):
            name = "stream%d-%s" % (n, order)
            stream = render(records, order)
            script = programs.run("cmdunpack", stream, *([option(order)] if option(order) else [])).stdout
            lines = script.split(b"\n")
            warned = bool(programs.run("cmdlint", script, "--format=json", "-", check=False).stdout)
            file = path(name + ".bin", stream)
            # A save keeps the file's permission bits, and its other names.
            if n == 0:
                os.chmod(file, 0o640)
                checks.append(("mode", None, name, file, 0o640))
            if n == 1:
                os.link(file, path(name + ".link"))
                checks.append(("linked", None, name, file, path(name + ".link")))
            # and its owner and group, which a new file renamed over it would not have.
            if n == 2 and owner is not None:
                os.chown(file, *owner)
                checks.append(("owner", None, name, file, owner))
            # The editor waits for the diagnostics where there are some.
            at = step(op="open", file=file, order=option(order), name=name, diagnostics=warned)
            checks.append(("converted", at, name, warned))
            at = step(op="save", force=True, name=name)
            saved("saved", at, name, file, stream)
            # Read again, the file gives its script again, whatever the buffer held.
            step(op="setline", line=0, text=BROKEN.decode(), name=name)
            at = step(op="revert", name=name)
            checks.append(("converted", at, name, False))
            at = step(op="save", force=True, name=name)
            saved("saved", at, name, file, stream)
            day = int(lines[0].split()[4])
            lines[0] = b" ".join(lines[0].split()[:4] + [str(day % 28 + 1).encode()] + lines[0].split()[5:])
            edited = b"\n".join(lines)
            step(op="setline", line=0, text=lines[0].decode(), name=name)
            at = step(op="save", name=name)
            after = programs.records(edited, order)
            saved("saved", at, name, file, after)
            step(op="setline", line=0, text=BROKEN.decode(), name=name)
            at = step(op="save", name=name)
            saved("refused", at, name, file, after)
            step(op="setline", line=0, text=lines[0].decode(), name=name)
            step(op="pack", name=name)
            copy = path(name + ".copy")
            at = step(op="write", file=copy, name=name)
            saved("saved", at, name, copy, after)
            step(op="close", name=name)

    # Streams that cmdunpack cannot read stay as they are.
    records = generate(random.Random(34)) + [("i", b"T", 7, 1, 2, 2001, b"a text")]
    for name, stream, order in (("cut", render(records, sys.byteorder)[:-1], ""),
                                ("other-order", render([("i", b"T", 7, 1, 2, 2001, b"hi")],
                                                       "big" if sys.byteorder == "little" else "little"), "")):
        said = programs.run("cmdunpack", stream, check=False).stderr.decode().strip()
        file = path(name + ".bin", stream)
        at = step(op="open", file=file, order=order, name=name)
        checks.append(("not-converted", at, name, said))
        copy = path(name + ".copy")
        at = step(op="write", file=copy, name=name)
        saved("saved", at, name, copy, stream)
        step(op="close", name=name)

    # The user's pattern opens a stream as its script by itself.
    stream = render(generate(random.Random(35)), sys.byteorder)
    file = path("by-pattern.rec", stream)
    at = step(op="visit", file=file, name="pattern")
    checks.append(("converted", at, "pattern", None))
    at = step(op="save", force=True, name="pattern")
    saved("saved", at, "pattern", file, stream)
    step(op="close", name="pattern")

    # An edit of a stream of the other byte order, kept through what would
    # drop it or write it wrong: a revert that is not confirmed (Neovim's
    # :edit refuses it), a save under a new name (:saveas, write-file), in
    # Neovim some of its lines written or the buffer added to a file (neither
    # written, as the script's text would be), in Emacs the script packed back
    # while narrowed, another major mode (which gives the buffer its records
    # back), and a revert that fails, with the file moved away (the stream's
    # order stays).
    other = "big" if sys.byteorder == "little" else "little"
    stream = render(generate(random.Random(36)), other)
    lines = programs.run("cmdunpack", stream, option(other)).stdout.split(b"\n")
    first = lines[0].split()
    lines[0] = b" ".join(first[:4] + [str(int(first[4]) % 28 + 1).encode()] + first[5:])
    after = programs.records(b"\n".join(lines), other)
    file = path("guarded.bin", stream)

    def edit():
        step(op="open", file=file, order=option(other), name="guarded")
        step(op="setline", line=0, text=lines[0].decode(), name="guarded")

    edit()
    at = step(op="revert-ask", name="guarded")
    checks.append(("kept", at, "guarded"))
    if editor == "nvim":
        appended = path("appended.bin", stream)
        at = step(op="append-to", file=appended, name="guarded")
        saved("saved", at, "guarded", appended, stream)
        at = step(op="write-lines", file=path("lines.bin"), name="guarded")
        checks.append(("absent", at, "guarded", path("lines.bin")))
    else:
        step(op="narrow", line=1, name="guarded")
        step(op="pack", name="guarded")
        copy = path("guarded.copy")
        at = step(op="write", file=copy, name="guarded")
        saved("saved", at, "guarded", copy, after)
        step(op="close", name="guarded")
        edit()
        step(op="major", name="guarded")
        at = step(op="save", name="guarded")
        saved("saved", at, "guarded", file, after)
        step(op="close", name="guarded")
        step(op="open", file=file, order=option(other), name="moved")
        step(op="rename", file=file, to=path("guarded.moved"), name="moved")
        step(op="revert", name="moved")
        at = step(op="save", force=True, name="moved")
        saved("saved", at, "moved", file, after)
        step(op="close", name="moved")
        edit()
    renamed = path("renamed.bin")
    at = step(op="saveas", file=renamed, name="guarded")
    saved("saved", at, "guarded", renamed, after)
    # A FIFO is written into, not replaced: its reader, opened now, gets the records.
    fifo = path("stream.fifo")
    os.mkfifo(fifo)
    reader = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
    at = step(op="saveas", file=fifo, name="guarded")
    checks.append(("fifo", at, "guarded", fifo, reader, after))
    step(op="close", name="guarded")

    # A script of bytes that are not UTF-8, saved unchanged and edited.
    file = path("latin.cmdscript", LATIN)
    at = step(op="visit", file=file, name="latin")
    at = step(op="save", force=True, name="latin")
    saved("saved", at, "latin", file, LATIN)
    step(op="append", text="p\n", name="latin")
    at = step(op="save", name="latin")
    saved("saved", at, "latin", file, LATIN + b"p\n")
    step(op="close", name="latin")
    return steps, checks


def check(answers, checks, editor):
    needed = max(c[1] for c in checks if c[1] is not None) + 1
    if len(answers) < needed:
        fail("the editor answered %d steps of %d; the last answer: %r" % (len(answers), needed,
                                                                         answers[-1] if answers else None))
    for kind, at, name, *rest in checks:
        if kind == "mode":
            file, mode = rest
            if os.stat(file).st_mode & 0o7777 != mode:
                fail("%s: saved, the file's permission bits are %o, where they were %o"
                     % (name, os.stat(file).st_mode & 0o7777, mode))
            continue
        if kind == "owner":
            file, owner = rest
            if (os.stat(file).st_uid, os.stat(file).st_gid) != owner:
                fail("%s: saved, the file's owner and group are %d:%d, where they were %d:%d"
                     % (name, os.stat(file).st_uid, os.stat(file).st_gid, *owner))
            continue
        if kind == "linked":
            if not os.path.samefile(*rest):
                fail("%s: saved, the file is no longer one with its other name %s" % (name, rest[1]))
            continue
        answer = answers[at]
        where = "%s, step %d (%s)" % (name, at, answer.get("op"))
        if kind == "fifo":
            fifo, reader, want = rest
            got = b""
            while True:
                try:
                    chunk = os.read(reader, 65536)
                except BlockingIOError:
                    break
                if not chunk:
                    break
                got += chunk
            os.close(reader)
            if not stat.S_ISFIFO(os.lstat(fifo).st_mode) or got != want:
                fail("%s: %s should still be a FIFO, and its reader get the records; it is %s, and gave %r"
                     % (where, fifo, "a FIFO" if stat.S_ISFIFO(os.lstat(fifo).st_mode) else "replaced", got))
            continue
        if kind == "kept":
            if not answer.get("modified"):
                fail("%s: the buffer's edit is gone: %r" % (where, answer))
            continue
        if kind == "absent":
            if os.path.exists(rest[0]):
                with open(rest[0], "rb") as f:
                    fail("%s: %s was written: %r" % (where, rest[0], f.read()))
            continue
        if kind == "converted":
            warned = rest[0]
            if answer.get("filetype") != "cmdscript" or not answer.get("records"):
                fail("%s: not opened as its script: %r" % (where, answer))
            # Emacs in batch runs no server: eglot connects after a command.
            if warned and editor == "nvim" and not answer.get("diagnostics"):
                fail("%s: the script has cmdlint's warnings, and the editor shows none: %r" % (where, answer))
        elif kind == "not-converted":
            said = rest[0]
            if answer.get("filetype") == "cmdscript" or answer.get("records"):
                fail("%s: a stream that cmdunpack cannot read was turned into a script: %r" % (where, answer))
            if said not in answer.get("message", ""):
                fail("%s: the message should give cmdunpack's %r, and is %r" % (where, said, answer.get("message")))
        elif kind in ("saved", "refused"):
            file, want = rest
            with open(file, "rb") as f:
                got = f.read()
            if got != want:
                fail("%s: the file holds\n%r\nwhere it should hold\n%r\n(the editor said %r)"
                     % (where, got, want, answer.get("message")))
            if kind == "refused":
                if not answer.get("modified") or "line 1:5" not in answer.get("message", ""):
                    fail("%s: a refused save should keep the buffer modified and give the error's line 1:5: %r"
                         % (where, answer))
                leftovers = [f for f in os.listdir(os.path.dirname(file)) if f.startswith(".")]
                if leftovers:
                    fail("%s: a refused save left %r" % (where, leftovers))
            elif answer.get("op") == "save" and answer.get("modified"):
                fail("%s: saved, the buffer is still modified: %r" % (where, answer))


def require(editor):
    needs = {"nvim": ("nvim", "apt-get install neovim"), "emacs": ("emacs", "apt-get install emacs-nox")}[editor]
    if shutil.which(needs[0]) is None:
        missing(*needs)


def main():
    args = arguments()
    require(args.editor)
    workdir = tempfile.mkdtemp(prefix="cmdpack-records-")
    try:
        prefix = os.path.join(workdir, "prefix")
        # The programs' component alone, whose list of files goes to a manifest of its own: the build's
        # install_manifest.txt stays the user's.
        subprocess.run(["cmake", "--install", args.build, "--prefix", prefix, "--component", "Unspecified"], check=True,
                       stdout=subprocess.DEVNULL)
        programs = Programs(prefix)
        files = os.path.join(workdir, "files")
        os.makedirs(files)
        steps, checks = plan(programs, files, args.editor)
        home = os.path.join(workdir, "home")
        os.makedirs(os.path.join(home, ".emacs.d"))
        with open(os.path.join(home, ".emacs.d", "init.el"), "w") as f:
            f.write("(require 'cmdscript-mode)\n"
                    "(add-to-list 'auto-mode-alist '(\"\\\\.rec\\\\'\" . cmdscript-records-mode))\n")
        os.makedirs(os.path.join(home, ".config", "nvim"))
        with open(os.path.join(home, ".config", "nvim", "init.lua"), "w") as f:
            f.write("vim.g.cmdscript_records = { ['*.rec'] = '' }\n")
        answers = os.path.join(workdir, "answers.json")
        waiting = os.path.join(workdir, "waiting")
        config = os.path.join(workdir, "steps.json")
        with open(config, "w") as f:
            json.dump({"steps": steps, "answers": answers, "progress": waiting}, f)
        env = {k: v for k, v in os.environ.items() if not k.startswith(("XDG_", "EMACS", "VIM", "NVIM"))}
        env.update(HOME=home, LANG="C.UTF-8", CMDPACK_RECORDS_TEST=config,
                   PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"],
                   XDG_DATA_DIRS=os.pathsep.join([os.path.join(prefix, "share"), "/usr/local/share", "/usr/share"]),
                   EMACSLOADPATH=os.path.join(prefix, "share", "emacs", "site-lisp") + os.pathsep)
        if args.editor == "nvim":
            command = ["nvim", "--headless", "-n", "-c", "luafile " + os.path.join(HERE, "records.lua")]
        else:
            command = ["emacs", "--batch", "-l", os.path.join(home, ".emacs.d", "init.el"),
                       "-l", os.path.join(HERE, "records.el")]
        done = progress.watched(command, env=env, cwd=files)
        said = (done.stdout + done.stderr).decode("utf-8", "replace")
        if done.returncode is None:
            what = "its first step"
            if os.path.exists(waiting):
                with open(waiting, encoding="utf-8") as f:
                    what = f.read()
            fail("%s was idle, with its server, for %d s on end, waiting for %s; it said: %s"
                 % (args.editor, progress.IDLE, what, said))
        if not os.path.exists(answers):
            fail("%s ended with status %d and no answers: %s" % (args.editor, done.returncode, said))
        with open(answers) as f:
            check(json.load(f), checks, args.editor)
        if done.returncode != 0:
            fail("%s ended with status %d: %s" % (args.editor, done.returncode, said))
    finally:
        shutil.rmtree(workdir, ignore_errors=True)
    print("%s: %d streams in both byte orders opened as scripts, saved unchanged and edited; refused saves, "
          "streams left as they are, the user's pattern and bytes that are not UTF-8" % (args.editor, STREAMS))


if __name__ == "__main__":
    main()
