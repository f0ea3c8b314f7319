#!/usr/bin/env python3
"""Checks that a program is a 64-bit ELF executable of the given byte order and
machine, as read from its header.

Usage: elf_header.py PROGRAM big|little MACHINE-NUMBER
"""

import sys

program, order, machine = sys.argv[1], sys.argv[2], int(sys.argv[3])
with open(program, "rb") as elf:
    header = elf.read(20)
found = {
    "magic": header[:4] == b"\x7fELF",
    "64-bit": header[4] == 2,
    order + "-endian": header[5] == {"little": 1, "big": 2}[order],
    "machine %d" % machine: int.from_bytes(header[18:20], order) == machine,
}
for what, ok in found.items():
    print("%s %s" % ("ok  " if ok else "FAIL", what))
sys.exit(0 if all(found.values()) else 1)
