#!/usr/bin/env python3
"""Writes a PCI option ROM of our own: one 4 KiB image (signature 0x55aa, a
PCI data structure naming the device, code type 0, last-image flag) filled
with a counting pattern, its bytes summing to 0 as a legacy image's must.
Usage: make_option_rom.py OUT VENDOR DEVICE (IDs in hexadecimal)."""
import struct
import sys

out, vendor, device = sys.argv[1], int(sys.argv[2], 16), int(sys.argv[3], 16)
size = 4096
rom = bytearray((i * 37 + 11) & 0xff for i in range(size))
rom[0:3] = bytes([0x55, 0xaa, size // 512])
struct.pack_into("<H", rom, 0x18, 0x1c)  # where the PCI data structure starts
# "PCIR", IDs, no device list, its own length and revision, class 0xff0000,
# the image's length in 512-byte units, code revision, code type 0 (x86),
# last image.
struct.pack_into("<4sHHHHB3sHHBBH", rom, 0x1c, b"PCIR", vendor, device, 0, 0x18, 0, b"\x00\x00\xff",
                 size // 512, 1, 0, 0x80, 0)
rom[size - 1] = (-sum(rom[:size - 1])) & 0xff
with open(out, "wb") as f:
    f.write(rom)
