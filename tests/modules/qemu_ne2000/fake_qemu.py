#!/usr/bin/env python3
"""A stand-in for QEMU that speaks the bridge protocol wrongly, so the tests
can show what the module host does with a guest it cannot trust.

It takes QEMU's command line, connects to the bridge socket named by
-chardev and behaves as FAKE_QEMU_MODE says: greets (or not), then answers
the first request in the mode's broken way and stays until it is ended.
Two modes are sound but unlike QEMU's card, and serve every request (reads
as zeros): "three_edges" reports three edges before its first answer, and
"deaf_wire" holds the card's end of the wire but never reads a frame.

With FAKE_QEMU_HELPER set to a path, it first starts a helper process of its
own (as QEMU may start a network script) and writes the helper's pid there.
"""
import os
import socket
import struct
import subprocess
import sys
import time

MSG_ANSWER, MSG_IRQ, MSG_HELLO = 0xA1, 0xA2, 0xA4
MAGIC, VERSION = 0x42324E54, 1


def main():
    mode = os.environ.get("FAKE_QEMU_MODE", "")
    helper_pid = os.environ.get("FAKE_QEMU_HELPER")
    if helper_pid:
        helper = subprocess.Popen(["sleep", "600"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(helper_pid, "w") as f:
            f.write(str(helper.pid))
    if mode == "exit":
        sys.stderr.write("fake QEMU: ending at once\n")
        return 1
    args = sys.argv[1:]
    chardev = args[args.index("-chardev") + 1]
    path = dict(p.split("=", 1) for p in chardev.split(",") if "=" in p)["path"]
    append = args[args.index("-append") + 1]
    card = dict(p.split("=", 1) for p in append.split())
    io_base, irq = int(card["iobase"], 0), int(card["irq"], 0)
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.connect(path)

    def hello(magic=MAGIC, base=io_base, line=irq, version=VERSION):
        s.sendall(struct.pack("<BBH", MSG_HELLO, 0, 8) + struct.pack("<IHBB", magic, base, line, version))

    def exactly(n):
        data = b""
        while len(data) < n:
            chunk = s.recv(n - len(data))
            if not chunk:
                sys.exit(0)
            data += chunk
        return data

    def request():
        return exactly(6)

    def serve(before_first_answer=b""):
        first = True
        while True:
            op, width, _, count = struct.unpack("<BBHH", request())
            if op == 2:
                exactly(width * count)
            answer = b"\0" * (width * count) if op == 1 else b""
            if first:
                s.sendall(before_first_answer)
                first = False
            s.sendall(struct.pack("<BBH", MSG_ANSWER, 0, len(answer)) + answer)

    if mode == "silent":
        pass
    elif mode == "bad_magic":
        hello(magic=0x12345678)
    elif mode == "other_card":
        hello(base=0x280)
    elif mode == "other_line":
        hello(line=irq + 1)
    elif mode == "other_version":
        hello(version=VERSION + 1)
    elif mode == "edge_before_greeting":
        s.sendall(struct.pack("<BBH", MSG_IRQ, irq, 0))
        hello()
    elif mode == "three_edges":
        hello()
        serve(struct.pack("<BBH", MSG_IRQ, irq, 0) * 3)
    elif mode == "deaf_wire":
        netdev = args[args.index("-netdev") + 1]
        card_end = dict(p.split("=", 1) for p in netdev.split(",") if "=" in p)["local.path"]
        wire = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        wire.bind(card_end)
        hello()
        serve()
    elif mode == "truncated":
        # The header goes with the greeting, so the host has it the moment it
        # asks and only its wait for the rest runs out, however slowly this
        # process is scheduled.
        hello()
        s.sendall(struct.pack("<BBH", MSG_ANSWER, 0, 1))
    else:
        hello()
        request()
        if mode == "unknown_message":
            s.sendall(struct.pack("<BBH", 0x55, 0, 0))
        elif mode == "answer_too_long":
            s.sendall(struct.pack("<BBH", MSG_ANSWER, 0, 0xFFFF))
        elif mode == "wrong_length":
            s.sendall(struct.pack("<BBH", MSG_ANSWER, 0, 2) + b"\x00\x00")
        elif mode == "edge_of_another_line":
            s.sendall(struct.pack("<BBH", MSG_IRQ, (irq + 1) % 16, 0))
        elif mode == "hello_again":
            hello()
        elif mode == "hangs_up":
            s.close()
            return 0
        # "mute": no answer at all
    while True:
        time.sleep(1)


if __name__ == "__main__":
    sys.exit(main())
