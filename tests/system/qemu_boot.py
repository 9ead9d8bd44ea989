#!/usr/bin/env python3
"""Boots the boot image in QEMU (TCG) and checks the test kernel's report.

Roads: grub-bios (GRUB on SeaBIOS, plain boot-protocol command: 32-bit entry),
grub-efi (the same GRUB command on OVMF), loader (our multiboot test loader:
32-bit or 64-bit entry), kernel (QEMU's own -kernel loader on SeaBIOS: the
16-bit setup program), grub-bios16 (GRUB's 16-bit command on SeaBIOS: the
setup program too), and the UEFI roads through the stub: grub-efi-handover
(GRUB's EFI handover command on OVMF: the 64-bit handover entry), ovmf-kernel
(OVMF's own -kernel: the PE entry), ovmf-esp (OVMF's boot manager starts
EFI/BOOT/BOOTX64.EFI from a FAT ESP through a boot option that carries the
command line: the PE entry), ovmf-secure (OVMF with Secure Boot on and
Microsoft's keys: LoadImage refuses the unsigned image and OVMF hands it over
through the 64-bit handover entry), ovmf-shell (OVMF's built-in Shell, started
by a boot option, runs the image from one of the FAT volumes made for the boot:
the PE entry, with the Shell's command line as load options),
ovmf-secure-esp (the ESP road on OVMF's Secure Boot build, with keys generated
for the boot enrolled and the image signed with them, or with no keys),
ovmf-loader (OVMF's -kernel starts a handover loader of ours, which takes the
image from OVMF's RAM disk and enters its 64-bit handover entry), and on
32-bit OVMF (its Secure Boot build with no keys enrolled): ovmf32-kernel (its
own -kernel, whose fallback enters the 32-bit handover entry),
grub-efi32-handover (GRUB for 32-bit EFI with its EFI handover command) and
ovmf32-compat (a 32-bit UEFI application of ours, tests/system/compat_launcher,
started from a FAT ESP through a boot option that carries the command line,
loads the image and calls the 32-bit entry its compatibility record names). A
software TPM (swtpm) may sit on any OVMF road. The test kernel prints
key=value lines on the first serial port and leaves through isa-debug-exit
(testkernel/REPORT.md).
"""
import argparse
import contextlib
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import time
import zlib

import ovmf_media
import process_group
import tpm2

# Every OVMF road runs on q35 from OVMF's 4 MiB code with a fresh copy of its
# variables. Debian builds 32-bit OVMF only with Secure Boot and SMM.
OVMF32_ROADS = ("ovmf32-kernel", "grub-efi32-handover", "ovmf32-compat")
OVMF_ROADS = ("grub-efi", "grub-efi-handover", "ovmf-kernel", "ovmf-esp", "ovmf-secure", "ovmf-shell",
              "ovmf-secure-esp", "ovmf-loader") + OVMF32_ROADS
# The PCI slot of the first FAT volume (virtio-blk); FSn: in the Shell.
VOLUME_SLOT = 0x10


