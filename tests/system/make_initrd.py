#!/usr/bin/env python3
"""Writes the system tests' initial RAM disk: 1 MiB + 123 bytes of a fixed
pseudo-random sequence, so its CRC-32 is known and any overwrite shows."""
import random
import sys

rng = random.Random(0x7a51)
data = bytes(rng.getrandbits(8) for _ in range(0x100000 + 123))
with open(sys.argv[1], "wb") as f:
    f.write(data)
