#!/usr/bin/env python3
"""The host's side of a measured boot: a TCG 2 measurement log read event by
event, PCR values replayed from it, and PCRs read from a software TPM
(swtpm) over its command socket with TPM 2.0 commands of our own.

Run alone (`tpm2.py --self-test SWTPM`), it starts swtpm, extends PCR 9
through a data channel of its own, reads it back through another and
compares it with the same extends replayed on the host.
"""
import hashlib
import os
import signal
import socket
import struct
import subprocess
import sys
import tempfile

import process_group

TPM_ALG = {0x0004: ("sha1", 20), 0x000b: ("sha256", 32), 0x000c: ("sha384", 48), 0x000d: ("sha512", 64)}
EV_NO_ACTION = 3
EV_EVENT_TAG = 6


class LogError(Exception):
    pass


def parse_log(log):
    """The events of a TCG 2 log: a list of (pcr, type, {alg: digest}, data).
    The first event must be the log's header event, and the walk must end exactly
    at the log's end."""
    try:
        return _walk(log)
    except struct.error as e:
        raise LogError("an event runs past the log's end (%s)" % e)


def _walk(log):
    if len(log) < 32:
        raise LogError("log shorter than one event")
    pcr, etype = struct.unpack_from("<II", log, 0)
    size, = struct.unpack_from("<I", log, 28)
    data = log[32:32 + size]
    if pcr != 0 or etype != EV_NO_ACTION or log[8:28] != bytes(20) or data[:16] != b"Spec ID Event03\0":
        raise LogError("the first event is not the log's header event")
    count, = struct.unpack_from("<I", data, 24)
    sizes = {}
    for i in range(count):
        alg, digest_size = struct.unpack_from("<HH", data, 28 + 4 * i)
        sizes[alg] = digest_size
    at = 32 + size
    events = []
    while at < len(log):
        pcr, etype, n = struct.unpack_from("<III", log, at)
        at += 12
        digests = {}
        for _ in range(n):
            alg, = struct.unpack_from("<H", log, at)
            if alg not in sizes:
                raise LogError("event at %#x: algorithm %#x not in the log's header event" % (at, alg))
            digests[alg] = log[at + 2:at + 2 + sizes[alg]]
            at += 2 + sizes[alg]
        size, = struct.unpack_from("<I", log, at)
        at += 4
        if at + size > len(log):
            raise LogError("event data at %#x runs past the log's end" % at)
        events.append((pcr, etype, digests, log[at:at + size]))
        at += size
    if at != len(log):
        raise LogError("the walk ends at %#x, the log at %#x" % (at, len(log)))
    return events


def replay(events, pcr, alg=0x000b):
    name, size = TPM_ALG[alg]
    value = bytes(size)
    for p, _, digests, _ in events:
        if p == pcr and alg in digests:
            value = hashlib.new(name, value + digests[alg]).digest()
    return value


def tagged_events(events, pcr, tag):
    """Events of type EV_EVENT_TAG in the PCR whose tagged event ID is tag."""
    return [e for e in events if e[0] == pcr and e[1] == EV_EVENT_TAG and len(e[3]) >= 8
            and struct.unpack_from("<I", e[3])[0] == tag]


