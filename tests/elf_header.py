#!/usr/bin/env python3
"""Checks that a program is an ELF executable of the given class (32 or 64
bits), byte order and machine, as read from its header.

Usage: elf_header.py PROGRAM 32|64 big|little MACHINE-NUMBER
"""

import sys

program, bits, order, machine = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
with open(program, "rb") as elf:
    header = elf.read(20)
found = {
    "magic": header[:4] == b"\x7fELF",
    "%d-bit" % bits: header[4] == {32: 1, 64: 2}[bits],
    order + "-endian": header[5] == {"little": 1, "big": 2}[order],
    "machine %d" % machine: int.from_bytes(header[18:20], order) == machine,
}
for what, ok in found.items():
    print("%s %s" % ("ok  " if ok else "FAIL", what))
sys.exit(0 if all(found.values()) else 1)
