#!/usr/bin/env python3
"""Boot time of the image under OVMF's -kernel, to the test kernel's report,
against OVMF's own floor: the same firmware, machine and memory starting a
trivial UEFI application that ends the machine at once. Both are measured in
this run, alternately, and the ratio of the medians is reported."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
import process_group  # noqa: E402


def boot_seconds(qemu, ovmf_dir, kernel, workdir, expect_status):
    vars_copy = os.path.join(workdir, "vars.fd")
    shutil.copyfile(os.path.join(ovmf_dir, "OVMF_VARS_4M.fd"), vars_copy)
    cmd = [qemu, "-machine", "q35", "-accel", "tcg", "-m", "512M", "-display", "none", "-monitor", "none",
           "-net", "none", "-no-reboot", "-serial", "null", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-drive", "if=pflash,format=raw,readonly=on,file=" + os.path.join(ovmf_dir, "OVMF_CODE_4M.fd"),
           "-drive", "if=pflash,format=raw,file=" + vars_copy, "-kernel", kernel,
           "-append", "earlyprintk=serial,ttyS0,115200"]
    start = time.monotonic()
    status = process_group.run(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, timeout=120).returncode
    elapsed = time.monotonic() - start
    if status != expect_status:
        raise SystemExit("%s: QEMU ended with %d, expected %d" % (kernel, status, expect_status))
    return elapsed


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu", required=True)
    p.add_argument("--ovmf-dir", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--floor", required=True)
    p.add_argument("--runs", type=int, default=5)
    a = p.parse_args()
    floor, image = [], []
    with tempfile.TemporaryDirectory(prefix="uefi-boot-bench-") as workdir:
        for _ in range(a.runs):
            floor.append(boot_seconds(a.qemu, a.ovmf_dir, a.floor, workdir, 0x21))  # (0x10 << 1) | 1
            image.append(boot_seconds(a.qemu, a.ovmf_dir, a.image, workdir, 33))     # result=pass
    f, i = statistics.median(floor), statistics.median(image)
    print("OVMF floor (trivial application): median %.3f s over %d boots" % (f, a.runs))
    print("boot image to the kernel's report: median %.3f s over %d boots" % (i, a.runs))
    print("ratio: %.3f (the image adds %.3f s)" % (i / f, i - f))


if __name__ == "__main__":
    main()
