"""What the OVMF roads boot from, made per boot: copies of OVMF's variable
store holding the variables a road needs (boot options, Secure Boot keys of
our own), FAT volumes, and files of random bytes with their CRC-32.

Secure Boot keys are generated here, at test time, into the boot's scratch
directory; none is kept anywhere else."""
import os
import random
import struct
import uuid
import zlib

import process_group

GLOBAL_VARIABLE = "8be4df61-93ca-11d2-aa0d-00e098032b8c"
IMAGE_SECURITY_DATABASE = "d719b2cb-3d3a-4596-a3bc-dad00e67656f"
SECURE_BOOT_ENABLE = "f0a30bc7-af08-4556-99c4-001009c93a44"
CUSTOM_MODE = "c076ec0c-7028-4399-a072-71ee5c448b9f"
CERT_X509 = "a5c059a1-94e4-4aa7-87b5-ab155c2bf072"
OWNER = "8b1b4fd5-2a1c-4c7e-9d3e-5461766b2100"  # the owner we name in our signature lists

NV_BS = 0x3
NV_BS_RT = 0x7
TIME_BASED_AUTHENTICATED = 0x20

# OVMF's built-in UEFI Shell: the file in OVMF's DXE firmware volume.
SHELL_PATH = [(4, 7, "7cb8bdc9-f8eb-4f34-aaea-3ee4af6516a1"), (4, 6, "7c04a583-9e3e-4f1c-ad65-e05268d0b4d1")]


def ucs2(text):
    return (text + "\0").encode("utf-16-le")


def guid_bytes(text):
    return uuid.UUID(text).bytes_le


def write_store(template, out, variables):
    """A copy of OVMF's empty variable store holding variables, each
    (name, vendor GUID, attributes, data[, EFI_TIME bytes]), written as
    OVMF's authenticated-variable records in place after the store header."""
    with open(template, "rb") as f:
        store = bytearray(f.read())
    header = 0x48  # after the firmware-volume header
    if store[header:header + 16] != guid_bytes("aaf32c78-947b-439a-a180-2e144ec37792"):
        raise SystemExit("%s: no authenticated variable store at %#x" % (template, header))
    first = header + 0x1c
    if struct.unpack_from("<H", store, first)[0] == 0x55aa:
        raise SystemExit("%s: the variable store is not empty" % template)
    records = b""
    for name, vendor, attributes, data, *stamp in variables:
        head = struct.pack("<HBBIQ16sIII16s", 0x55aa, 0x3f, 0, attributes, 0, stamp[0] if stamp else bytes(16), 0,
                           len(ucs2(name)), len(data), guid_bytes(vendor))
        body = head + ucs2(name) + data
        records += body + b"\xff" * (-len(body) % 4)
    store[first:first + len(records)] = records
    with open(out, "wb") as f:
        f.write(store)


def boot_option(description, nodes, optional_data):
    """An EFI_LOAD_OPTION (active) for the device path of nodes, each
    (type, subtype, body: bytes or a GUID's text)."""
    path = b""
    for kind, subtype, body in nodes:
        body = guid_bytes(body) if isinstance(body, str) else body
        path += struct.pack("<BBH", kind, subtype, 4 + len(body)) + body
    path += struct.pack("<BBH", 0x7f, 0xff, 4)  # the end of the path
    return struct.pack("<IH", 1, len(path)) + ucs2(description) + path + optional_data


def boot_first(option):
    """Variables that make option Boot0000 and boot it first."""
    return [("Boot0000", GLOBAL_VARIABLE, NV_BS_RT, option),
            ("BootOrder", GLOBAL_VARIABLE, NV_BS_RT, struct.pack("<H", 0))]


def shell_running(command):
    """A boot option that starts OVMF's built-in Shell with a command to run
    (its optional data, as the Shell reads its own command line): the Shell
    maps the volumes, runs the command and exits."""
    return boot_option("Shell", SHELL_PATH, ucs2("-exit " + command))


def secure_boot_keys(workdir, image, signed):
    """Generates a platform key (PK and KEK) and a signing key (db), signs
    image into signed with sbsign, and returns the variables that enrol the
    keys and turn Secure Boot on."""
    def key(name):
        process_group.run(["openssl", "req", "-new", "-x509", "-newkey", "rsa:2048", "-nodes", "-sha256", "-days",
                           "2", "-subj", "/CN=Tavik test %s/" % name, "-keyout", os.path.join(workdir, name + ".key"),
                           "-out", os.path.join(workdir, name + ".crt")], check=True, capture_output=True)
        der = process_group.run(["openssl", "x509", "-in", os.path.join(workdir, name + ".crt"), "-outform", "DER"],
                                check=True, capture_output=True).stdout
        # An EFI_SIGNATURE_LIST of one X.509 certificate.
        entry = guid_bytes(OWNER) + der
        return guid_bytes(CERT_X509) + struct.pack("<III", 28 + len(entry), 0, len(entry)) + entry

    platform, signing = key("platform"), key("signing")
    process_group.run(["sbsign", "--key", os.path.join(workdir, "signing.key"), "--cert",
                       os.path.join(workdir, "signing.crt"), "--output", signed, image], check=True,
                      capture_output=True)
    stamp = struct.pack("<HBBBBBBIhBB", 2024, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0)
    authenticated = NV_BS_RT | TIME_BASED_AUTHENTICATED
    return [("PK", GLOBAL_VARIABLE, authenticated, platform, stamp),
            ("KEK", GLOBAL_VARIABLE, authenticated, platform, stamp),
            ("db", IMAGE_SECURITY_DATABASE, authenticated, signing, stamp),
            ("SecureBootEnable", SECURE_BOOT_ENABLE, NV_BS, b"\x01"),
            ("CustomMode", CUSTOM_MODE, NV_BS, b"\x00")]


def random_file(path, size, seed):
    """size bytes, random; returns their CRC-32. Each MiB starts with its
    own number, so a piece read twice or out of order changes the CRC."""
    crc = 0
    block = random.Random(seed).randbytes(1 << 20)
    with open(path, "wb") as f:
        for at in range(0, size, 1 << 20):
            piece = (struct.pack("<Q", at) + block[8:])[:min(1 << 20, size - at)]
            crc = zlib.crc32(piece, crc)
            f.write(piece)
    return crc


def fat_volume(path, files):
    """A FAT file system over a whole disk (no partition table) at path,
    holding files: {name with "/" separators: source path}."""
    data = sum(os.path.getsize(src) for src in files.values())
    kib = max(8 << 10, (data * 105 // 100 >> 10) + (4 << 10))
    process_group.run(["mkfs.vfat", "-C"] + (["-F", "32"] if kib > (256 << 10) else []) + [path, str(kib)],
                      check=True, capture_output=True)
    made = set()
    for name, src in sorted(files.items()):
        parts = name.split("/")
        for i in range(1, len(parts)):
            d = "/".join(parts[:i])
            if d not in made:
                process_group.run(["mmd", "-i", path, "::" + d], check=True, capture_output=True)
                made.add(d)
        process_group.run(["mcopy", "-i", path, src, "::" + name], check=True, capture_output=True)
