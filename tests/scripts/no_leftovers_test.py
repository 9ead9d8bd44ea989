#!/usr/bin/env python3
"""scripts/no_leftovers.py, which CI runs the suite under: a command that
leaves processes running fails, each one named (pid and command line) and
killed, wherever it went (a session of its own, below another abandoned
process); a command that leaves nothing keeps its own exit status.

Argument: the launcher's path."""
import ctypes
import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "system"))
import process_group  # noqa: E402

PR_SET_CHILD_SUBREAPER = 36

CASES = [
    # what, shell script, expected status, command lines left behind
    ("a command that leaves nothing", "exit 0", 0, []),
    ("a failing command that leaves nothing", "exit 3", 3, []),
    ("a sleep left behind", "sleep 4711.1 >/dev/null 2>&1 &", 1, ["sleep 4711.1"]),
    ("a failing command that leaves a sleep", "sleep 4711.2 >/dev/null 2>&1 & exit 4", 4, ["sleep 4711.2"]),
    ("a sleep in a session of its own", "setsid sleep 4711.3 >/dev/null 2>&1 &", 1, ["sleep 4711.3"]),
    ("an abandoned shell and its child",
     "sh -c 'sleep 4711.4 & sleep 4711.5; true' >/dev/null 2>&1 &", 1,
     ["sh -c sleep 4711.4 & sleep 4711.5; true", "sleep 4711.4", "sleep 4711.5"]),
]


def main():
    launcher = sys.argv[1]
    # What the launcher lets escape comes here, for this test to find and end.
    if ctypes.CDLL(None, use_errno=True).prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0:
        print("cannot become a child subreaper")
        return 1
    failures = []
    for what, script, want_status, want_left in CASES:
        with tempfile.TemporaryFile() as out:
            try:
                status = subprocess.run([sys.executable, launcher, "sh", "-c", script], stdin=subprocess.DEVNULL,
                                        stdout=out, stderr=subprocess.STDOUT, timeout=60).returncode
            finally:
                escaped = process_group.left_running(process_group.descendants(os.getpid()), within=0)
                for pid in escaped:
                    os.kill(pid, signal.SIGKILL)
                process_group.left_running(escaped)
                reap()
            out.seek(0)
            text = out.read().decode("utf-8", "replace")
        named = [cmd for _, cmd in re.findall(r"^left running: pid (\d+): (.*)$", text, re.M)]
        problems = []
        if status != want_status:
            problems.append("status %d, expected %d" % (status, want_status))
        if sorted(named) != sorted(want_left):
            problems.append("named %s, expected %s" % (sorted(named), sorted(want_left)))
        if want_left and "no_leftovers: %d process(es) left running by sh -c" % len(want_left) not in text:
            problems.append("no closing line counting them")
        if escaped:
            problems.append("still running after the launcher: %s" % escaped)
        if problems:
            failures.append("%s: %s\n%s" % (what, "; ".join(problems), text))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("passed: %d cases" % len(CASES))
    return 0


def reap():
    while True:
        try:
            if os.waitpid(-1, os.WNOHANG)[0] == 0:
                return
        except ChildProcessError:
            return


if __name__ == "__main__":
    sys.exit(main())
