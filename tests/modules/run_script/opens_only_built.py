#!/usr/bin/env python3
"""Runs a command under strace and checks that each file of the build folder
it opens or executes (its children's included) that a build rule makes lies
in TARGET's build graph, so that building TARGET alone makes it. run.sh builds
only its target before running demo.sh: a file outside that graph is missing
on a fresh clone, though a full build hides it. Files that configuring makes
(the module signing certificate) are there either way.

  opens_only_built.py NINJA BUILD TARGET COMMAND...

The status is 1 when the command fails or a file lies outside the graph (a
line names each), else 0."""
import os
import re
import signal
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "system"))
import process_group  # noqa: E402

# Ends before CTest's time-out, so the clean-up below still runs.
TIMEOUT = 280
OPENED = re.compile(r"= \d+<(.+)>$")  # -y shows the path a returned descriptor names
EXECUTED = re.compile(r'execve\("((?:[^"\\]|\\.)*)"')


def ninja(program, build, *args):
    return subprocess.run([program, "-C", build] + list(args), check=True, capture_output=True, text=True).stdout


def in_build(build, path):
    return os.path.realpath(os.path.join(build, path))


def graph_files(program, build, target):
    """Every file of target's build graph: made by it or read by it."""
    dot = ninja(program, build, "-t", "graph", target)
    return {in_build(build, label) for label in re.findall(r'\[label="([^"]*)"', dot)}


def made_files(program, build):
    """Every file some rule of the whole build makes."""
    lines = ninja(program, build, "-t", "targets", "all").splitlines()
    return {in_build(build, path) for path, rule in (line.rsplit(": ", 1) for line in lines) if rule != "phony"}


def traced_files(build, command):
    """The files under build that command opened or executed, and what went
    wrong with the command (None when it ended with status 0)."""
    problem = None
    with tempfile.NamedTemporaryFile("r", suffix=".strace") as trace:
        cmd = ["strace", "-f", "-qq", "-z", "-y", "-s", "4096", "--seccomp-bpf",
               "-e", "trace=open,openat,openat2,execve", "-o", trace.name] + command
        with process_group.Owned(cmd, stdin=subprocess.DEVNULL) as proc:
            try:
                status = proc.wait(TIMEOUT)
                if status != 0:
                    problem = "status %d" % status
            except subprocess.TimeoutExpired:
                problem = "no end within %d s" % TIMEOUT
            finally:
                # Whatever the run started, in whatever group: while strace
                # lives, all of it is still below this process.
                for pid in process_group.descendants(os.getpid()):
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
        paths = set()
        for line in trace:
            m = OPENED.search(line.rstrip("\n")) or EXECUTED.search(line)
            if m:
                paths.add(os.path.realpath(m.group(1)))
    root = os.path.realpath(build) + os.sep
    return {p for p in paths if p.startswith(root) and os.path.isfile(p)}, problem


def main():
    ninja_program, build, target, command = sys.argv[1], sys.argv[2], sys.argv[3], sys.argv[4:]
    opened, problem = traced_files(build, command)
    if problem:
        print("opens_only_built: %s: %s" % (" ".join(command), problem))
        return 1
    if not opened:
        print("opens_only_built: the trace shows no file of %s opened; is strace's output as expected?" % build)
        return 1
    missing = sorted((opened & made_files(ninja_program, build)) - graph_files(ninja_program, build, target))
    for path in missing:
        print("opens_only_built: the run opens %s, which building %s does not make" % (path, target))
    print("opens_only_built: %d files of the build folder opened, %d outside %s" % (len(opened), len(missing), target))
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
