#!/usr/bin/env python3
"""The installed bash completion, sourced in bash: `complete -p` names it for
each of the five programs, and its function, asked as bash asks it (the words
split where bash splits them, at "=" too), completes the options that each
program's --help gives, the values of --format=, --color=, -Wno-CODE and
-Werror=CODE (the codes from cmdlint's help), and file names, but none for
cmdpack, which reads standard input only, except after a redirection.

Usage: completion.py BUILD-DIR
"""
import os
import re
import subprocess
import sys
import tempfile

import progress

PROGRAMS = ("cmdpack", "cmdunpack", "cmdswap", "cmdlint", "cmdfmt")

# The words of the command line up to the cursor, as bash splits them, the
# last being the one completed, and what the completion offers, or a test of
# it by name.
CASES = [
    (["cmdlint", "--fo"], ["--format="]),
    (["cmdlint", "--format", "=", ""], ["gnu", "json", "text"]),
    (["cmdlint", "--format", "=", "j"], ["json"]),
    (["cmdlint", "--color", "=", ""], ["always", "auto", "never"]),
    (["cmdlint", "--co"], ["--color", "--color="]),
    (["cmdlint", "-Wno-gl"], ["-Wno-glued"]),
    (["cmdlint", "-Werror", "=", "text-"], ["text-cut", "text-hash", "text-line", "text-nul", "text-space"]),
    (["cmdlint", "-Wno-error", "=", "ye"], ["year"]),
    (["cmdunpack", "--b"], ["--big-endian"]),
    (["cmdswap", "--"], ["--big-endian", "--help", "--little-endian", "--version"]),
    (["cmdfmt", "-"], ["--check", "--help", "--version", "-d", "-h", "-l", "-w"]),
    (["cmdfmt", "s"], ["script one.cmdscript", "streams"]),
    (["cmdunpack", "-b", "streams/"], ["streams/a.bin"]),
    (["cmdlint", "--format", "=", "gnu", "s"], ["script one.cmdscript", "streams"]),
    (["cmdpack", "s"], []),
    (["cmdpack", "-"], []),
    (["cmdpack", "<", "s"], ["script one.cmdscript", "streams"]),
    (["cmdswap", "streams/a.bin", ">", "streams/"], ["streams/a.bin"]),
    (["cmdunpack", "--", "-"], ["-week.bin"]),
    (["cmdlint", "--format", "=", "gnu", "--", "-"], ["-week.bin"]),
    (["cmdpack", "--", "-"], []),
]


def bash(script, cwd, env):
    done = progress.run(["bash", "--norc", "--noprofile", "-c", script], cwd=cwd, env=env, capture_output=True,
                        text=True)
    if done.returncode != 0 or done.stderr:
        print("FAIL: bash ended with status %d, saying %s" % (done.returncode, done.stderr))
        sys.exit(1)
    return done.stdout


def quote(word):
    return "'" + word.replace("'", "'\\''") + "'"


def main():
    build = sys.argv[1]
    problems = []
    with tempfile.TemporaryDirectory(prefix="cmdpack-completion-") as scratch:
        prefix = os.path.join(scratch, "prefix")
        # The programs' component alone, whose list of files goes to a manifest of its own: the build's
        # install_manifest.txt stays the user's.
        subprocess.run(["cmake", "--install", build, "--prefix", prefix, "--component", "Unspecified"], check=True,
                       stdout=subprocess.DEVNULL)
        env = dict(os.environ, PATH=os.path.join(prefix, "bin") + os.pathsep + os.environ["PATH"])
        work = os.path.join(scratch, "work")
        os.makedirs(os.path.join(work, "streams"))
        for name in ("script one.cmdscript", "streams/a.bin", "-week.bin"):
            open(os.path.join(work, name), "w").close()
        completions = os.path.join(prefix, "share", "bash-completion", "completions")
        setup = "".join("source %s\n" % quote(os.path.join(completions, p)) for p in PROGRAMS)

        said = bash(setup + "".join("complete -p %s\n" % p for p in PROGRAMS), work, env).splitlines()
        functions = {}
        for line in said:
            m = re.match(r"complete -F (\S+) (\S+)$", line)
            if m:
                functions[m.group(2)] = m.group(1)
        if sorted(functions) != sorted(PROGRAMS):
            problems.append("complete -p gives\n%s\nwhere each program should have a function" % "\n".join(said))

        def complete(words):
            function = functions.get(words[0], "false")
            script = setup + ("COMP_WORDS=(%s); COMP_CWORD=%d; COMP_LINE=%s; COMP_POINT=${#COMP_LINE}\n"
                              "%s %s %s %s\nprintf '%%s\\n' \"${COMPREPLY[@]}\"\n"
                              % (" ".join(quote(w) for w in words), len(words) - 1, quote(" ".join(words)),
                                 function, quote(words[0]), quote(words[-1]), quote(words[-2])))
            return sorted(line for line in bash(script, work, env).splitlines() if line)

        for words, want in CASES:
            got = complete(words)
            if got != want:
                problems.append("%s<TAB> offers %r, not %r" % (" ".join(words), got, want))

        # Every option that a program's help names is offered, and no other.
        for program in PROGRAMS:
            done = progress.run([os.path.join(prefix, "bin", program), "--help"], capture_output=True, text=True)
            # The options that begin the lines of the help's table.
            helped = set()
            for line in done.stdout.splitlines():
                if re.match(r"\s+-", line):
                    for word in re.split(r"\s{2,}", line.strip())[0].split(", "):
                        helped.add(re.match(r"--?[A-Za-z][A-Za-z-]*", word).group())
            helped = {o for o in helped if not o.startswith("-W")}
            offered = {o.rstrip("=") for o in complete([program, "-"]) if not o.startswith("-W")}
            if offered != helped:
                problems.append("%s -<TAB> offers %s, where its help gives %s"
                                % (program, sorted(offered), sorted(helped)))
    for problem in problems:
        print("FAIL: " + problem)
    print("bash completion: %d cases, the options of five programs' help: %d problems" % (len(CASES), len(problems)))
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
