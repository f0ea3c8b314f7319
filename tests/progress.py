"""Waiting on a program for as long as it works, and no longer.

The runners share a machine that may be busy: load delays a program, by any
amount, but adds no CPU time to it. So no wait has a deadline on the clock.
A program that spins is stopped by a limit on the CPU time it may use (it is
killed by SIGXCPU, status -24), far above what any run takes; a program that
waits for what never comes (an answer the server does not give, a record that
is not flushed) is found idle: asleep, using no CPU time at all, for IDLE
seconds on end, which a program that has work does not do however busy the
machine is. A program is the process and every process it started, while they
run (an editor and its language server, which it waits for): it is idle once
all of them are. Under an emulator the program is the emulator's process,
whose CPU time is the emulated program's.
"""

import os
import resource
import signal
import subprocess
import tempfile
import time

CPU_SECONDS = 600
IDLE = 30


def limit_cpu():
    """For preexec_fn: the child's limit on CPU time."""
    resource.setrlimit(resource.RLIMIT_CPU, (CPU_SECONDS, CPU_SECONDS + 10))


def limited(preexec_fn=None):
    """A preexec_fn that limits the CPU time, then does what preexec_fn does."""
    if preexec_fn is None:
        return limit_cpu

    def both():
        limit_cpu()
        preexec_fn()
    return both


def run(command, preexec_fn=None, **options):
    """subprocess.run with the limit on CPU time instead of a timeout; the
    standard input is empty unless given."""
    if "input" not in options and "stdin" not in options:
        options["stdin"] = subprocess.DEVNULL
    return subprocess.run(command, preexec_fn=limited(preexec_fn), **options)


def start(command, preexec_fn=None, **options):
    """subprocess.Popen with the limit on CPU time; wait on it with Watch."""
    return subprocess.Popen(command, preexec_fn=limited(preexec_fn), **options)


def watched(command, preexec_fn=None, **options):
    """subprocess.run with the limit on CPU time, the output captured, and the
    program stopped once it is idle: in a session of its own, whose processes
    are all killed then, and its returncode is None. The standard input is
    empty unless given."""
    options.setdefault("stdin", subprocess.DEVNULL)
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        child = start(command, preexec_fn=preexec_fn, stdout=out, stderr=err, start_new_session=True, **options)
        status = Watch(child).wait()
        if status is None:
            os.killpg(child.pid, signal.SIGKILL)
            child.wait()
        out.seek(0)
        err.seek(0)
        return subprocess.CompletedProcess(command, status, out.read(), err.read())


def usage(pid):
    """The process's state letter and CPU time in clock ticks, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid, "rb") as stat:
            fields = stat.read().rpartition(b")")[2].split()
    except OSError:
        return None
    return fields[0], int(fields[11]) + int(fields[12])


def processes(pid):
    """PID and the processes it started, and they started, that are still there."""
    children = {}
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/stat" % entry, "rb") as stat:
                parent = int(stat.read().rpartition(b")")[2].split()[1])
        except (OSError, ValueError, IndexError):
            continue  # one that has just ended
        children.setdefault(parent, []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        found.append(todo.pop())
        todo.extend(children.get(found[-1], []))
    return found


class Watch:
    """Tells a program that works from one that is idle."""

    def __init__(self, child):
        """CHILD: a subprocess.Popen, or the id of a process that is not this one's child (a terminal's)."""
        self.child = child
        self.pid = child if isinstance(child, int) else child.pid
        self.last, self.since = None, time.monotonic()

    def idle(self):
        """True once the program has slept, using no CPU time, for IDLE seconds
        on end, or has ended that long ago; each call looks at it anew."""
        now = time.monotonic()
        seen = [(pid, use) for pid, use in ((pid, usage(pid)) for pid in processes(self.pid)) if use is not None]
        if seen and (any(use[0] not in (b"S", b"Z") for _, use in seen) or seen != self.last):
            self.last, self.since = seen, now
        return now - self.since > IDLE

    def wait(self):
        """The child's status once it ends; None if it stays idle without ending."""
        while True:
            try:
                return self.child.wait(timeout=1)
            except subprocess.TimeoutExpired:
                if self.idle():
                    return None
