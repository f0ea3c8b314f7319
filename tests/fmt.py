#!/usr/bin/env python3
"""cmdfmt's layouts, its promise, and how it writes files.

Usage: fmt.py [--emulator CMD] [--order ORDER] [--cmdlint CMDLINT] [--preload LIBRARY] CMDFMT CMDPACK TABLE

- Each row of the table (run_cases.py's notation) gives a script and what
  cmdfmt prints for it; on each that formats, the layout must be its own
  layout and cmdpack must write the same records for both.
- The promise on the scripts of the case tables, the examples, seeded random
  scripts that cmdpack reads to their end and seeded random bytes: where
  cmdpack reads a script to its end, cmdfmt formats it, into a script that
  cmdpack turns into the same bytes and that cmdfmt leaves as it is; where
  cmdpack stops, cmdfmt prints an error, writes nothing and exits 1; with
  --cmdlint, the formatted script has the original's warnings, the same
  codes in the same order.
- -w: the file is rewritten through a new one beside it, with its permission
  bits, through a symbolic link to its target; a file in the layout is left
  as it is; a diff from -d applies with patch -p0; on a failure to write
  (a file size limit, a directory that cannot be written) the original is
  untouched and no stray file is left, for cmdfmt -w and cmdlint --fix;
  cmdlint --fix, which writes the fixes as they come, fixes millions in a
  few MiB of address space.
- The rewrites keep a save made while they run (a new file renamed over the
  file, a write in place, also while the layout reads it), leave nothing at
  any signal that ends them (one as a new file is made, with --preload, whose
  library raises it there), say a file size limit's failure, refuse a file
  of two names and standard input by a name; cmdfmt stops reading endless
  input where cmdpack stops.
"""

import concurrent.futures
import fcntl
import glob
import json
import os
import random
import resource
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time

import invariants
import progress
import roundtrip
import runner
from notation import render
from run_cases import read_table, run_case

HERE = os.path.dirname(os.path.abspath(__file__))


class Programs:
    def __init__(self, emulator, cmdfmt, cmdpack, cmdlint, preload=None):
        self.cmdfmt = shlex.split(emulator) + [os.path.abspath(cmdfmt)]
        self.cmdlint = shlex.split(emulator) + [os.path.abspath(cmdlint)] if cmdlint else None
        self.cmdpack = shlex.split(emulator) + [os.path.abspath(cmdpack)]
        self.emulated = bool(shlex.split(emulator))
        self.preload = os.path.abspath(preload) if preload else None

    def format(self, script, *options):
        run = progress.run(self.cmdfmt + list(options), input=script, capture_output=True)
        return run.stdout, run.stderr, run.returncode

    def pack(self, script):
        run = progress.run(self.cmdpack, input=script, capture_output=True)
        return run.stdout, run.returncode

    def warnings(self, script):
        """cmdlint's warnings on a script, by their codes, in order."""
        run = progress.run(self.cmdlint + ["--format=json", "-"], input=script, capture_output=True)
        return [json.loads(line)["code"] for line in run.stdout.decode("ascii").splitlines()]

    def promise(self, script):
        """What is wrong with cmdfmt on a script, by its promise."""
        formatted, err, status = self.format(script)
        packed, packed_status = self.pack(script)
        if packed_status != 0:
            if status != 1 or formatted or b": error: " not in err:
                return ["cmdpack stops, but cmdfmt exits %r with %d bytes out and %r" % (status, len(formatted), err)]
            return []
        if status != 0:
            return ["cmdpack reads it to its end, but cmdfmt exits %r: %r" % (status, err)]
        problems = []
        again, _, _ = self.format(formatted)
        if again != formatted:
            problems.append("formatting it again changes it: %r, then %r" % (formatted[:200], again[:200]))
        if self.cmdlint and self.warnings(formatted) != self.warnings(script):
            problems.append("the formatted script %r has the warnings %r, the original %r"
                            % (formatted[:200], self.warnings(formatted), self.warnings(script)))
        repacked, repacked_status = self.pack(formatted)
        if (repacked, repacked_status) != (packed, 0):
            problems.append("the formatted script %r packs to other bytes (status %d)" % (formatted[:200],
                                                                                      repacked_status))
        return problems


