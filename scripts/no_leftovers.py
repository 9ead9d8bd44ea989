#!/usr/bin/env python3
"""Runs COMMAND and fails when it leaves a process running.

    no_leftovers.py COMMAND [ARG...]

This process becomes a child subreaper, so whatever COMMAND starts and
abandons (a test's QEMU, a traced swtpm whose tracer was killed, something
that made a session of its own) is handed to it instead of to init. Once
COMMAND has ended, every process still below this one is named on a line of
its own (pid and command line) and killed, and the status is a failure;
otherwise it is COMMAND's own. Stdlib only, with the tests' process_group.py:
it runs before anything is built.
"""
import ctypes
import os
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "system"))
import process_group  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36
# A process killed just before COMMAND ended may still be on its way out.
SETTLE_SECONDS = 5.0


def descendants():
    """{pid: command line} of every live process below this one."""
    found = {}
    for pid in process_group.descendants(os.getpid()):
        cmdline = process_group.command_line(pid)
        if cmdline is not None and process_group.running(pid):
            found[pid] = cmdline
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