def parse_args():
    p = argparse.ArgumentParser()
    p.add_argument("--name", required=True)
    p.add_argument("--qemu", required=True)
    p.add_argument("--image", required=True)
    p.add_argument("--loader", required=True)
    p.add_argument("--initrd", required=True)
    p.add_argument("--iso", required=True)
    p.add_argument("--iso-handover", required=True, help="GRUB image whose entry uses the EFI handover command")
    p.add_argument("--iso-handover32", default="", help="GRUB for 32-bit EFI with the EFI handover command")
    p.add_argument("--compat-launcher", default="", help="our 32-bit UEFI application that starts the image at the"
                                                         " 32-bit entry its compatibility record names")
    p.add_argument("--ovmf-dir", required=True, help="OVMF's 4 MiB code and variable images")
    p.add_argument("--road", choices=["grub-bios", "loader", "kernel", "grub-bios16"] + list(OVMF_ROADS),
                   default="loader")
    p.add_argument("--iso16", default="", help="the GRUB image with the 16-bit command (grub-bios16)")
    p.add_argument("--machine", default="pc")
    p.add_argument("--vga", default="std")
    p.add_argument("--setup-sects", type=lambda x: int(x, 0), default=None,
                   help="boot a copy of the image whose header declares this many setup sectors")
    p.add_argument("--disk", action="append", default=[],
                   help="SIGNATURE[:boot]: a 1 MiB raw disk whose MBR carries this 32-bit signature"
                        " (and the boot flag 0xaa55 with :boot)")
    p.add_argument("--answer", action="append", default=[],
                   help="TEXT=>KEYS: once the serial log shows TEXT (after the previous answer's), type"
                        " KEYS (QEMU sendkey names, blank-separated) through the monitor")
    p.add_argument("--device", action="append", default=[], help="a -device of QEMU's, added as given")
    p.add_argument("--smbios", action="append", default=[], help="a -smbios of QEMU's, added as given")
    p.add_argument("--bios-serial", action="store_true",
                   help="SeaBIOS copies what it writes to the screen, INT 10h teletype included, to the serial port")
    p.add_argument("--type-serial", action="append", default=[],
                   help="TEXT=>BYTES: once the serial log shows TEXT (after the previous one's), type BYTES"
                        " (Python escapes) into the first serial port")
    p.add_argument("--expect-rom", action="append", default=[],
                   help="SSSS:BB:DD.F=FILE: a PCI option-ROM record for that device whose bytes are FILE's")
    p.add_argument("--loader-args", default="", help="test loader options (before --)")
    p.add_argument("--cmdline", default="", help="kernel command line (loader, kernel, ovmf-kernel, ovmf-esp,"
                                                   " ovmf-secure, ovmf32-kernel and ovmf32-compat roads)")
    p.add_argument("--with-initrd", action="store_true")
    p.add_argument("--initrd-random", default="",
                   help="SIZE (K, M or G): with --with-initrd, hand over a RAM disk of SIZE random bytes made for"
                        " the boot instead of the test RAM disk")
    p.add_argument("--cpu", default="qemu64")
    p.add_argument("--memory", default="512M")
    p.add_argument("--boot-timeout", type=float, default=120)
    p.add_argument("--boots", type=int, default=1, help="boot this often; --distinct checks they differ")
    p.add_argument("--distinct", action="append", default=[], help="key whose value must differ across boots")
    p.add_argument("--same", action="append", default=[], help="key whose value must be alike in every boot")
    p.add_argument("--until", default="",
                   help="key>=number: boot (at most --boots times) until one report's value reaches the number")
    p.add_argument("--expect", action="append", default=[], help="key=value, exact")
    p.add_argument("--expect-min", action="append", default=[], help="key=number, value >= number")
    p.add_argument("--expect-max", action="append", default=[], help="key=number, value <= number")
    p.add_argument("--expect-fits-below", action="append", default=[],
                   help="key=limit: the kernel's output size from value ends at or below limit")
    p.add_argument("--expect-bits", action="append", default=[], help="key=mask:value")
    p.add_argument("--expect-not", action="append", default=[], help="key=value: the value must differ")
    p.add_argument("--expect-log", action="append", default=[], help="text (Python escapes) the serial log holds")
    p.add_argument("--expect-initrd-intact", action="store_true")
    p.add_argument("--expect-halt", action="append", default=[],
                   help="a fatal stop: text the serial log must hold; no report expected")
    p.add_argument("--expect-bios-memory", action="store_true",
                   help="alt_mem_k and ext_mem_k agree with the E820 RAM entry at 1 MiB")
    p.add_argument("--expect-stop", action="append", default=[],
                   help="text the serial log must hold before the processor comes to rest (HLT) for good;"
                        " no report expected")
    p.add_argument("--tell-initrd-crc32", type=lambda x: int(x, 0), default=None,
                   help="tell the test kernel this CRC-32 of the RAM disk instead of the file's")
    p.add_argument("--expect-result", default="pass", help="the test kernel's verdict (pass)")
    p.add_argument("--expect-initrd-kept", action="store_true",
                   help="with --expect-stop: once the processor rests, the RAM disk the stop line names"
                        " (\"Initial RAM disk at 0xSTART-0xLAST\") still holds the handed file's bytes")
    p.add_argument("--expect-no-stray-writes", action="store_true",
                   help="QEMU's log of the guest's errors (-d guest_errors) shows no write where no memory is")
    p.add_argument("--volume", action="append", default=[],
                   help="ovmf-shell: a FAT volume (the first is FS0:) holding NAME=SOURCE files, blank-separated;"
                        " SOURCE is initrd (the test RAM disk) or random:SIZE (K, M or G)")
    p.add_argument("--image-volume", type=int, default=0, help="ovmf-shell: the volume holding the image")
    p.add_argument("--initrd-of", action="append", default=[],
                   help="VOLUME:NAME: with --expect-initrd-intact, the RAM disk is these files concatenated")
    p.add_argument("--expect-refused", default="",
                   help="text the firmware prints when it refuses the image: the boot ends there, no kernel runs")
    p.add_argument("--secure-vars", choices=["own", "own-unsigned", "plain"], default="own",
                   help="ovmf-secure-esp: keys of our own enrolled and the image signed with them (or left"
                        " unsigned), or no keys")
    p.add_argument("--handover-loader", default="", help="ovmf-loader: our handover loader's UEFI application")
    p.add_argument("--tpm", default="", help="swtpm: boot with a software TPM 2.0 and check the stub's"
                                             " measurements against the log and the TPM's PCR 9")
    p.add_argument("--expect-halted-in", default="",
                   help="START:END: the processor must come to rest (HLT) with its instruction pointer in"
                        " [START, END), without a word on the serial port and without a report")
    p.add_argument("--dirty-setup-data", type=lambda x: int(x, 0), default=None,
                   help="BYTE: boot a copy whose setup sectors run to 0x5a00 and hold BYTE wherever the setup"
                        " program's zero-initialised data lie (0x4680 on), as a loader's stale memory would")
    p.add_argument("--expect-jump-state", action="store_true",
                   help="(kernel road) boot a copy whose code32_start leads to a HLT in the setup sectors,"
                        " and check the machine state the setup program leaves for the 32-bit entry")
    a = p.parse_args()
    if a.expect_jump_state:
        a.expect_halted_in = "%#x:%#x" % (JUMP_HALT, JUMP_HALT + 3)
    return a


# The kernel road's setup segment (QEMU's loader puts the setup sectors at
# 0x10000 for a relocatable protocol-2.02+ image) and a spot in the zero
# fill before 0x4000 that becomes "1: hlt; jmp 1b" for --expect-jump-state.
SETUP_BASE = 0x10000
JUMP_HALT_OFFSET = 0x3ff0
JUMP_HALT = SETUP_BASE + JUMP_HALT_OFFSET
SETUP_DATA = 0x4680      # the setup program's zero-initialised data
SETUP_END = 0x5a00       # and the end of the program
PM_START = 0x5000        # the protected-mode image in the unchanged file