def check_table(programs, table, order):
    def check(case):
        want = (render(case["out"], order), render(case["err"]), int(case["exit"]))
        if case["after"] is not None:
            want += (render(case["after"]),)
        got = run_case(programs.cmdfmt, case, order)
        if got != want:
            return ["expected %r\n  got      %r" % (want, got)]
        if not case["args"] and want[2] == 0 and not case["file"]:
            return programs.promise(render(case["in"], order))
        return []

    return runner.failures(("%s:%d: %s" % (table, case["line"], case["name"]), check(case))
                           for case in read_table(table))[1]


def scripts():
    """The examples, the case tables' scripts, and seeded random ones."""
    for path in sorted(glob.glob(os.path.join(HERE, "..", "examples", "*"))):
        with open(path, "rb") as example:
            yield os.path.basename(path), example.read()
    for table in ("cases.txt", "lint_cases.txt", "fmt_cases.txt"):
        for case in read_table(os.path.join(HERE, table)):
            if not case["args"]:
                yield "%s: %s" % (table, case["name"]), render(case["in"])
    rng = random.Random(25)
    for index in range(400):
        yield "random script %d" % index, roundtrip.script(rng)
    for index, data in enumerate(invariants.inputs(random.Random(26), 400)):
        yield "random input %d" % index, data
    for index, data in enumerate(invariants.long_inputs(random.Random(27), 12)):
        yield "long input %d, %d bytes" % (index, len(data)), data


def check_scripts(programs):
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as pool:
        return runner.failures(pool.map(lambda case: (case[0], programs.promise(case[1])), scripts()))[1]


# The user other than root that the rows about permissions run as.
NOBODY = ["setpriv", "--reuid=65534", "--regid=65534"]


def as_nobody(runs, directory, *options):
    """The command that runs a copy of the program of RUNS (an emulator's words,
    then the program) with OPTIONS, a copy that nobody may read and run in a
    new DIRECTORY, wherever the build stands (under a home of mode 0700, say);
    and None, or why nobody cannot run it."""
    if not shutil.which("setpriv"):
        return None, "setpriv is missing (apt-get install util-linux)"
    os.mkdir(directory)
    os.chmod(directory, 0o755)
    copy = os.path.join(directory, os.path.basename(runs[-1]))
    shutil.copyfile(runs[-1], copy)
    os.chmod(copy, 0o755)
    command = runs[:-1] + [copy]
    probe = progress.run(NOBODY + ["--clear-groups"] + command + ["--version"], capture_output=True)
    if probe.returncode != 0:
        return None, "nobody cannot run %s (status %d): %s" % (copy, probe.returncode,
                                                                probe.stderr.decode(errors="replace").strip())
    return command + list(options), None


