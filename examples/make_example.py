#!/usr/bin/env python3
"""Regenerates the bundled example inputs of qmpost.

Writes, next to this script:
  app.bin                         application flash image (boot header + code)
  board/partition_cfg.toml        partition description of the example board
  board/boot2_example.bin         boot loader image
  board/mfg_example.bin           manufacturing test image
  keys/test_p256_private.pem      P-256 signing key, for this example only

The images are raw, as a firmware build leaves them: a 256-byte boot header of
the qm510/qm520/qm530 family with the image data at offset 0x1000, and the
CRCs and hash not filled in yet - that is qmpost's job. The application and
mfg images reserve an RF parameter area ("KVRFPARA" at 0x1400). Their contents are
deterministic; only the key is new each time (it needs openssl), so it is
kept unless --new-key is given. Other files in board/ (the devicetree source
of the RF parameters) are left alone.

Usage: examples/make_example.py [--new-key]
"""
import os
import random
import struct
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))

HEADER_LEN = 256
IMAGE_OFFSET = 0x1000
XIP_FLASH_BASE = 0xA0000000


def boot_header(magic):
    h = bytearray(HEADER_LEN)
    h[0:4] = magic
    h[8:12] = b"FCFG"                     # flash configuration magic
    rnd = random.Random(0xF1A5)
    h[12:96] = bytes(rnd.randrange(256) for _ in range(84))  # flash configuration
    h[100:104] = b"PCFG"                  # clock configuration magic
    h[104:116] = bytes([0x04, 0x01, 0x00, 0x03, 0x01, 0x01, 0x00, 0x00, 0x02, 0x00, 0x01, 0x00])
    h[120] = 0                            # not signed, not encrypted yet
    h[122] = 0                            # hash to be calculated
    struct.pack_into("<I", h, 124, IMAGE_OFFSET)
    struct.pack_into("<I", h, 176, XIP_FLASH_BASE)
    return bytes(h)


def code_body(name, size, seed):
    """Something that looks and compresses like a small firmware."""
    rnd = random.Random(seed)
    out = bytearray()
    strings = [f"{name}: %s\n".encode(), b"qmpost example firmware\x00",
               b"flash init ok\x00", b"wifi: scanning\x00", b"ble: advertising\x00"]
    while len(out) < size:
        kind = rnd.randrange(10)
        if kind < 6:      # instruction-like words from a small vocabulary
            for _ in range(rnd.randrange(4, 24)):
                out += struct.pack("<I", rnd.choice([0x00000013, 0xFF010113, 0x00112623, 0x00812423,
                                                     0x01010413, 0x00008067, 0xFE010113]) ^ rnd.randrange(32) << 7)
        elif kind < 8:    # literal data
            out += bytes(rnd.randrange(256) for _ in range(rnd.randrange(8, 40)))
        else:
            out += rnd.choice(strings)
    return bytes(out[:size])


RF_AREA_OFFSET = 0x1400   # 1 KiB behind the 4 KiB boot area
RF_AREA_LEN = 0x400


def image(magic, name, body_size, seed, rf_area=False):
    boot_area = bytearray(boot_header(magic)) + bytes(IMAGE_OFFSET - HEADER_LEN)
    data = bytearray(boot_area + code_body(name, body_size, seed))
    if rf_area:
        # The RF parameter area the linker reserves: its magic, then room for
        # the blob qmpost encodes from the board's devicetree source.
        data[RF_AREA_OFFSET:RF_AREA_OFFSET + RF_AREA_LEN] = b"KVRFPARA" + bytes(RF_AREA_LEN - 8)
    return bytes(data)


PARTITION_TOML = """\
# Partition layout of the example board (4 MiB flash).
# qmpost writes partition.bin from the [[pt_entry]] tables and checks the
# images it makes against them: the first entry of type 0 holds the
# application (size0: the image, size1: its .xz OTA file); entries named
# "boot2" and "mfg" limit the boot2 and mfg copies.

[pt_table]
address0 = 0xE000
address1 = 0xF000

[[pt_entry]]
type = 0
name = "FW"
device = 0
address0 = 0x10000
address1 = 0x1A0000
size0 = 0x190000
size1 = 0x120000
len = 0

[[pt_entry]]
type = 2
name = "mfg"
device = 0
address0 = 0x2C0000
address1 = 0
size0 = 0x32000
size1 = 0
len = 0

[[pt_entry]]
type = 3
name = "media"
device = 0
address0 = 0x2F2000
address1 = 0
size0 = 0x47000
size1 = 0
len = 0

[[pt_entry]]
type = 4
name = "PSM"
device = 0
address0 = 0x339000
address1 = 0
size0 = 0x8000
size1 = 0
len = 0
activeindex = 0
age = 0
"""


def write(path, data):
    path = os.path.join(HERE, path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    print(f"wrote {os.path.relpath(path, HERE)} ({len(data)} bytes)")


def main():
    write("app.bin", image(b"QXNP", "app", 24 * 1024, 1, rf_area=True))
    write("board/boot2_example.bin", image(b"QXNP", "boot2", 6 * 1024, 2))
    write("board/mfg_example.bin", image(b"QXNP", "mfg", 10 * 1024, 3, rf_area=True))
    write("board/partition_cfg.toml", PARTITION_TOML.encode())
    key = os.path.join(HERE, "keys", "test_p256_private.pem")
    if "--new-key" in sys.argv[1:] or not os.path.exists(key):
        os.makedirs(os.path.dirname(key), exist_ok=True)
        subprocess.run(["openssl", "ecparam", "-name", "prime256v1", "-genkey", "-noout", "-out", key], check=True)
        print(f"wrote {os.path.relpath(key, HERE)} (new P-256 test key)")


if __name__ == "__main__":
    main()