def image_copy(a, workdir):
    """The image the boot uses: the built one, or a copy changed as asked."""
    if a.setup_sects is None and a.dirty_setup_data is None and not a.expect_jump_state:
        return a.image
    with open(a.image, "rb") as f:
        data = bytearray(f.read())
    if a.setup_sects is not None:
        data[0x1f1] = a.setup_sects
    if a.dirty_setup_data is not None:
        fill = bytes([a.dirty_setup_data])
        data[SETUP_DATA:PM_START] = fill * (PM_START - SETUP_DATA)
        data[PM_START:PM_START] = fill * (SETUP_END - PM_START)
        data[0x1f1] = SETUP_END // 512 - 1
    if a.expect_jump_state:
        if any(data[JUMP_HALT_OFFSET:JUMP_HALT_OFFSET + 3]):
            raise SystemExit("the setup sectors hold code at %#x; move the halt" % JUMP_HALT_OFFSET)
        data[JUMP_HALT_OFFSET:JUMP_HALT_OFFSET + 3] = b"\xf4\xeb\xfd"
        struct.pack_into("<I", data, 0x214, JUMP_HALT)
    image = os.path.join(workdir, "bootimage-copy")
    with open(image, "wb") as f:
        f.write(data)
    return image


def ovmf_drives(a, image, workdir, n):
    """OVMF's code and a fresh copy of its variables for this boot."""
    secure = a.road in ("ovmf-secure", "ovmf-secure-esp") + OVMF32_ROADS
    if a.road in OVMF32_ROADS:
        code = os.path.join(a.ovmf_dir, "OVMF32_CODE_4M.secboot.fd")
        template = os.path.join(a.ovmf_dir, "OVMF32_VARS_4M.fd")
    else:
        code = os.path.join(a.ovmf_dir, "OVMF_CODE_4M.secboot.fd" if secure else "OVMF_CODE_4M.fd")
        template = os.path.join(a.ovmf_dir, "OVMF_VARS_4M.ms.fd" if a.road == "ovmf-secure" else "OVMF_VARS_4M.fd")
    vars_copy = os.path.join(workdir, "vars-%d.fd" % n)
    extra = []
    if a.road in ("ovmf-esp", "ovmf-secure-esp", "ovmf32-compat"):
        esp = os.path.join(workdir, "esp-%d" % n)
        os.makedirs(os.path.join(esp, "EFI", "BOOT"))
        if a.road == "ovmf32-compat":
            app = "BOOTIA32.EFI"
            shutil.copyfile(a.compat_launcher, os.path.join(esp, "EFI", "BOOT", app))
            shutil.copyfile(image, os.path.join(esp, "bootimage"))
            if a.with_initrd:
                shutil.copyfile(a.initrd, os.path.join(esp, "initrd"))
        else:
            app = "BOOTX64.EFI"
            shutil.copyfile(image, os.path.join(esp, "EFI", "BOOT", app))
        path = ovmf_media.ucs2("\\EFI\\BOOT\\" + app)
        option = ovmf_media.boot_option("Tavik boot image", [(4, 4, path)], a.cmdline.encode("utf-16-le"))
        keys = a.secure_variables if a.road == "ovmf-secure-esp" else []
        ovmf_media.write_store(template, vars_copy, ovmf_media.boot_first(option) + keys)
        extra = ["-drive", "format=raw,file=fat:rw:" + esp]
    elif a.road == "ovmf-shell":
        command = "fs%d:\\tavik.efi %s" % (a.image_volume, a.cmdline)
        ovmf_media.write_store(template, vars_copy, ovmf_media.boot_first(ovmf_media.shell_running(command)))
        for i, volume in enumerate(a.volume_images):
            extra += ["-drive", "if=none,id=vol%d,format=raw,readonly=on,file=%s" % (i, volume),
                      "-device", "virtio-blk-pci,drive=vol%d,addr=%#x" % (i, VOLUME_SLOT + i)]
    else:
        shutil.copyfile(template, vars_copy)
    if secure:
        # Secure Boot's variables are writable only from SMM.
        extra += ["-global", "driver=cfi.pflash01,property=secure,value=on"]
    return ["-drive", "if=pflash,format=raw,readonly=on,file=" + code,
            "-drive", "if=pflash,format=raw,file=" + vars_copy] + extra


# Roads whose loader takes its RAM disk from the GRUB image's files, or from
# the RAM disk QEMU's -initrd gives the handover loader: always one.
INITRD_ROADS = ("grub-bios", "grub-efi", "grub-bios16", "grub-efi-handover", "grub-efi32-handover", "ovmf-loader")


def initrd_handed(a):
    """Whether the boot hands the kernel a RAM disk (initrd_files' bytes)."""
    return a.with_initrd or bool(a.initrd_of) or a.road in INITRD_ROADS


def initrd_expectation(a):
    """QEMU arguments that tell the test kernel the RAM disk it should find:
    its size and CRC-32, in firmware configuration files (testkernel/REPORT.md)."""
    if not initrd_handed(a):
        return []
    size, crc = files_size_crc32(initrd_files(a))
    if a.tell_initrd_crc32 is not None:
        crc = a.tell_initrd_crc32
    return ["-fw_cfg", "name=opt/tavik/initrd_size,string=%#x" % size,
            "-fw_cfg", "name=opt/tavik/initrd_crc32,string=%#x" % crc]


def guest_error_log(serial_log):
    return serial_log[:-len(".log")] + "-guest-errors.log"


