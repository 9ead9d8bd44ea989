"""Processes a test starts, owned whole: each leads a process group of its
own, and the group, with whatever the process started in it (a wrapper's
traced child, say), is ended on every way out of the `with` block: success,
failure, exception and time-out alike. A process also dies with the harness
when the harness is killed outright, where no `finally` runs; that reaches
only the process itself, so a wrapper that starts another asks the same for
it.

The harness starts processes from one thread: the parent-death signal comes
when the thread that started the process ends."""
import ctypes
import os
import signal
import subprocess
import time

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)  # loaded before any fork


def _die_with(parent):
    def in_child():
        # A harness that died before the request took effect sends nothing:
        # then the parent is already another process.
        if _libc.prctl(PR_SET_PDEATHSIG, signal.SIGKILL, 0, 0, 0) != 0 or os.getppid() != parent:
            os._exit(127)
    return in_child


class Owned(subprocess.Popen):
    """subprocess.Popen in a new session (so a group of its own) that dies
    with its parent; leaving the `with` block ends the group."""

    def __init__(self, cmd, **kwargs):
        super().__init__(cmd, start_new_session=True, preexec_fn=_die_with(os.getpid()), **kwargs)
        self._output = None

    def end(self):
        """Ends the whole group and returns what the process wrote to its
        pipes (stdout, stderr), as communicate() does."""
        if self._output is None:
            # The group outlives its leader while any member lives, so this
            # reaches a traced child whose tracer has already been reaped.
            try:
                os.killpg(self.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            self._output = self.communicate()
        return self._output

    def __exit__(self, *exc):
        self.end()
        return super().__exit__(*exc)


def run(cmd, input=None, timeout=None, check=False, capture_output=False, **kwargs):
    """subprocess.run, with the process owned as above."""
    if capture_output:
        kwargs["stdout"] = kwargs["stderr"] = subprocess.PIPE
    if input is not None:
        kwargs["stdin"] = subprocess.PIPE
    with Owned(cmd, **kwargs) as proc:
        out, err = proc.communicate(input, timeout=timeout)
    if check and proc.returncode:
        raise subprocess.CalledProcessError(proc.returncode, cmd, out, err)
    return subprocess.CompletedProcess(cmd, proc.returncode, out, err)


def descendants(pid):
    """The processes below pid (children, theirs, ...), from /proc."""
    children = {}
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            stat = _stat(int(entry))
            if stat:
                children.setdefault(stat[1], []).append(int(entry))
    found, todo = [], [pid]
    while todo:
        for child in children.get(todo.pop(), []):
            found.append(child)
            todo.append(child)
    return found


def left_running(pids, within=10.0):
    """Those of pids still running after up to `within` seconds: a process
    killed a moment ago may not have ended yet. A zombie has ended."""
    deadline = time.monotonic() + within
    while True:
        left = [pid for pid in pids if running(pid)]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def running(pid):
    """Whether pid is a live process: a zombie has ended."""
    return (_stat(pid) or ("Z",))[0] != "Z"


def command_line(pid):
    """The command line of pid (its name in brackets when it has none, as a
    kernel thread), or None once it is gone."""
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as f:
            args = f.read()
        with open("/proc/%d/stat" % pid) as f:
            stat = f.read()
    except OSError:
        return None
    name = stat[stat.index("(") + 1:stat.rindex(")")]
    return args.rstrip(b"\0").replace(b"\0", b" ").decode("utf-8", "replace") or "[%s]" % name


def _stat(pid):
    """(state, parent pid) from /proc/PID/stat, or None once it is gone."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            text = f.read()
    except OSError:
        return None
    fields = text[text.rindex(")") + 2:].split()  # the name in parentheses may hold anything
    return fields[0], int(fields[1])
