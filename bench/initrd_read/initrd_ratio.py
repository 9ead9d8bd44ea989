#!/usr/bin/env python3
"""The cost of the stub's files road for a 1 GiB RAM disk under OVMF, read
in 1 MiB pieces and whole (efi=nochunk), against the floor: QEMU's own
-initrd, which QEMU reads into its memory and OVMF copies into the guest's
and publishes through LoadFile2.

Each cost is the time to the test kernel's first line with the RAM disk
less the time without it on the same road (OVMF's Shell starting the image
from a FAT volume; OVMF's -kernel for the floor), so the firmware's own
start and the Shell's cancel out, and the kernel is stopped before it
reads the RAM disk. The boots alternate; medians over the runs. The guest
has 6 GiB: on the -initrd road OVMF keeps its own copy of the RAM disk while
the stub takes another, wherever the random placement left room."""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
import ovmf_media  # noqa: E402
import process_group  # noqa: E402

SERIAL = "earlyprintk=serial,ttyS0,115200"


def seconds_to_kernel(qemu, ovmf_dir, workdir, variables, extra):
    """Seconds from QEMU's start to the kernel's first report line."""
    vars_copy = os.path.join(workdir, "vars.fd")
    template = os.path.join(ovmf_dir, "OVMF_VARS_4M.fd")
    if variables:
        ovmf_media.write_store(template, vars_copy, variables)
    else:
        shutil.copyfile(template, vars_copy)
    log = os.path.join(workdir, "serial.log")
    open(log, "w").close()
    cmd = [qemu, "-machine", "q35", "-accel", "tcg", "-m", "6G", "-display", "none", "-monitor", "none",
           "-net", "none", "-no-reboot", "-serial", "file:" + log, "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04",
           "-drive", "if=pflash,format=raw,readonly=on,file=" + os.path.join(ovmf_dir, "OVMF_CODE_4M.fd"),
           "-drive", "if=pflash,format=raw,file=" + vars_copy] + extra
    start = time.monotonic()
    with process_group.Owned(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL) as proc:
        while time.monotonic() - start < 300:
            ended = proc.poll() is not None
            with open(log, "rb") as f:
                if b"\ntestkernel=begin" in f.read():
                    return time.monotonic() - start
            if ended:
                break
            time.sleep(0.01)
        with open(log, "rb") as f:
            tail = f.read()[-2000:].decode("latin-1")
        raise SystemExit("no report from the kernel: %s\n%s" % (" ".join(cmd), tail))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--qemu", required=True)
    p.add_argument("--ovmf-dir", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--runs", type=int, default=3)
    a = p.parse_args()
    with tempfile.TemporaryDirectory(prefix="initrd-bench-") as workdir:
        initrd = os.path.join(workdir, "big.img")
        ovmf_media.random_file(initrd, 1 << 30, "bench")
        volume = os.path.join(workdir, "volume.img")
        ovmf_media.fat_volume(volume, {"tavik.efi": a.image, "big.img": initrd})
        disk = ["-drive", "if=none,id=vol0,format=raw,readonly=on,file=" + volume,
                "-device", "virtio-blk-pci,drive=vol0,addr=0x10"]

        def shell(options):
            return ovmf_media.boot_first(ovmf_media.shell_running("fs0:\\tavik.efi %s %s" % (SERIAL, options)))

        kinds = {
            "shell without RAM disk": (shell(""), disk),
            "1 MiB pieces": (shell("initrd=big.img"), disk),
            "nochunk": (shell("efi=nochunk initrd=big.img"), disk),
            "-kernel without RAM disk": ([], ["-kernel", a.image, "-append", SERIAL]),
            "-initrd floor": ([], ["-kernel", a.image, "-append", SERIAL, "-initrd", initrd]),
        }
        times = {k: [] for k in kinds}
        for _ in range(a.runs):
            for kind, (variables, extra) in kinds.items():
                times[kind].append(seconds_to_kernel(a.qemu, a.ovmf_dir, workdir, variables, extra))
    median = {k: statistics.median(v) for k, v in times.items()}
    for k, v in median.items():
        print("%-26s median %.3f s over %d boots" % (k, v, a.runs))
    chunked = median["1 MiB pieces"] - median["shell without RAM disk"]
    whole = median["nochunk"] - median["shell without RAM disk"]
    floor = median["-initrd floor"] - median["-kernel without RAM disk"]
    print("1 GiB: 1 MiB pieces %.3f s, nochunk %.3f s, -initrd floor %.3f s" % (chunked, whole, floor))
    print("ratio: %.3f (1 MiB pieces / -initrd floor)" % (chunked / floor))
    print("ratio: %.3f (nochunk / -initrd floor)" % (whole / floor))
    print("ratio: %.3f (1 MiB pieces / nochunk)" % (chunked / whole))


if __name__ == "__main__":
    main()