def check_files(programs):
    """-w, -d and the safe writing of files; returns the failures."""
    failures = []

    def expect(what, condition):
        if not condition:
            failures.append(what)

    unformatted, formatted = b"p p\nd  A 5\n", b"p\np\nd A 5\n"
    with tempfile.TemporaryDirectory(prefix="cmdfmt-files.") as scratch:
        def fresh(name, data=unformatted, mode=0o640):
            path = os.path.join(scratch, name)
            with open(path, "wb") as file:
                file.write(data)
            os.chmod(path, mode)
            return path

        def content(path):
            with open(path, "rb") as file:
                return file.read()

        # -w rewrites each file that differs, keeping its permission bits, and
        # leaves one in the layout as it is (not even rewritten).
        a, b = fresh("a.cmd", mode=0o751), fresh("b.cmd", formatted)
        inode = os.stat(b).st_ino
        out, err, status = programs.format(b"", "-w", a, b)
        expect("-w: status 0, nothing printed, got %r %r %r" % (status, out, err), (status, out, err) == (0, b"", b""))
        expect("-w: the file is formatted", content(a) == formatted)
        expect("-w: the permission bits are kept", stat.S_IMODE(os.stat(a).st_mode) == 0o751)
        expect("-w: a file in the layout is not rewritten", os.stat(b).st_ino == inode)
        expect("-w: no file is left beside them", sorted(os.listdir(scratch)) == ["a.cmd", "b.cmd"])

        # A file whose name is as long as a name may be is rewritten too.
        longest = fresh("n" * 255)
        out, err, status = programs.format(b"", "-w", longest)
        expect("-w on a name of 255 bytes: status 0, got %r %r" % (status, err), (status, err) == (0, b""))
        expect("-w on a name of 255 bytes: the file is formatted", content(longest) == formatted)
        os.unlink(longest)

        # -l -w lists what it writes.
        a = fresh("a.cmd")
        out, _, status = programs.format(b"", "-l", "-w", a, b)
        expect("-l -w lists the file it writes: %r" % out, (out, status) == (a.encode() + b"\n", 0))
        expect("-l -w writes it", content(a) == formatted)

        # A symbolic link is written through to its target, and stays a link.
        target = fresh("target.cmd")
        link = os.path.join(scratch, "link.cmd")
        os.symlink("target.cmd", link)
        programs.format(b"", "-w", link)
        expect("-w through a link: the link stays a link", os.path.islink(link))
        expect("-w through a link: the target is formatted", content(target) == formatted)

        # -d prints a diff that patch -p0 applies; nothing is written. A zero
        # byte (a text may hold one) leaves it a diff of lines.
        for before, after in ((unformatted, formatted), (b"p p\ni A 1 2 3 4 a\0b\n", b"p\np\ni A 1 2 3 4 a\0b\n")):
            a = fresh("a.cmd", before)
            run = progress.run(programs.cmdfmt + ["-d", "a.cmd"], cwd=scratch, capture_output=True)
            expect("-d %r: status 0 and the file untouched" % before, run.returncode == 0 and content(a) == before)
            patched = progress.run(["patch", "-p0", "--quiet"], input=run.stdout, cwd=scratch, capture_output=True)
            expect("-d %r: patch -p0 applies the diff %r: %r" % (before, run.stdout, patched.stderr),
                   patched.returncode == 0 and content(a) == after)

        # -d given with -l or --check prints the diff all the same, after the
        # name that -l lists; --check gives status 1.
        a = fresh("a.cmd")
        alone = progress.run(programs.cmdfmt + ["-d", "a.cmd"], cwd=scratch, capture_output=True).stdout
        for options, listed, wanted in ((["-l", "-d"], True, 0), (["-d", "--check"], False, 1),
                                        (["-l", "-d", "--check"], True, 1)):
            run = progress.run(programs.cmdfmt + options + ["a.cmd"], cwd=scratch, capture_output=True)
            expect("%s: the diff%s and status %d, got %r %r %r" % (" ".join(options), " after the name" * listed,
                                                                    wanted, run.returncode, run.stdout, run.stderr),
                   (run.returncode, run.stdout, run.stderr) == (wanted, b"a.cmd\n" * listed + alone, b"")
                   and alone.startswith(b"--- a.cmd"))
        expect("-d with -l or --check: the file untouched", content(a) == unformatted)

        # A failure to write leaves the original untouched, says why, and
        # leaves no file beside it, for both programs that write files back:
        # a file size limit (the write fails as on a full disk), and a
        # directory that cannot be written, for a user other than root (root
        # writes anywhere, so it is run as nobody).
        def limited():
            signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        rewriters = [(b"cmdfmt", "-w", programs.cmdfmt, b"p  " * 20000 + b"\n")]
        if programs.cmdlint:
            rewriters.append((b"cmdlint", "--fix", programs.cmdlint, b"d Q 0x10\n" * 3000))
        for program, option, runs, data in rewriters:
            what = "%s %s" % (program.decode(), option)
            command = runs + [option]
            big = fresh("big.cmd", data)
            run = progress.run(command + [big], capture_output=True, preexec_fn=limited)
            expect("%s, a failed write: status 2 and the reason, got %r %r" % (what, run.returncode, run.stderr),
                   run.returncode == 2 and run.stderr == b"%s: %s: File too large\n" % (program, big.encode()))
            expect("%s, a failed write: the original is untouched" % what, content(big) == data)
            expect("%s, a failed write: no file is left beside it" % what,
                   not [n for n in os.listdir(scratch) if n.startswith(".")])

            locked = os.path.join(scratch, "locked")
            os.makedirs(locked, exist_ok=True)
            script = fresh(os.path.join("locked", "s.cmd"), data, mode=0o666)
            os.chmod(locked, 0o555)
            os.chmod(scratch, 0o755)
            user, member, why = [], [], None
            if os.geteuid() == 0:
                command, why = as_nobody(runs, os.path.join(scratch, "programs-" + option.strip("-")), option)
                user, member = NOBODY + ["--clear-groups"], NOBODY + ["--groups=100"]
            if why:
                print("SKIPPED %s as a user other than root: %s" % (what, why))
            else:
                run = progress.run(user + command + [script], capture_output=True)
                # The reason names the directory, that of the file's target
                # where it is reached through a link.
                expect("%s, a directory that cannot be written: status 2 and the reason, got %r %r"
                       % (what, run.returncode, run.stderr),
                       run.returncode == 2 and run.stderr == b"%s: %s: cannot make a new file in %s: Permission denied\n"
                       % (program, script.encode(), os.path.realpath(locked).encode()))
                link = os.path.join(scratch, "to-locked.cmd")
                os.symlink(script, link)
                run = progress.run(user + command + [link], capture_output=True)
                expect("%s, through a link, a directory that cannot be written: its target's named, got %r %r"
                       % (what, run.returncode, run.stderr),
                       run.returncode == 2 and run.stderr == b"%s: %s: cannot make a new file in %s: Permission denied\n"
                       % (program, link.encode(), os.path.realpath(locked).encode()))
                os.unlink(link)
                expect("%s, a directory that cannot be written: the original is untouched" % what,
                       content(script) == data)

                # A file the user may not write is not written, though its
                # directory may be; one the user may write keeps its group
                # where the user is in it (not the owner, which only root gives).
                os.chmod(locked, 0o777)
                readonly = fresh(os.path.join("locked", "r.cmd"), data, mode=0o444)
                run = progress.run(user + command + [readonly], capture_output=True)
                expect("%s, a file that cannot be written: status 2 and the reason, got %r %r"
                       % (what, run.returncode, run.stderr),
                       run.returncode == 2 and run.stderr == b"%s: %s: Permission denied\n" % (program, readonly.encode()))
                expect("%s, a file that cannot be written: the original is untouched, nothing beside it" % what,
                       content(readonly) == data and not [n for n in os.listdir(locked) if n.startswith(".")])
                if member:
                    shared = fresh(os.path.join("locked", "g.cmd"), data, mode=0o664)
                    os.chown(shared, 0, 100)
                    run = progress.run(member + command + [shared], capture_output=True)
                    kept = os.stat(shared)
                    expect("%s, a file of a group the user is in: written, its group and bits kept, got %r %o %r"
                           % (what, kept.st_gid, stat.S_IMODE(kept.st_mode), run.stderr),
                           content(shared) != data and kept.st_gid == 100 and stat.S_IMODE(kept.st_mode) == 0o664)
            os.chmod(locked, 0o755)

        # A program that ends before the rename on its fatal path (standard
        # output fails as it says what it did) leaves the original untouched
        # and no file beside it; at a signal, see check_rewrites.
        enders = [(b"cmdfmt", programs.cmdfmt + ["-l", "-d", "-w"], b"p  " * 20000 + b"\n")]
        if programs.cmdlint:
            enders.append((b"cmdlint", programs.cmdlint + ["--fix"], b"d Q 0x10\nd 5 1\n" * 3000))
        for program, command, data in enders:
            big = fresh("big.cmd", data)
            with open("/dev/full", "wb") as full:
                run = progress.run(command + [big], stdout=full, stderr=subprocess.PIPE)
            expect("%s, standard output fails: status 2, got %r %r" % (program.decode(), run.returncode, run.stderr),
                   run.returncode == 2 and b"No space left on device" in run.stderr)
            expect("%s, ended before the rename: the original is untouched" % program.decode(), content(big) == data)
            expect("%s, ended before the rename: no file is left beside it, got %r"
                   % (program.decode(), sorted(os.listdir(scratch))),
                   not [n for n in os.listdir(scratch) if n.startswith(".")])

        # A rename that fails leaves the original as it was, says why and
        # removes the new file: over a file that is a mount point (another
        # bound over it), which rename refuses, in a mount namespace of the
        # run's own, where one can be made (as root).
        if not shutil.which("unshare") or progress.run(["unshare", "-m", "true"], capture_output=True).returncode:
            print("SKIPPED a failed rename: no mount namespace of its own can be made here (root, unshare)")
        else:
            for program, option, runs, data in rewriters:
                what = "%s %s, a failed rename" % (program.decode(), option)
                bound, point = fresh("bound.cmd", data), fresh("point.cmd", b"")
                run = progress.run(["unshare", "-m", "sh", "-c", 'mount --bind "$1" "$2" || exit 77; shift 2; exec "$@"',
                                    "sh", bound, point] + runs + [option, point], capture_output=True)
                if run.returncode == 77:
                    print("SKIPPED %s: the file cannot be bound over another: %r" % (what, run.stderr))
                    continue
                expect("%s: status 2 and the reason, got %r %r" % (what, run.returncode, run.stderr),
                       run.returncode == 2 and run.stderr == b"%s: %s: Device or resource busy\n"
                       % (program, point.encode()))
                expect("%s: the original is untouched" % what, content(bound) == data and content(point) == b"")
                expect("%s: no file is left beside it, got %r" % (what, sorted(os.listdir(scratch))),
                       not [n for n in os.listdir(scratch) if n.startswith(".")])

        # --fix applies each fix as the check comes to it, holding a few, and
        # writes the new file as it goes: under a limit on its address space
        # of 32 MiB, 8 times what it takes, it fixes 5 million numbers, whose
        # places alone (16 bytes a fix) or whose fixed file (35 MB) would not
        # fit in it. Not under an emulator, whose own memory the limit counts,
        # nor for a build that cannot start under it (a sanitizer's shadow).
        def bounded():
            resource.setrlimit(resource.RLIMIT_AS, (32 << 20, 32 << 20))

        if programs.cmdlint and not programs.emulated:
            start = progress.run(programs.cmdlint + ["--version"], capture_output=True, preexec_fn=bounded)
            if start.returncode != 0:
                print("note: cmdlint does not start in 32 MiB of address space: --fix's memory is not checked")
            else:
                count = 5000000
                many = fresh("many.cmd", b"d A 0x10\n" * count)
                run = progress.run(programs.cmdlint + ["--fix", many], capture_output=True, preexec_fn=bounded)
                expect("--fix on %d fixes in 32 MiB: status 0, nothing left, got %r %r"
                       % (count, run.returncode, run.stderr[-300:]),
                       (run.returncode, run.stdout, run.stderr) == (0, b"", b""))
                expect("--fix on %d fixes in 32 MiB: each fixed" % count, content(many) == b"d A 16\n" * count)
                os.unlink(many)

        # A file that is not a regular one is not written.
        run = progress.run(programs.cmdfmt + ["-w", "/dev/null"], capture_output=True)
        expect("-w /dev/null: refused, got %r %r" % (run.returncode, run.stderr),
               run.returncode == 2 and run.stderr == b"cmdfmt: /dev/null: not a regular file\n")

        # A script where cmdpack stops is left as it is, and the other files
        # are still formatted; the status is the worst of them.
        bad, good = fresh("bad.cmd", b"d  A x\n"), fresh("good.cmd")
        out, err, status = programs.format(b"", "-w", bad, good)
        expect("-w on a bad script: status 1, the error, the file untouched, the next one written",
               status == 1 and b": error: " in err and content(bad) == b"d  A x\n" and content(good) == formatted)
    return failures