def qemu_command(a, image, serial_log, monitor, disks, workdir, n):
    machine = a.machine
    if a.road in OVMF_ROADS:
        machine = "q35,smm=on" if a.road in ("ovmf-secure", "ovmf-secure-esp") + OVMF32_ROADS else "q35"
    cmd = [a.qemu, "-machine", machine, "-accel", "tcg", "-m", a.memory, "-cpu", a.cpu,
           "-display", "none", "-vga", a.vga,
           "-monitor", "unix:%s,server=on,wait=off" % monitor if monitor else "none", "-parallel", "none",
           "-net", "none", "-no-reboot", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if a.type_serial:
        # A socket to type into, whose output still goes to the log.
        cmd += ["-chardev", "socket,id=serial0,path=%s,server=on,wait=off,logfile=%s" % (serial_socket(serial_log),
                                                                                       serial_log),
                "-serial", "chardev:serial0"]
    else:
        cmd += ["-serial", "file:" + serial_log]
    cmd += initrd_expectation(a)
    if a.expect_no_stray_writes:
        cmd += ["-d", "guest_errors", "-D", guest_error_log(serial_log)]
    for device in a.device:
        cmd += ["-device", device]
    for smbios in a.smbios:
        cmd += ["-smbios", smbios]
    if a.bios_serial:
        port = os.path.join(workdir, "sercon-port")  # SeaBIOS reads the port as a little-endian word
        with open(port, "wb") as f:
            f.write(struct.pack("<H", 0x3f8))
        cmd += ["-fw_cfg", "name=etc/sercon-port,file=" + port]
    if a.road in OVMF_ROADS:
        cmd += ovmf_drives(a, image, workdir, n)
    for n, disk in enumerate(disks):
        cmd += ["-drive", "file=%s,format=raw,if=ide,index=%d" % (disk, n if n < 2 else n + 1)]
    if a.road == "loader":
        modules = image.replace(",", ",,")
        if a.with_initrd:
            modules += "," + a.initrd.replace(",", ",,")
        cmd += ["-kernel", a.loader, "-initrd", modules,
                "-append", (a.loader_args + " -- " + a.cmdline).strip()]
    elif a.road == "kernel":
        cmd += ["-kernel", image, "-append", a.cmdline]
        if a.with_initrd:
            cmd += ["-initrd", a.initrd]
    elif a.road == "grub-bios":
        cmd += ["-cdrom", a.iso, "-boot", "d"]
    elif a.road == "grub-bios16":
        cmd += ["-cdrom", a.iso16, "-boot", "d"]
    elif a.road == "grub-efi":
        cmd += ["-cdrom", a.iso]
    elif a.road == "grub-efi-handover":
        cmd += ["-cdrom", a.iso_handover]
    elif a.road == "grub-efi32-handover":
        cmd += ["-cdrom", a.iso_handover32]
    elif a.road == "ovmf-loader":
        cmd += ["-kernel", a.handover_loader, "-initrd", image, "-append", a.cmdline]
    elif a.road in ("ovmf-kernel", "ovmf-secure", "ovmf32-kernel"):
        cmd += ["-kernel", image, "-append", a.cmdline]
        if a.with_initrd:
            cmd += ["-initrd", a.initrd]
    return cmd


def serial_socket(serial_log):
    return serial_log + ".sock"


def type_into_serial(serial_log, data):
    with socket.socket(socket.AF_UNIX) as sock:
        sock.settimeout(5)
        sock.connect(serial_socket(serial_log))
        sock.sendall(data)
        time.sleep(0.2)  # QEMU takes the bytes before the socket closes


def make_disks(a, workdir):
    """Raw disks (IDE, index 0, 1, 3: the CD-ROM's place stays free) whose
    MBRs carry the signatures asked for."""
    paths = []
    for n, spec in enumerate(a.disk):
        signature, _, flag = spec.partition(":")
        data = bytearray(1 << 20)
        struct.pack_into("<I", data, 0x1b8, number(signature))
        if flag == "boot":
            data[0x1fe:0x200] = b"\x55\xaa"
        path = os.path.join(workdir, "disk-%d.img" % n)
        with open(path, "wb") as f:
            f.write(data)
        paths.append(path)
    return paths


class Monitor:
    """QEMU's human monitor on a Unix socket: where the processor stands."""

    def __init__(self, path):
        self.path = path
        self.sock = None

    def connect(self):
        if self.sock is None:
            self.sock = socket.socket(socket.AF_UNIX)
            self.sock.settimeout(5)
            self.sock.connect(self.path)
            self.read_prompt()

    def halted_at(self):
        """The instruction pointer when the processor sits in HLT, else None."""
        try:
            self.connect()
            self.sock.sendall(b"info registers\n")
            text = self.read_prompt()
        except OSError:
            self.close()
            return None
        m = re.search(r"[ER]IP=([0-9a-f]+) .* HLT=(\d)", text)
        return int(m.group(1), 16) if m and m.group(2) == "1" else None

    def command(self, line):
        """One monitor command's output."""
        self.sock.sendall(line.encode() + b"\n")
        return self.read_prompt()

    def sendkey(self, key):
        """Types one key (QEMU's key names: ret, spc, a, 1, ...)."""
        self.connect()
        self.sock.sendall(b"sendkey %s\n" % key.encode())
        self.read_prompt()

    def read_prompt(self):
        data = b""
        while not data.endswith(b"(qemu) "):
            chunk = self.sock.recv(65536)
            if not chunk:
                raise OSError("monitor closed")
            data += chunk
        return data.decode("latin-1")

    def close(self):
        if self.sock is not None:
            self.sock.close()
            self.sock = None


def read_log(log):
    with open(log, "rb") as f:
        return f.read().decode("latin-1")


def boot_once(a, workdir, n, extra_args=()):
    log = os.path.join(workdir, "serial-%d.log" % n)
    open(log, "w").close()
    halt_range = [number(x) for x in a.expect_halted_in.split(":")] if a.expect_halted_in else None
    needs_monitor = halt_range or a.expect_stop or a.answer
    monitor = Monitor(os.path.join(workdir, "monitor-%d" % n)) if needs_monitor else None
    image = image_copy(a, workdir)
    if a.road == "ovmf-secure-esp" and a.secure_vars == "own":
        image = a.signed_image
    cmd = qemu_command(a, image, log, monitor.path if monitor else None, make_disks(a, workdir), workdir, n)
    cmd += list(extra_args)
    print("boot %d: %s" % (n, " ".join(cmd)), flush=True)
    kept = None
    # Whatever goes wrong below, the machine (and all it started) does not
    # outlive the boot.
    with process_group.Owned(cmd, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.STDOUT) as proc:
        try:
            started = time.monotonic()
            deadline = started + a.boot_timeout
            state = None
            text = ""
            halted_at = None
            answers = [x.split("=>", 1) for x in a.answer]
            answered_up_to = 0
            typed = [x.split("=>", 1) for x in a.type_serial]
            typed_up_to = 0
            while True:
                text = read_log(log)
                if proc.poll() is not None:
                    break
                if answers:
                    at = text.find(answers[0][0], answered_up_to)
                    if at >= 0:
                        time.sleep(0.2)  # the program reaches its key wait
                        for key in answers[0][1].split():
                            monitor.sendkey(key)
                        answered_up_to = at + len(answers[0][0])
                        answers.pop(0)
                if typed:
                    at = text.find(typed[0][0], typed_up_to)
                    if at >= 0:
                        type_into_serial(log, typed[0][1].encode().decode("unicode_escape").encode("latin-1"))
                        typed_up_to = at + len(typed[0][0])
                        typed.pop(0)
                if a.expect_refused and a.expect_refused in text:
                    break
                if a.expect_halt and " -- System halted" in text:
                    time.sleep(0.3)  # the halt's last lines reach the log
                    break
                if a.expect_stop and all(t.encode().decode("unicode_escape") in text for t in a.expect_stop):
                    halted_at = monitor.halted_at()
                    if halted_at is not None:
                        time.sleep(0.5)  # it stays there: nothing more arrives
                        break
                if halt_range:
                    halted_at = monitor.halted_at()
                    if halted_at is not None and halt_range[0] <= halted_at < halt_range[1]:
                        if a.expect_jump_state:
                            state = jump_state(monitor)
                        break
                if a.expect_no_stray_writes and stray_log_full(log):
                    # A guest that writes where no memory is may go on for good,
                    # and QEMU logs every write: enough to judge the boot.
                    print("boot %d: the guest-error log passed %d bytes" % (n, STRAY_LOG_CAP))
                    break
                if time.monotonic() > deadline:
                    print("boot %d: timed out after %.0f s" % (n, a.boot_timeout))
                    break
                time.sleep(0.1)
            still_running = proc.poll() is None
            if still_running and halted_at is not None and a.expect_initrd_kept:
                kept = initrd_at_stop(monitor, text, workdir, n)
        finally:
            if monitor:
                monitor.close()
        out = proc.end()[0].decode("latin-1", "replace")
    # The loop may have read the log just before QEMU wrote its last lines;
    # the machine is gone now, so the file is complete.
    text = read_log(log)
    if out.strip():
        print(out)
    print("---- serial log of boot %d ----\n%s\n---- end ----" % (n, text), flush=True)
    return text, still_running, halted_at, state, kept


def initrd_at_stop(monitor, text, workdir, n):
    """The size and CRC-32 of the memory the stop line names as the RAM disk,
    read from the resting machine; None when the line names none."""
    m = re.search(r"Initial RAM disk at 0x([0-9a-f]+)-0x([0-9a-f]+)", text)
    if not m:
        return None
    start, last = int(m.group(1), 16), int(m.group(2), 16)
    path = os.path.join(workdir, "initrd-at-stop-%d.bin" % n)
    # The file name quoted: the monitor reads an unquoted / as a division.
    monitor.command("pmemsave %#x %d \"%s\"" % (start, last + 1 - start, path))
    return files_size_crc32([path])


STRAY_LOG_CAP = 1 << 20


def stray_log_full(serial_log):
    try:
        return os.path.getsize(guest_error_log(serial_log)) > STRAY_LOG_CAP
    except OSError:
        return False


def stray_writes(serial_log):
    """The writes QEMU's guest-error log saw where no memory is."""
    with open(guest_error_log(serial_log), errors="replace") as f:
        return [line.strip() for line in f if line.startswith("Invalid write")]


def jump_state(monitor):
    """Registers, interrupt-controller masks and memory where the processor
    rests at code32_start."""
    regs = monitor.command("info registers")
    state = {k: int(v, 16) for k, v in re.findall(r"\b(E[A-Z]{2}|CR0|EFL)=([0-9a-f]+)", regs)}
    for name in ("CS", "DS", "ES", "FS", "GS", "SS", "LDT", "TR"):
        m = re.search(r"\b%s *=([0-9a-f]{4}) ([0-9a-f]{8}) ([0-9a-f]{8})" % name, regs)
        if m:
            state[name] = int(m.group(1), 16)
            state[name + ".base"], state[name + ".limit"] = int(m.group(2), 16), int(m.group(3), 16)
    for name in ("GDT", "IDT"):
        m = re.search(r"\b%s= *([0-9a-f]+) ([0-9a-f]+)" % name, regs)
        if m:
            state[name + ".base"], state[name + ".limit"] = int(m.group(1), 16), int(m.group(2), 16)
    for m in re.finditer(r"(pic[01]): .*?imr=([0-9a-f]+)", monitor.command("info pic")):
        state[m.group(1) + ".imr"] = int(m.group(2), 16)
    def words(address, n):
        out = monitor.command("xp /%dwx %#x" % (n, address))
        return [int(x, 16) for x in re.findall(r"0x([0-9a-f]{8})\b", out.split("\n", 1)[-1])][:n]
    if "ESI" in state:
        state["hdr.header"] = words(state["ESI"] + 0x202, 1)
    if "GDT.base" in state:
        state["gdt"] = words(state["GDT.base"], 10)
    return state


def check_jump_state(state, failures):
    """32-bit protected mode without paging, interrupts off, both interrupt
    controllers masked but for the cascade, the flat selectors of the setup
    program's descriptor table, the block in ESI, code32_start in EAX, the
    other registers 0, and the stack where the setup program left it."""
    if state is None:
        failures.append("no machine state at code32_start")
        return
    want = {"EAX": JUMP_HALT, "EBX": 0, "ECX": 0, "EDX": 0, "EBP": 0, "EDI": 0,
            "CS": 0x10, "DS": 0x18, "ES": 0x18, "FS": 0x18, "GS": 0x18, "SS": 0x18, "TR": 0x20, "LDT": 0,
            "GDT.limit": 0x27, "IDT.base": 0, "IDT.limit": 0, "pic0.imr": 0xfb, "pic1.imr": 0xff,
            "hdr.header": [0x53726448]}  # "HdrS" in the block's copy of the header
    for key, value in want.items():
        if state.get(key) != value:
            failures.append("%s=%s at code32_start, expected %s" % (key, state.get(key), value))
    for key in ("CS", "DS", "SS"):
        if (state.get(key + ".base"), state.get(key + ".limit")) != (0, 0xffffffff):
            failures.append("%s is not flat 4 GiB" % key)
    if (state.get("TR.base"), state.get("TR.limit")) != (0x1000, 0x67):
        failures.append("the task register does not hold the TSS at 0x1000")
    cr0, efl = state.get("CR0", 0), state.get("EFL", 0)
    if not cr0 & 1 or cr0 & 0x80000000:
        failures.append("CR0=%#x: not protected mode without paging" % cr0)
    if efl & 0x600:
        failures.append("EFL=%#x: interrupts or the direction flag on" % efl)
    lo, hi = SETUP_BASE + SETUP_DATA, SETUP_BASE + SETUP_END
    if not lo <= state.get("ESI", 0) < hi:
        failures.append("ESI=%#x outside the setup program's data" % state.get("ESI", 0))
    if not SETUP_BASE + SETUP_END < state.get("ESP", 0) <= SETUP_BASE + 0x10000:
        failures.append("ESP=%#x is not the setup program's stack as a linear address" % state.get("ESP", 0))
    gdt = state.get("gdt", [])
    entries = [gdt[i] | gdt[i + 1] << 32 for i in range(0, len(gdt) - 1, 2)]
    # The TSS descriptor may come back busy (type 0xb) from the task register load.
    if len(entries) != 5 or entries[:4] != [0, 0, 0x00cf9b000000ffff, 0x00cf93000000ffff] or \
            entries[4] & ~(0x2 << 40) != 0x0000890010000067:
        failures.append("descriptor table at %#x: %s" % (state.get("GDT.base", 0), [hex(e) for e in entries]))
    if not SETUP_BASE <= state.get("GDT.base", 0) < SETUP_BASE + SETUP_END:
        failures.append("the descriptor table is not the setup program's own")


def report_of(text):
    report = {}
    started = False
    for line in text.replace("\r", "").split("\n"):
        if line == "testkernel=begin":
            started = True
            report = {}
        if started and "=" in line:
            key, value = line.split("=", 1)
            report[key] = value
    return report if started else None


def number(text):
    return int(text, 0)


def kernel_output_size(image):
    """The bytes the kernel occupies from its physical load address, as the
    placement counts them: the larger of the decompressed payload and the
    kernel's loadable extent from 16 MiB, rounded up to 2 MiB."""
    with open(image, "rb") as f:
        data = f.read()
    setup_sects = data[0x1f1] or 4
    pm_start = (setup_sects + 1) * 512
    payload_offset, payload_length = struct.unpack_from("<II", data, 0x248)
    payload = data[pm_start + payload_offset:pm_start + payload_offset + payload_length]
    decompressed_size, = struct.unpack_from("<I", payload, len(payload) - 4)
    kernel = process_group.run(["zstd", "-dcq"], input=payload[:-4], stdout=subprocess.PIPE, check=True).stdout
    phoff, = struct.unpack_from("<Q", kernel, 0x20)
    phentsize, phnum = struct.unpack_from("<HH", kernel, 0x36)
    end = 0
    for i in range(phnum):
        p_type, _, _, _, p_paddr, _, p_memsz, _ = struct.unpack_from("<IIQQQQQQ", kernel, phoff + i * phentsize)
        if p_type == 1:
            end = max(end, p_paddr + p_memsz)
    size = max(decompressed_size, end - 0x1000000)
    return (size + 0x1fffff) & ~0x1fffff


def check_report(a, report, failures):
    if report is None:
        failures.append("no report from the test kernel")
        return
    if report.get("result") != a.expect_result:
        failures.append("result=%s, expected %s" % (report.get("result"), a.expect_result))
    for e in a.expect:
        key, value = e.split("=", 1)
        if report.get(key) != value:
            failures.append("%s=%s, expected %s" % (key, report.get(key), value))
    for e in a.expect_min + a.expect_max:
        key, value = e.split("=", 1)
        if key not in report:
            failures.append("%s missing" % key)
            continue
        got, bound = number(report[key]), number(value)
        if e in a.expect_min and got < bound:
            failures.append("%s=%#x below %#x" % (key, got, bound))
        if e in a.expect_max and got > bound:
            failures.append("%s=%#x above %#x" % (key, got, bound))
    for e in a.expect_fits_below:
        key, value = e.split("=", 1)
        size = kernel_output_size(a.image)
        if key not in report:
            failures.append("%s missing" % key)
        elif number(report[key]) + size > number(value):
            failures.append("%s=%s with output size %#x ends above %s" % (key, report[key], size, value))
    for e in a.expect_not:
        key, value = e.split("=", 1)
        if report.get(key) == value:
            failures.append("%s=%s, expected anything else" % (key, value))
    for e in a.expect_bits:
        key, spec = e.split("=", 1)
        mask, value = (number(x) for x in spec.split(":"))
        if key not in report or number(report[key]) & mask != value:
            failures.append("%s=%s, expected bits %#x to be %#x" % (key, report.get(key), mask, value))
    if a.expect_bios_memory:
        # E801 counts the KiB above 1 MiB (up to the first hole), function 88h
        # the same up to 63 MiB; the E820 map tells where that RAM ends.
        ram_end = None
        for key, value in report.items():
            if key.startswith("e820."):
                addr, size, kind = value.split(",")
                if number(addr) == 0x100000 and kind == "1":
                    ram_end = number(addr) + number(size)
        if ram_end is None:
            failures.append("no usable E820 entry at 1 MiB")
        else:
            ram_end = min(ram_end, 1 << 32)
            above = (ram_end - 0x100000) // 1024
            # Above 16 MiB E801 counts whole 64 KiB blocks.
            alt = 0x3c00 + (ram_end - 0x1000000) // 0x10000 * 64 if ram_end > 0x1000000 else above
            if number(report.get("alt_mem_k", "0")) != alt:
                failures.append("alt_mem_k=%s, expected %#x from the E820 map" % (report.get("alt_mem_k"), alt))
            if number(report.get("screen.ext_mem_k", "0")) != min(above, 0xfc00):
                failures.append("screen.ext_mem_k=%s, expected %#x" % (report.get("screen.ext_mem_k"),
                                                                         min(above, 0xfc00)))
    roms = [v.split(",") for k, v in report.items() if re.fullmatch(r"pci_rom\.\d+", k)]
    for e in a.expect_rom:
        where, path = e.split("=", 1)
        found = [r for r in roms if r[0] == where]
        if len(found) != 1:
            failures.append("%d option-ROM records for %s, expected one" % (len(found), where))
            continue
        _, ids, size, crc, consistent = found[0]
        with open(path, "rb") as f:
            image = f.read()
        # The firmware keeps the images the ROM's headers declare; past the
        # file's end the device's ROM holds zeros.
        want = image[:number(size)].ljust(number(size), b"\0")
        if consistent != "ok" or not number(size) or number(crc) != zlib.crc32(want):
            failures.append("option ROM of %s: %s, expected the bytes of %s (%#x bytes, CRC-32 %#x)" %
                            (where, found[0], path, len(image), zlib.crc32(image)))
        # The IDs the record read from the device's configuration space are
        # those the ROM's PCI data structure names for it.
        at = struct.unpack_from("<H", image, 0x18)[0]
        if image[at:at + 4] == b"PCIR" and ids != "%04x:%04x" % struct.unpack_from("<HH", image, at + 4):
            failures.append("option ROM of %s: IDs %s, expected those of %s's PCI data structure" % (where, ids, path))
    # A RAM disk the kernel was not told about would pass unchecked.
    if number(report.get("initrd_size", "0")) and report.get("initrd_expected") == "none":
        failures.append("the kernel got a RAM disk (initrd_size=%s) but was not told what it should hold"
                        % report["initrd_size"])
    if a.expect_initrd_intact:
        size, crc = files_size_crc32(initrd_files(a))
        if report.get("initrd_size") is None or number(report["initrd_size"]) != size:
            failures.append("initrd_size=%s, expected %#x" % (report.get("initrd_size"), size))
        if report.get("initrd_crc32") is None or number(report["initrd_crc32"]) != crc:
            failures.append("initrd_crc32=%s, expected %#x" % (report.get("initrd_crc32"), crc))


def initrd_files(a):
    """The files whose bytes, one after the other, make the RAM disk."""
    return [a.volume_files[int(v)][name] for v, name in (x.split(":", 1) for x in a.initrd_of)] or [a.initrd]


def files_size_crc32(paths):
    """The size and CRC-32 of the files' bytes, one after the other."""
    size, crc = 0, 0
    for path in paths:
        with open(path, "rb") as f:
            while piece := f.read(16 << 20):
                size += len(piece)
                crc = zlib.crc32(piece, crc)
    return size, crc


def size_bytes(text):
    return int(text[:-1]) << {"K": 10, "M": 20, "G": 30}[text[-1]] if text[-1] in "KMG" else int(text)


def prepare_media(a, workdir):
    """What every boot of this test shares: the FAT volumes and their files,
    and Secure Boot keys with the image signed by them."""
    if a.initrd_random:
        a.initrd = os.path.join(workdir, "initrd-random.bin")
        ovmf_media.random_file(a.initrd, size_bytes(a.initrd_random), "initrd")
    a.volume_images, a.volume_files = [], []
    for i, spec in enumerate(a.volume):
        files = {}
        for item in spec.split():
            name, source = item.split("=", 1)
            if source == "initrd":
                files[name] = a.initrd
            elif source.startswith("random:"):
                files[name] = os.path.join(workdir, "file-%d-%s" % (i, name.replace("/", "-")))
                ovmf_media.random_file(files[name], size_bytes(source[7:]), "%d:%s" % (i, name))
            else:
                raise SystemExit("unknown file source %s" % source)
        a.volume_files.append(dict(files))
        if i == a.image_volume:
            files["tavik.efi"] = a.image
        a.volume_images.append(os.path.join(workdir, "volume-%d.img" % i))
        ovmf_media.fat_volume(a.volume_images[-1], files)
        for path in files.values():
            if path.startswith(workdir) and path not in initrd_files(a):
                os.remove(path)
    if a.road == "ovmf-secure-esp":
        a.secure_variables = []
        if a.secure_vars in ("own", "own-unsigned"):
            a.signed_image = os.path.join(workdir, "bootimage.signed")
            a.secure_variables = ovmf_media.secure_boot_keys(workdir, a.image, a.signed_image)


def check_tpm(a, report, swtpm, failures):
    """The stub's measurements: the log the kernel was handed walks, holds
    the load options' event (the command line the kernel got, as UTF-16 with
    its terminating 0, as OVMF hands it over) and the RAM disk's, and PCR 9
    replayed from it is the TPM's."""
    if report is None:
        return
    if report.get("event_log.format") != "2":
        failures.append("event_log.format=%s, expected a TCG 2 log" % report.get("event_log.format"))
        return
    log = bytes.fromhex(report.get("event_log.data", ""))
    if len(log) != number(report.get("event_log.size", "0")):
        failures.append("event_log.data holds %#x bytes, event_log.size=%s" % (len(log), report.get("event_log.size")))
        return
    measured = [(tpm2.LOAD_OPTIONS_TAG, ovmf_media.ucs2(report.get("cmdline", "")))]
    if number(report.get("initrd_size", "0")):
        measured.append((tpm2.INITRD_TAG, b"".join(open(p, "rb").read() for p in initrd_files(a))))
    tpm = swtpm.connect()
    try:
        failures += tpm2.check_stub_measurements(log, measured, lambda alg: tpm.pcr_read(9, alg))
    finally:
        tpm.sock.close()


def main():
    a = parse_args()
    failures = []
    seen = {k: [] for k in a.distinct + a.same}
    until_key, until_bound = a.until.split(">=", 1) if a.until else (None, None)
    reached = False
    with tempfile.TemporaryDirectory(prefix="boot-%s-" % a.name) as workdir:
        prepare_media(a, workdir)
        for n in range(a.boots):
            if a.tpm:
                os.makedirs(os.path.join(workdir, "tpm-%d" % n))
            with tpm2.Swtpm(a.tpm, os.path.join(workdir, "tpm-%d" % n)) if a.tpm else contextlib.nullcontext() as swtpm:
                text, still_running, halted_at, state, kept = boot_once(a, workdir, n,
                                                                        swtpm.qemu_args() if swtpm else ())
                before = len(failures)
                if a.expect_jump_state:
                    check_jump_state(state, failures)
                if swtpm:
                    check_tpm(a, report_of(text), swtpm, failures)
                failures[before:] = ["boot %d: %s" % (n, f) for f in failures[before:]]
            if a.expect_no_stray_writes:
                stray = stray_writes(os.path.join(workdir, "serial-%d.log" % n))
                if stray:
                    failures.append("boot %d: %d writes where no memory is, the first: %s" % (n, len(stray), stray[0]))
            if a.expect_initrd_kept:
                want = files_size_crc32(initrd_files(a))
                if kept != want:
                    failures.append("boot %d: the RAM disk at the stop: size and CRC-32 %s, the file's %s"
                                    % (n, "unread" if kept is None else "%#x, %#x" % kept, "%#x, %#x" % want))
            if a.expect_halted_in:
                if not still_running:
                    failures.append("boot %d: the machine did not stay halted" % n)
                start, end = (number(x) for x in a.expect_halted_in.split(":"))
                if halted_at is None:
                    failures.append("boot %d: the processor never came to rest" % n)
                elif not start <= halted_at < end:
                    failures.append("boot %d: halted at %#x, outside %s" % (n, halted_at, a.expect_halted_in))
                if text.strip():
                    failures.append("boot %d: the serial log is not empty" % n)
                continue
            if a.expect_stop:
                for want in a.expect_stop:
                    if want.encode().decode("unicode_escape") not in text:
                        failures.append("boot %d: serial log lacks %r" % (n, want))
                if halted_at is None or not still_running:
                    failures.append("boot %d: the processor did not come to rest" % n)
                if "testkernel=begin" in text:
                    failures.append("boot %d: the kernel ran after the stop" % n)
                continue
            if a.expect_refused:
                if a.expect_refused not in text:
                    failures.append("boot %d: the firmware did not refuse the image: no %r" % (n, a.expect_refused))
                if "testkernel=begin" in text:
                    failures.append("boot %d: the kernel ran" % n)
                continue
            if a.expect_halt:
                for want in a.expect_halt:
                    if want.encode().decode("unicode_escape") not in text:
                        failures.append("boot %d: serial log lacks %r" % (n, want))
                if "testkernel=begin" in text:
                    failures.append("boot %d: the kernel ran after a fatal stop" % n)
                continue
            for want in a.expect_log:
                if want.encode().decode("unicode_escape") not in text:
                    failures.append("boot %d: serial log lacks %r" % (n, want))
            report = report_of(text)
            before = len(failures)
            check_report(a, report, failures)
            failures[before:] = ["boot %d: %s" % (n, f) for f in failures[before:]]
            for k in seen:
                if report and k in report:
                    seen[k].append(report[k])
            if until_key and report and until_key in report and number(report[until_key]) >= number(until_bound):
                print("%s=%s in boot %d" % (until_key, report[until_key], n))
                reached = True
                break
    if until_key and not reached:
        failures.append("%s below %s in all %d boots" % (until_key, until_bound, a.boots))
    for k in a.distinct:
        if len(set(seen[k])) < 2:
            failures.append("%s the same in all %d boots: %s" % (k, a.boots, seen[k]))
        else:
            print("%s over %d boots: %s" % (k, a.boots, ", ".join(seen[k])))
    for k in a.same:
        if len(set(seen[k])) != 1 or len(seen[k]) != a.boots:
            failures.append("%s not alike in all %d boots: %s" % (k, a.boots, seen[k]))
    if failures:
        print("FAILED %s:\n  %s" % (a.name, "\n  ".join(failures)))
        return 1
    print("passed %s" % a.name)
    return 0


if __name__ == "__main__":
    sys.exit(main())
