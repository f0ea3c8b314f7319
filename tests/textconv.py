#!/usr/bin/env python3
"""git's textconv through cmdunpack, set up as the README and cmdunpack(1) say:
in a scratch repository, `git diff` and `git log -p` of a record stream whose
date changed show the command lines that changed, for a stream of this host's
byte order and for one of the other order read with its option.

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


def main():
    args = runner.parser("cmdunpack", "cmdpack", "cmdswap").parse_args()
    emulator = shlex.split(args.emulator)

    def stream(script, swapped):
        packed = progress.run(emulator + [args.cmdpack], input=script, capture_output=True, check=True).stdout
        if swapped:
            packed = progress.run(emulator + [args.cmdswap], input=packed, capture_output=True, check=True).stdout
        return packed

    unpack = " ".join(shlex.quote(word) for word in emulator + [os.path.abspath(args.cmdunpack)])
    env = dict(os.environ, GIT_CONFIG_NOSYSTEM="1", GIT_CONFIG_GLOBAL=os.devnull, GIT_PAGER="cat",
               GIT_AUTHOR_NAME="t", GIT_AUTHOR_EMAIL="t@example.org", GIT_COMMITTER_NAME="t",
               GIT_COMMITTER_EMAIL="t@example.org", LC_ALL="C")
    problems = []
    with tempfile.TemporaryDirectory(prefix="cmdpack-textconv-") as repo:
        def git(*words):
            return progress.run(["git", *words], cwd=repo, env=env, capture_output=True, check=True).stdout

        def write(name, data):
            with open(os.path.join(repo, name), "wb") as f:
                f.write(data)

        git("init", "-q")
        write(".gitattributes", b"*.bin diff=cmdrecords\n*.sparc.bin diff=cmdrecords-other\n")
        git("config", "diff.cmdrecords.textconv", unpack)
        git("config", "diff.cmdrecords-other.textconv", unpack + " " + OTHER[args.order])
        streams = {"host.bin": False, "other.sparc.bin": True}
        for name, swapped in streams.items():
            write(name, stream(BEFORE, swapped))
        git("add", ".")
        git("commit", "-q", "-m", "the streams")
        for name, swapped in streams.items():
            write(name, stream(AFTER, swapped))
        changed = {"git diff": git("diff")}
        git("commit", "-q", "-a", "-m", "a date changed")
        changed["git log -p"] = git("log", "-p", "-1")
        for how, shown in changed.items():
            for name in streams:
                part = shown[shown.find(b"diff --git a/" + name.encode()):]
                part = part[:part.find(b"diff --git", 1)] if b"diff --git" in part[1:] else part
                lines = part.splitlines()
                if (b"-a B 3 7 4 2001" not in lines or b"+a B 3 7 5 2001" not in lines
                        or b" i A 17 12 25 2001 Hello world" not in lines or b"Binary files" in part):
                    problems.append("%s of %s shows\n%s\nwhere it should show the command line changed"
                                    % (how, name, part.decode("utf-8", "replace")))
    for problem in problems:
        print("FAIL " + problem)
    print("git diff and git log -p through cmdunpack: %d problems" % len(problems))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
