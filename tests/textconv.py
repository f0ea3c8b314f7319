#!/usr/bin/env python3
"""git's textconv through cmdunpack --textconv, set up as the README and
cmdunpack(1) say: in a scratch repository, `git diff` and `git log -p` of a
changed file show the lines that changed, for a record stream of this host's
byte order, for one of the other order read with its option, for a stream
whose last record is cut short (what cmdunpack reads, then its reason and the
bytes from there in hexadecimal) and for a file that is no stream at all,
where git would stop the whole diff on a textconv that fails. Then the view
itself, whole, of a file whose bytes from the record that fails run past a
read, from the file and through a pipe: 16 bytes to a line however the reads
cut them; and a file that cannot be read still fails (status 2).

Usage: textconv.py [--order little|big] [--emulator CMD] CMDUNPACK CMDPACK CMDSWAP
"""

import os
import shlex
import sys
import tempfile

import progress
import runner

BEFORE = b"p\na B 3 7 4 2001\ni A 17 12 25 2001 Hello world\nd Q 5\n"
AFTER = BEFORE.replace(b"a B 3 7 4 2001", b"a B 3 7 5 2001")
OTHER = {"little": "-b", "big": "-l"}
CUT = 20  # bytes kept of the stream: "p", the "a" record and 9 bytes of the "i" record from byte 11
NOTES = (b"# notes on the streams\n", b"# notes on the streams, changed\n")
SCRIPT_HINT = b" (this looks like a command script: cmdpack turns a script into its records)"
LONG = b"p#" + bytes(range(256)) * 800  # "#" as a letter at byte 1, then 200 KiB


def hex_lines(data, start):
    """The comments that show DATA's bytes from START, as cmdunpack --textconv writes them."""
    return [b"# @%d %s" % (at, b" ".join(b"%02x" % byte for byte in data[at:at + 16]))
            for at in range(start, len(data), 16)]


def main():
    args = runner.parser("cmdunpack", "cmdpack", "cmdswap").parse_args()
    emulator = shlex.split(args.emulator)

    def stream(script, swapped=False):
        packed = progress.run(emulator + [args.cmdpack], input=script, capture_output=True, check=True).stdout
        if swapped:
            packed = progress.run(emulator + [args.cmdswap], input=packed, capture_output=True, check=True).stdout
        return packed

    cut = stream(AFTER)[:CUT]
    # Each file: its bytes before and after, and lines that the diff of the
    # change shows, with their mark ("-", "+" or " ").
    files = {
        "host.bin": (stream(BEFORE), stream(AFTER),
                     [b"-a B 3 7 4 2001", b"+a B 3 7 5 2001", b" i A 17 12 25 2001 Hello world"]),
        "other.sparc.bin": (stream(BEFORE, True), stream(AFTER, True),
                            [b"-a B 3 7 4 2001", b"+a B 3 7 5 2001", b" i A 17 12 25 2001 Hello world"]),
        "cut.bin": (stream(BEFORE), cut,
                    [b"-a B 3 7 4 2001", b"+a B 3 7 5 2001", b"-i A 17 12 25 2001 Hello world",
                     b"+# cmdunpack: record cut short at byte 11"] + [b"+" + line for line in hex_lines(cut, 11)]),
        "notes.bin": (NOTES[0], NOTES[1],
                      [b" # cmdunpack: \"#\" as a command letter at byte 0" + SCRIPT_HINT]
                      + [b" " + hex_lines(NOTES[0], 0)[0], b"-" + hex_lines(NOTES[0], 0)[1],
                         b"+" + hex_lines(NOTES[1], 0)[1]]),
    }

    unpack = " ".join(shlex.quote(word) for word in emulator + [os.path.abspath(args.cmdunpack)]) + " --textconv"
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, GIT_PAGER="cat",
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.org", LC_ALL="C")
    problems = []
    with tempfile.TemporaryDirectory(prefix="cmdpack-textconv-") as repo:
        def git(*words, check=True):
            done = progress.run(["git", *words], cwd=repo, env=env, capture_output=True)
            if check and done.returncode != 0:
                problems.append("git %s ended with status %d: %s"
                                % (" ".join(words), done.returncode, done.stderr.decode("utf-8", "replace")))
            return done.stdout

        def write(name, data):
            with open(os.path.join(repo, name), "wb") as f:
                f.write(data)

        git("init", "-q")
        write(".gitattributes", b"*.bin diff=cmdrecords\n*.sparc.bin diff=cmdrecords-other\n")
        git("config", "diff.cmdrecords.textconv", unpack)
        git("config", "diff.cmdrecords-other.textconv", unpack + " " + OTHER[args.order])
        for name, (before, _, _) in files.items():
            write(name, before)
        git("add", ".")
        git("commit", "-q", "-m", "the files")
        for name, (_, after, _) in files.items():
            write(name, after)
        changed = {"git diff": git("diff")}
        git("commit", "-q", "-a", "-m", "the files changed")
        changed["git log -p"] = git("log", "-p", "-1")
        for how, shown in changed.items():
            for name, (_, _, lines) in files.items():
                part = shown[shown.find(b"diff --git a/" + name.encode()):]
                part = part[:part.find(b"diff --git", 1)] if b"diff --git" in part[1:] else part
                missing = [line for line in lines if line not in part.splitlines()]
                if missing or b"Binary files" in part:
                    problems.append("%s of %s shows\n%s\nwhere it should show the lines\n%s"
                                    % (how, name, part.decode("utf-8", "replace"),
                                       b"\n".join(missing).decode("utf-8", "replace")))
        os.mkdir(os.path.join(repo, "dir"))
        command = emulator + [args.cmdunpack, "--textconv"]
        write("long.bin", LONG)
        want = b"".join(line + b"\n" for line in [b"p", b"# cmdunpack: \"#\" as a command letter at byte 1" + SCRIPT_HINT]
                        + hex_lines(LONG, 1))
        for how, view in (("long.bin", progress.run(command + ["long.bin"], cwd=repo, capture_output=True)),
                          ("a pipe", progress.run(command, input=LONG, capture_output=True)),
                          ("dir", progress.run(command + ["dir"], cwd=repo, capture_output=True))):
            expected = (want, b"", 0) if how != "dir" else (b"", b"cmdunpack: dir: Is a directory\n", 2)
            if (view.stdout, view.stderr, view.returncode) != expected:
                problems.append("cmdunpack --textconv of %s gives status %d, writes\n%s\nand says %r, where it "
                                "should write\n%s\nand say %r, status %d"
                                % (how, view.returncode, view.stdout[:2000].decode("utf-8", "replace"), view.stderr,
                                   expected[0][:2000].decode("utf-8", "replace"), expected[1], expected[2]))
    for problem in problems:
        print("FAIL " + problem)
    print("git diff and git log -p through cmdunpack --textconv, and its view of a long file: %d problems"
          % len(problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