class Tpm:
    """TPM 2.0 commands on a connected data channel."""

    def __init__(self, sock):
        self.sock = sock

    def command(self, body):
        self.sock.sendall(body)
        reply = b""
        while len(reply) < 10 or len(reply) < struct.unpack_from(">I", reply, 2)[0]:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise RuntimeError("the TPM closed its data channel")
            reply += chunk
        rc, = struct.unpack_from(">I", reply, 6)
        if rc:
            raise RuntimeError("TPM command %#x failed: %#x" % (struct.unpack_from(">I", body, 6)[0], rc))
        return reply

    def pcr_read(self, pcr, alg=0x000b):
        select = bytearray(3)
        select[pcr // 8] |= 1 << (pcr % 8)
        params = struct.pack(">IHB", 1, alg, 3) + bytes(select)
        reply = self.command(struct.pack(">HII", 0x8001, 10 + len(params), 0x17e) + params)
        at = 10 + 4 + 4 + 2 + 1 + 3  # update counter, the selection echoed
        count, = struct.unpack_from(">I", reply, at)
        if count != 1:
            raise RuntimeError("PCR %d of bank %#x is not allocated" % (pcr, alg))
        size, = struct.unpack_from(">H", reply, at + 4)
        return reply[at + 6:at + 6 + size]

    def pcr_extend(self, pcr, digest, alg=0x000b):
        auth = struct.pack(">IHBH", 0x40000009, 0, 0, 0)  # the password session, empty
        params = struct.pack(">I", pcr) + struct.pack(">I", len(auth)) + auth + struct.pack(">IH", 1, alg) + digest
        self.command(struct.pack(">HII", 0x8002, 10 + len(params), 0x182) + params)


class Swtpm:
    """A software TPM 2.0 with only its control channel open, as QEMU's
    emulator back end wants it (QEMU hands it the data channel). Once QEMU
    has gone, the host hands it a data channel of its own the same way and
    talks to the TPM as the guest left it.

    The control socket is bound and listening before swtpm starts, and
    swtpm is handed it (`fd=`) instead of a path to create. Left to swtpm,
    the path appears at bind() and accepts connections only after its
    listen(): a client that saw the path in between (QEMU under load, or
    connect() here) got "connection refused". A socket that listens from the
    start queues every connection until swtpm accepts it; once swtpm has the
    socket, ours is closed, so a swtpm that dies leaves no listener and a
    connection is refused rather than left waiting.

    swtpm leads a process group of its own (process_group), ended whole:
    a wrapper that runs it as its child (a tracer, say) takes it along."""

    CMD_SET_DATAFD = 0x10

    def __init__(self, swtpm, state_dir, flags=()):
        self.ctrl = os.path.join(state_dir, "ctrl")
        listener = socket.socket(socket.AF_UNIX)
        with listener:
            listener.bind(self.ctrl)
            listener.listen(8)
            cmd = [swtpm, "socket", "--tpm2", "--tpmstate", "dir=" + state_dir,
                   "--ctrl", "type=unixio,fd=%d" % listener.fileno()]
            if flags:
                cmd += ["--flags", ",".join(flags)]
            with open(os.path.join(state_dir, "swtpm.log"), "wb") as log:
                self.proc = process_group.Owned(cmd, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                                pass_fds=[listener.fileno()])

    def qemu_args(self):
        return ["-chardev", "socket,id=tpmctrl,path=" + self.ctrl, "-tpmdev", "emulator,id=tpm0,chardev=tpmctrl",
                "-device", "tpm-tis,tpmdev=tpm0"]

    def connect(self):
        ctrl = socket.socket(socket.AF_UNIX)
        ctrl.settimeout(10)
        ctrl.connect(self.ctrl)
        ours, theirs = socket.socketpair()
        ours.settimeout(10)
        with ctrl, theirs:
            socket.send_fds(ctrl, [struct.pack(">I", self.CMD_SET_DATAFD)], [theirs.fileno()])
            answer = ctrl.recv(4)
        if answer != bytes(4):
            ours.close()
            raise RuntimeError("swtpm refused the data channel: %s" % answer.hex())
        return Tpm(ours)

    def stop(self):
        self.proc.end()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


# The stub's tagged events in PCR 9, in the order it measures: the load
# options as the firmware handed them over, then the initial RAM disk.
LOAD_OPTIONS_TAG, INITRD_TAG = 0x8f3b22ed, 0x8f3b22ec
STUB_EVENT_TEXT = {LOAD_OPTIONS_TAG: b"LOADED_IMAGE::LoadOptions\0", INITRD_TAG: b"Tavik initrd\0"}


def check_stub_measurements(log, measured, tpm_pcr9):
    """Failures of a measured boot: the log (a TCG 2 log) walks, the stub's
    PCR 9 events are the tagged events of `measured` ((tag, data) in order),
    each digest is the data's, and the log's PCR 9 replayed in every bank
    equals the TPM's (tpm_pcr9(alg) reads it)."""
    try:
        events = parse_log(log)
    except LogError as e:
        return ["the event log does not walk: %s" % e]
    failures = []
    stub = [e for e in events if e[0] == 9 and e[1] == EV_EVENT_TAG and len(e[3]) >= 8
            and struct.unpack_from("<I", e[3])[0] in STUB_EVENT_TEXT]
    tags = [struct.unpack_from("<I", e[3])[0] for e in stub]
    if tags != [tag for tag, _ in measured]:
        return failures + ["the stub's PCR 9 events are %s, expected %s" %
                           ([hex(t) for t in tags], [hex(t) for t, _ in measured])]
    for (tag, data), (_, _, digests, event) in zip(measured, stub):
        text = STUB_EVENT_TEXT[tag]
        if event != struct.pack("<II", tag, len(text)) + text:
            failures.append("event %#x carries %r" % (tag, event))
        for alg, digest in digests.items():
            if alg in TPM_ALG and digest != hashlib.new(TPM_ALG[alg][0], data).digest():
                failures.append("event %#x: the %s digest is not the data's" % (tag, TPM_ALG[alg][0]))
    banks = sorted({alg for e in events for alg in e[2] if alg in TPM_ALG})
    for alg in banks:
        got, want = tpm_pcr9(alg), replay(events, 9, alg)
        if got != want:
            failures.append("PCR 9 (%s) is %s in the TPM, %s replayed" % (TPM_ALG[alg][0], got.hex(), want.hex()))
        else:
            print("PCR 9 (%s) = %s, as replayed" % (TPM_ALG[alg][0], got.hex()))
    return failures


def self_test(swtpm):
    with tempfile.TemporaryDirectory(prefix="tpm2-") as state:
        with Swtpm(swtpm, state, ("not-need-init", "startup-clear")) as sw:
            tpm = sw.connect()
            events = []
            for text in (b"first", b"second"):
                d = hashlib.sha256(text).digest()
                tpm.pcr_extend(9, d)
                events.append((9, EV_EVENT_TAG, {0x000b: d}, b""))
            tpm.sock.close()
            # A second data channel, as after a boot, sees the same PCRs.
            tpm = sw.connect()
            got, want = tpm.pcr_read(9), replay(events, 9)
            tpm.sock.close()
            running = process_group.descendants(os.getpid())
        print("PCR 9: %s, replayed %s" % (got.hex(), want.hex()))
        if got != want or got == bytes(32):
            return 1
    # Stopped, the TPM is gone with whatever ran it (a wrapper's child too).
    left = process_group.left_running(running)
    if left:
        print("left running after the TPM stopped: %s" % left)
        for pid in left:
            os.kill(pid, signal.SIGKILL)
        return 1
    # The same events as a log: the walk takes them back, and a log cut
    # short, or with a byte too many, is refused.
    log = header_event({0x000b: 32})
    for pcr, etype, digests, data in events:
        log += struct.pack("<III", pcr, etype, 1) + struct.pack("<H", 0x000b) + digests[0x000b]
        log += struct.pack("<I", len(data)) + data
    if replay(parse_log(log), 9) != want:
        return 1
    for bad in (log[:-1], log + b"\0", b"x" + log[1:]):
        try:
            parse_log(bad)
            return 1
        except LogError:
            pass
    return check_self_test()


def check_self_test():
    """The measured-boot check on logs made here: it passes the stub's two
    events as they should be and catches each fault."""
    options, initrd = "quiet\0".encode("utf-16-le"), b"ram disk"
    sizes = {0x0004: 20, 0x000b: 32}

    def event(pcr, tag, data, text=None):
        text = STUB_EVENT_TEXT[tag] if text is None else text
        digests = b"".join(struct.pack("<H", a) + hashlib.new(TPM_ALG[a][0], data).digest() for a in sizes)
        body = struct.pack("<II", tag, len(text)) + text
        return struct.pack("<III", pcr, EV_EVENT_TAG, len(sizes)) + digests + struct.pack("<I", len(body)) + body

    good = [event(9, LOAD_OPTIONS_TAG, options), event(9, INITRD_TAG, initrd)]
    cases = [
        ("as measured", good, False),
        ("a digest of other data", [good[0], event(9, INITRD_TAG, b"other")], True),
        ("the events in the other order", good[::-1], True),
        ("the RAM disk's event missing", good[:1], True),
        ("an event in PCR 8", [good[0], event(8, INITRD_TAG, initrd)], True),
        ("another event text", [good[0], event(9, INITRD_TAG, initrd, b"initrd\0")], True),
        ("a TPM that saw more", good, True),
    ]
    measured = [(LOAD_OPTIONS_TAG, options), (INITRD_TAG, initrd)]
    for what, events, fault in cases:
        log = header_event(sizes) + b"".join(events)
        truth = parse_log(header_event(sizes) + b"".join(good))
        extra = what == "a TPM that saw more"
        failures = check_stub_measurements(
            log, measured, lambda alg: replay(truth + [(9, 0, {alg: bytes(sizes[alg])}, b"")] * extra, 9, alg))
        if bool(failures) != fault:
            print("measured-boot check, %s: %s" % (what, failures or "no failure"))
            return 1
    return 0


def header_event(sizes):
    data = b"Spec ID Event03\0" + struct.pack("<IBBBBI", 0, 0, 2, 0, 2, len(sizes))
    data += b"".join(struct.pack("<HH", a, n) for a, n in sizes.items()) + b"\0"
    return struct.pack("<II", 0, EV_NO_ACTION) + bytes(20) + struct.pack("<I", len(data)) + data


if __name__ == "__main__":
    if len(sys.argv) == 3 and sys.argv[1] == "--self-test":
        sys.exit(self_test(sys.argv[2]))
    print(__doc__)
    sys.exit(2)
