#!/usr/bin/env python3
"""Time from QEMU's start to the test kernel's report on the road most users
try first, qemu-system-x86_64 -kernel bootimage on SeaBIOS, against SeaBIOS's
own floor: a boot-protocol payload of ours whose setup code exits at once.
Both run with the same machine, in alternating rounds of one run; the result
is the ratio of the medians (wall-clock times vary from machine to machine,
the ratio much less)."""
import argparse
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
import process_group  # noqa: E402


def boot(qemu, kernel, append, log):
    cmd = [qemu, "-machine", "pc", "-accel", "tcg", "-m", "512M", "-cpu", "qemu64", "-display", "none",
           "-vga", "std", "-monitor", "none", "-parallel", "none", "-nic", "none", "-no-reboot",
           "-serial", "file:" + log, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-kernel", kernel, "-append", append]
    started = time.monotonic()
    status = process_group.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=120).returncode
    return time.monotonic() - started, status


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu", default="qemu-system-x86_64")
    p.add_argument("--image", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--rounds", type=int, default=9)
    a = p.parse_args()
    image_times, floor_times = [], []
    with tempfile.TemporaryDirectory() as work:
        log = os.path.join(work, "serial.log")
        for _ in range(a.rounds):
            t, status = boot(a.qemu, a.floor, "", log)
            if status != 1:  # isa-debug-exit with 0
                raise SystemExit("the floor payload did not exit through isa-debug-exit (status %d)" % status)
            floor_times.append(t)
            t, status = boot(a.qemu, a.image, "earlyprintk=serial,ttyS0,115200", log)
            with open(log, "rb") as f:
                report = f.read().decode("latin-1")
            if status != 33 or "result=pass" not in report:
                raise SystemExit("the boot image did not reach a passing report (status %d)" % status)
            image_times.append(t)
    image, floor = statistics.median(image_times), statistics.median(floor_times)
    print("legacy boot, QEMU -kernel on SeaBIOS (TCG), median of %d rounds:" % a.rounds)
    print("  floor (payload that exits at once): %.3f s" % floor)
    print("  bootimage to the test kernel's report: %.3f s" % image)
    print("  ratio: %.2f" % (image / floor))


if __name__ == "__main__":
    main()
