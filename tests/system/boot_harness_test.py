#!/usr/bin/env python3
"""The boot harness (qemu_boot.py) ends the QEMU it starts on every path: here
its monitor fails while a boot is watched, the error goes up, and no machine
of the boot may be left running.

Arguments: those the boot tests pass qemu_boot.py before --name."""
import os
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import qemu_boot  # noqa: E402

started = []


class RecordedPopen(subprocess.Popen):
    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        started.append(self)


def monitor_fails(self):
    raise RuntimeError("the monitor went away")


def ended(proc):
    """Whether the process ends within moments (a kill takes a little while)."""
    try:
        proc.wait(timeout=10)
        return True
    except subprocess.TimeoutExpired:
        return False


def main():
    qemu_boot.subprocess.Popen = RecordedPopen
    qemu_boot.Monitor.halted_at = monitor_fails
    # A boot that reaches its stop quickly, where the harness asks the monitor.
    sys.argv = ["qemu_boot.py"] + sys.argv[1:] + [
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


if __name__ == "__main__":
    sys.exit(main())
