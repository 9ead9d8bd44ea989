#!/usr/bin/env python3
"""Runs COMMAND and fails when it leaves a process running.

    no_leftovers.py COMMAND [ARG...]

This process becomes a child subreaper, so whatever COMMAND starts and
abandons (a test's QEMU, a traced swtpm whose tracer was killed, something
that made a session of its own) is handed to it instead of to init. Once
COMMAND has ended, every process still below this one is named on a line of
its own (pid and command line) and killed, and the status is a failure;
otherwise it is COMMAND's own. Stdlib only: it runs before anything is built.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

PR_SET_CHILD_SUBREAPER = 36
# A process killed just before COMMAND ended may still be on its way out.
SETTLE_SECONDS = 5.0


def descendants():
    """{pid: command line} of every live process below this one."""
    parent_of, cmdline = {}, {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        pid = int(entry)
        try:
            with open("/proc/%d/stat" % pid) as f:
                stat = f.read()
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                args = f.read()
        except OSError:
            continue  # gone meanwhile
        fields = stat[stat.rindex(")") + 2:].split()  # the name in parentheses may hold anything
        if fields[0] == "Z":
            continue  # ended; its parent reaps it (we do, for our own children)
        parent_of[pid] = int(fields[1])
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        cmdline[pid] = args.rstrip(b"\0").replace(b"\0", b" ").decode("utf-8", "replace") or "[%s]" % name
    found, todo = {}, [os.getpid()]
    while todo:
        parent = todo.pop()
        for pid, ppid in parent_of.items():
            if ppid == parent and pid not in found:
                found[pid] = cmdline[pid]
                todo.append(pid)
    return found


def reap():
    """Collects every child of ours that has ended (abandoned ones included)."""
    while True:
        try:
            pid, _ = os.waitpid(-1, os.WNOHANG)
        except ChildProcessError:
            return
        if pid == 0:
            return


def main(argv):
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("no_leftovers: cannot become a child subreaper: %s" % os.strerror(ctypes.get_errno()), file=sys.stderr)
        return 2
    # Ctrl-C reaches COMMAND from the terminal; this one stays to look after it.
    signal.signal(signal.SIGINT, lambda *_: None)
    try:
        child = subprocess.Popen(argv)
    except OSError as e:
        print("no_leftovers: cannot run %s: %s" % (argv[0], e), file=sys.stderr)
        return 127
    # Wait for COMMAND while reaping what it abandons as it ends.
    while True:
        pid, status = os.wait()
        if pid == child.pid:
            break
    status = os.waitstatus_to_exitcode(status)
    status = 128 - status if status < 0 else status  # killed by a signal: as a shell reports it

    deadline = time.monotonic() + SETTLE_SECONDS
    left = descendants()
    while left and time.monotonic() < deadline:
        time.sleep(0.1)
        reap()
        left = descendants()
    if not left:
        return status

    # Kill until nothing is left: one may start another meanwhile.
    named = {}
    for _ in range(50):
        for pid, cmdline in sorted(left.items()):
            if pid not in named:
                print("left running: pid %d: %s" % (pid, cmdline), flush=True)
                named[pid] = cmdline
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        time.sleep(0.1)
        reap()
        left = descendants()
        if not left:
            break
    print("no_leftovers: %d process(es) left running by %s; killed%s"
          % (len(named), " ".join(argv), "" if not left else ", but %d still run" % len(left)), flush=True)
    return status or 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