def wait_stopped(process):
    """Waits until a process sent SIGSTOP is stopped; false where it ended first."""
    while process.poll() is None:
        seen = progress.usage(process.pid)
        if seen is None or seen[0] in (b"Z", b"X"):
            return False
        if seen[0] in (b"T", b"t"):
            return True
        time.sleep(0.001)
    return False


def check_rewrites(programs):
    """What a rewrite does when the file changes under it, when a signal ends
    it, on a file size limit, a file of two names, standard input by a name,
    and endless input; returns the failures."""
    failures = []

    def expect(what, condition):
        if not condition:
            failures.append(what)

    with tempfile.TemporaryDirectory(prefix="cmdfmt-rewrites.") as scratch:
        def fresh(name, data):
            path = os.path.join(scratch, name)
            with open(path, "wb") as file:
                file.write(data)
            return path

        def content(path):
            with open(path, "rb") as file:
                return file.read()

        def strays():
            return sorted(n for n in os.listdir(scratch) if n.startswith("."))

        def clean():
            for name in os.listdir(scratch):
                os.unlink(os.path.join(scratch, name))

        # A rewrite caught between reading its file and renaming the new one
        # over it: its standard output is a pipe of one page that the test
        # does not read until it has acted, and the program writes more than
        # that there before the rename (cmdfmt -d -w the diff, cmdlint --fix
        # what is left), so that it waits. Its first byte there shows that
        # the file is read, and the new one written.
        caught = [(b"cmdfmt", programs.cmdfmt + ["-d", "-w"], b"d  Q  12345\n" * 20000)]
        if programs.cmdlint:
            caught.append((b"cmdlint", programs.cmdlint + ["--fix"], b"d Q 0x10\nd 5 1\n" * 3000))

        def run_caught(command, path, act, limits=None):
            reading, writing = os.pipe()
            fcntl.fcntl(writing, fcntl.F_SETPIPE_SZ, 4096)
            process = progress.start(command + [path], stdin=subprocess.DEVNULL, stdout=writing,
                                     stderr=subprocess.PIPE, preexec_fn=limits)
            os.close(writing)
            watch = progress.Watch(process)
            with os.fdopen(reading, "rb") as out:
                while not select.select([out], [], [], 1)[0]:
                    if watch.idle():
                        process.kill()
                        break
                act(process)
                out.read()
            err = process.stderr.read()
            process.stderr.close()
            return watch.wait(), err

        saved = b"p\n# the save\n"

        def rename_over(path):
            def act(process):
                os.rename(fresh("save", saved), path)
            return act

        def write_in_place(path):
            def act(process):
                with open(path, "r+b") as file:
                    file.write(saved)
                    file.truncate()
            return act

        # A save made meanwhile, a new file renamed over the file or a write
        # in place, is left as it is, and the new file removed, with status 2.
        for program, command, data in caught:
            for how, saving in (("a new file renamed over it", rename_over), ("a write in place", write_in_place)):
                what = "%s, saved meanwhile by %s" % (program.decode(), how)
                path = fresh("s.cmd", data)
                status, err = run_caught(command, path, saving(path))
                expect("%s: status 2 and the reason, got %r %r" % (what, status, err[-300:]),
                       status == 2 and err.endswith(b"%s: %s: changed while it was rewritten; left as it is\n"
                                                    % (program, path.encode())))
                expect("%s: the save is kept" % what, content(path) == saved)
                expect("%s: no file is left beside it, got %r" % (what, strays()), not strays())
                clean()

        # Every signal whose default action ends the program, sent while it
        # rewrites a file, ends it so, with the original untouched and the new
        # file removed; SIGXFSZ, ignored, makes a write fail instead (below).
        # The program starts with each at its default action (one ignored
        # stays ignored, as the shell leaves SIGINT to a job in the
        # background), and dumps no core. A sanitizer's build keeps the
        # sanitizer's own handlers of the signals of faults, which say so.
        ending = ["SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE", "SIGUSR1",
                  "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT", "SIGXCPU", "SIGVTALRM",
                  "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS"]
        numbers = [getattr(signal, name) for name in ending if hasattr(signal, name)]
        # An emulator takes the signals of faults (sent or not) and the host's
        # first real-time signal as its own.
        if programs.emulated:
            numbers = [n for n in numbers if n not in (signal.SIGILL, signal.SIGTRAP, signal.SIGBUS, signal.SIGFPE,
                                                       signal.SIGSEGV)]
        numbers += [signal.SIGRTMAX] + ([] if programs.emulated else [signal.SIGRTMIN])

        def defaults():
            for number in numbers:
                signal.signal(number, signal.SIG_DFL)
            resource.setrlimit(resource.RLIMIT_CORE, (0, 0))

        for program, command, data in caught:
            for number in numbers:
                what = "%s, ended by %s" % (program.decode(), signal.Signals(number).name
                                            if number in signal.Signals._value2member_map_ else "signal %d" % number)
                path = fresh("s.cmd", data)
                status, err = run_caught(command, path, lambda process: process.send_signal(number), defaults)
                if b"Sanitizer" in err:
                    clean()
                    continue
                expect("%s: ended by it, got %r %r" % (what, status, err[-300:]), status == -number)
                expect("%s: the original is untouched" % what, content(path) == data)
                expect("%s: no file is left beside it, got %r" % (what, strays()), not strays())
                clean()

        # A signal that comes the moment a new file is made, before the
        # program has its name where the handler finds it (the preloaded
        # library raises SIGTERM in each mkostemp, after the file is made):
        # it ends the program all the same, the original untouched and the
        # file removed, beside the original or in the temporary directory
        # (a pipe's copy, the result to show, a diff's). The signal is held
        # off until then, which the library shows on every run, no race in it.
        if programs.preload:
            made = [("cmdfmt -w", programs.cmdfmt + ["-w"], b"d  Q  5\n", True),
                    ("cmdfmt -d", programs.cmdfmt + ["-d"], b"d  Q  5\n", True),
                    ("cmdfmt < a pipe", programs.cmdfmt, b"d  Q  5\n", False)]
            if programs.cmdlint:
                made += [("cmdlint --fix", programs.cmdlint + ["--fix"], b"d Q 0x10\n", True),
                         ("cmdlint --fix --diff", programs.cmdlint + ["--fix", "--diff"], b"d Q 0x10\n", True)]
            with tempfile.TemporaryDirectory(prefix="cmdfmt-tmpdir.") as temporary:
                environment = dict(os.environ, LD_PRELOAD=programs.preload, TMPDIR=temporary)
                # A sanitizer's build would refuse a library loaded before its own.
                environment["ASAN_OPTIONS"] = ":".join(filter(None, [os.environ.get("ASAN_OPTIONS"),
                                                                     "verify_asan_link_order=0"]))
                for name, command, data, named in made:
                    what = "%s, a signal as its new file is made" % name
                    path = fresh("s.cmd", data)
                    given = {} if named else {"input": data}
                    run = progress.run(command + [path] * named, capture_output=True, env=environment,
                                       preexec_fn=defaults, **given)
                    expect("%s: ended by SIGTERM, got %r %r" % (what, run.returncode, run.stderr[-300:]),
                           run.returncode == -signal.SIGTERM)
                    expect("%s: the original is untouched" % what, content(path) == data)
                    expect("%s: no file is left beside it, got %r" % (what, strays()), not strays())
                    expect("%s: no file is left in the temporary directory, got %r" % (what, os.listdir(temporary)),
                           not os.listdir(temporary))
                    clean()
                    for left in os.listdir(temporary):
                        os.unlink(os.path.join(temporary, left))

        # A file that changes in place while the layout reads it: the commands
        # that the checker has read are found other, by the layout, which
        # reads the file a second time. The program is stopped while its new
        # file is written, on a file large enough to take a while, and the
        # numbers of the file are split in place, then it goes on. Where it
        # ends before it is stopped, the row is skipped. The file grows by a
        # line, so that its size shows the change where its times, on a file
        # system whose clock is coarse, may not.
        mid = [(b"cmdfmt", programs.cmdfmt + ["-w"], b"d  Q  12345\n", b"d  Q  12 45\n")]
        if programs.cmdlint:
            mid.append((b"cmdlint", programs.cmdlint + ["--fix"], b"d Q 0x123\n", b"d Q 0x1 3\n"))
        for program, command, line, split in mid:
            what = "%s, changed in place while it runs" % program.decode()
            count = (8 << 20) // len(line)
            path = fresh("s.cmd", line * count)
            # Its output goes to files, never to a pipe that this loop does not
            # read, where it would wait before the new file has a byte.
            errors = tempfile.TemporaryFile()
            process = progress.start(command + [path], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                     stderr=errors)
            stopped = False
            while process.poll() is None and not stopped:
                if [n for n in strays() if os.stat(os.path.join(scratch, n)).st_size > 0]:
                    process.send_signal(signal.SIGSTOP)
                    stopped = wait_stopped(process) and bool(strays())
                else:
                    time.sleep(0.001)
            if stopped:
                with open(path, "r+b") as file:
                    file.write(split * count + b"p\n")
                process.send_signal(signal.SIGCONT)
            if progress.Watch(process).wait() is None:
                process.kill()
                process.wait()
            errors.seek(0)
            err = errors.read()
            errors.close()
            if not stopped:
                print("note: %s ended before it was stopped: not checked" % what)
            else:
                expect("%s: status 2 and the reason, got %r %r" % (what, process.returncode, err[-300:]),
                       process.returncode == 2 and err.endswith(
                           b"%s: %s: changed while it was rewritten; left as it is\n" % (program, path.encode())))
                expect("%s: the change is kept" % what, content(path) == split * count + b"p\n")
                expect("%s: no file is left beside it, got %r" % (what, strays()), not strays())
            clean()

        # A file size limit fails the write that passes it, which is said as
        # a failed write is (status 2), the original untouched and no file
        # left beside it: for a new file beside the original, and for one in
        # the temporary directory (the result to show, a pipe's copy). The
        # programs do not die by SIGXFSZ, which is left at its default here.
        def limited():
            resource.setrlimit(resource.RLIMIT_FSIZE, (4096, 4096))

        unformatted, fixable = b"p  " * 20000 + b"\n", b"d Q 0x10\n" * 3000
        sized = [(b"cmdfmt", ["-w"], unformatted), (b"cmdfmt", [], unformatted), (b"cmdfmt", ["-d"], unformatted),
                 (b"cmdfmt", ["<"], unformatted)]
        if programs.cmdlint:
            sized += [(b"cmdlint", ["--fix"], fixable), (b"cmdlint", ["--fix", "--diff"], fixable)]
        for program, options, data in sized:
            what = "%s %s under a file size limit" % (program.decode(), " ".join(options))
            command = programs.cmdfmt if program == b"cmdfmt" else programs.cmdlint
            path = fresh("s.cmd", data)
            if options == ["<"]:
                writer = progress.start(["cat", path], stdout=subprocess.PIPE)
                run = progress.run(command, stdin=writer.stdout, capture_output=True, preexec_fn=limited)
                writer.stdout.close()
                writer.wait()
                name = b"<stdin>"
            else:
                run = progress.run(command + options + [path], capture_output=True, preexec_fn=limited)
                name = path.encode()
            expect("%s: status 2 and the reason, got %r %r" % (what, run.returncode, run.stderr[-300:]),
                   run.returncode == 2 and run.stderr.endswith(b"%s: %s: File too large\n" % (program, name)))
            expect("%s: the original is untouched" % what, content(path) == data)
            expect("%s: no file is left beside it, got %r" % (what, strays()), not strays())
            clean()

        # A file of two names (a hard link) is not rewritten, which would split
        # them: it is refused with status 2, both names left as they are.
        # Standard input, by any name, is not written back.
        for program, command, data in caught:
            what = "%s on a file of two names" % program.decode()
            path, other = fresh("s.cmd", data), os.path.join(scratch, "t.cmd")
            os.link(path, other)
            run = progress.run(command + [path], capture_output=True)
            expect("%s: status 2 and the reason, got %r %r" % (what, run.returncode, run.stderr[-300:]),
                   run.returncode == 2 and run.stderr.endswith(
                       b"%s: %s: has more than one name (a hard link); left as it is\n" % (program, path.encode())))
            expect("%s: both names stay the one file, untouched" % what,
                   os.path.samefile(path, other) and content(path) == data)
            clean()
            for name in ("/dev/stdin", "/dev/fd/0", "/proc/self/fd/0"):
                what = "%s %s, standard input a file" % (program.decode(), name)
                path = fresh("s.cmd", data)
                with open(path, "rb") as stdin:
                    run = progress.run(command + [name], stdin=stdin, capture_output=True)
                expect("%s: status 2 and the reason, got %r %r" % (what, run.returncode, run.stderr[-300:]),
                       run.returncode == 2 and run.stderr.endswith(
                           b"%s: %s: standard input is never written back\n" % (program, name.encode())))
                expect("%s: the file is untouched" % what, content(path) == data)
                clean()

        # Endless input on which cmdpack stops at once: cmdfmt stops reading
        # there too, status 1 and nothing written, and what it keeps of it
        # stays under a file size limit of 1 MiB (its copy of a pipe).
        def bounded():
            resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, 1 << 20))

        def endless(stdin):
            try:
                while True:
                    os.write(stdin, b"p\n" * 4096 + b"d Q x\n" + b"p\n" * 4096)
            except BrokenPipeError:
                pass

        for what, arguments, stdin in (("cmdfmt /dev/zero", ["/dev/zero"], subprocess.DEVNULL),
                                       ("cmdfmt < /dev/zero", [], "/dev/zero"),
                                       ("cmdfmt on an endless pipe", [], subprocess.PIPE)):
            opened = open(stdin, "rb") if isinstance(stdin, str) else None
            process = progress.start(programs.cmdfmt + arguments, stdin=opened or stdin, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=bounded, bufsize=0)
            feeding = None
            if stdin == subprocess.PIPE:
                feeding = threading.Thread(target=endless, args=(process.stdin.fileno(),))
                feeding.start()
            out, err = process.stdout.read(), process.stderr.read()
            status = progress.Watch(process).wait()
            if feeding:
                feeding.join()
                process.stdin.close()
            if opened:
                opened.close()
            expect("%s: status 1, its error and nothing written, got %r %r %r" % (what, status, out[:100], err[:300]),
                   status == 1 and out == b"" and b": error: " in err)
    return failures


def main():
    parser = runner.parser("cmdfmt", "cmdpack")
    parser.add_argument("--cmdlint", help="cmdlint, whose --fix writes files back as cmdfmt -w does")
    parser.add_argument("--preload", help="signal_after_mkostemp.cpp's library, for programs that can preload it")
    parser.add_argument("table")
    args = parser.parse_args()
    programs = Programs(args.emulator, args.cmdfmt, args.cmdpack, args.cmdlint, args.preload)
    failed = check_table(programs, args.table, args.order)
    failed += check_scripts(programs)
    for failure in check_files(programs) + check_rewrites(programs):
        print("FAIL " + failure)
        failed += 1
    print("%d failed" % failed)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
