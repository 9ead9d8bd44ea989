#!/usr/bin/env python3
"""The boot harness (qemu_boot.py) leaves no process of a boot behind:

  --case watch-fails: its monitor fails while a boot is watched, the error
    goes up, and no machine of the boot may be left running;
  --case killed: the harness itself is killed outright (SIGKILL, as CTest
    ends a test that runs out of time), so none of its own clean-up runs,
    and every process it started, the TPM a wrapper runs included, ends.

Arguments: --case CASE, then those the boot tests pass qemu_boot.py before
--name. The killed case runs swtpm ($SWTPM_REAL) under swtpm_slow_start.sh."""
import os
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import process_group  # noqa: E402
import qemu_boot  # noqa: E402


def watch_fails(boot_args):
    started = []

    class RecordedOwned(process_group.Owned):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            started.append(self)

    def monitor_fails(self):
        raise RuntimeError("the monitor went away")

    process_group.Owned = RecordedOwned
    qemu_boot.Monitor.halted_at = monitor_fails
    # A boot that reaches its stop quickly, where the harness asks the monitor.
    sys.argv = ["qemu_boot.py"] + boot_args + [
        "--name", "harness_monitor_fails", "--road", "kernel", "--memory", "18M",
        "--cmdline", "earlyprintk=serial,ttyS0,115200", "--expect-stop=Not enough memory"]
    try:
        qemu_boot.main()
        print("the monitor's failure did not reach the caller")
        return 1
    except RuntimeError:
        pass
    left = [p for p in started if not ended(p)]
    for p in left:
        p.kill()
        p.wait()
    if not started or left:
        print("machines started: %d, left running: %d" % (len(started), len(left)))
        return 1
    print("passed: the machine ended with the failed watch")
    return 0


def ended(proc):
    """Whether the process ends within moments (a kill takes a little while)."""
    try:
        proc.wait(timeout=10)
        return True
    except subprocess.TimeoutExpired:
        return False


def killed(boot_args):
    # Each boot is watched for a line it never prints, so the harness is
    # still waiting when it is killed.
    never = ["--boot-timeout", "600", "--expect-stop=a line no boot prints"]
    cases = [
        ("a boot", ["--road", "kernel", "--memory", "18M", "--cmdline", "earlyprintk=serial,ttyS0,115200"],
         {"qemu-system-x86"}),
        ("a measured boot, its TPM run under a wrapper",
         ["--road", "ovmf-kernel", "--tpm", os.path.join(HERE, "swtpm_slow_start.sh")],
         {"qemu-system-x86", "strace", "swtpm"}),
    ]
    failures = []
    for n, (what, road, names) in enumerate(cases):
        cmd = [sys.executable, os.path.join(HERE, "qemu_boot.py")] + boot_args + [
            "--name", "harness_killed_%d" % n] + never + road
        tree = None
        with tempfile.TemporaryFile() as out:
            try:
                with process_group.Owned(cmd, stdin=subprocess.DEVNULL, stdout=out,
                                         stderr=subprocess.STDOUT) as harness:
                    tree = started_by(harness, names)
                    os.kill(harness.pid, signal.SIGKILL)
                    status = harness.wait()
            finally:
                # Whatever outlived the harness is this test's to end.
                left = process_group.left_running(tree or [], within=30)
                for pid in left:
                    os.kill(pid, signal.SIGKILL)
            out.seek(0)
            log = out.read().decode("latin-1", "replace")
        if tree is None or status != -signal.SIGKILL:
            failures.append("%s: the harness ended (status %s) before all of %s ran" % (what, status, sorted(names)))
            print(log)
        elif left:
            failures.append("%s: left running after the harness was killed: %s" % (what, left))
        else:
            print("%s: %d processes ended with the harness" % (what, len(tree)))
    if failures:
        print("FAILED:\n  " + "\n  ".join(failures))
        return 1
    print("passed: nothing outlived a killed harness")
    return 0


def started_by(harness, names):
    """The harness's processes once one of each name runs among them (None
    if the harness ends first); a process is named as in /proc/PID/comm."""
    deadline = time.monotonic() + 300
    while harness.poll() is None and time.monotonic() < deadline:
        tree = process_group.descendants(harness.pid)
        if names <= {comm(pid) for pid in tree}:
            return tree
        time.sleep(0.05)
    return None


def comm(pid):
    try:
        with open("/proc/%d/comm" % pid) as f:
            return f.read().strip()
    except OSError:
        return None


if __name__ == "__main__":
    if len(sys.argv) < 3 or sys.argv[1] != "--case" or sys.argv[2] not in ("watch-fails", "killed"):
        print(__doc__)
        sys.exit(2)
    sys.exit({"watch-fails": watch_fails, "killed": killed}[sys.argv[2]](sys.argv[3:]))
