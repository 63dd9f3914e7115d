#!/usr/bin/env python3
"""Writes a legacy option ROM of one 512-byte image whose init executes UD2 at once.

  make_fault_rom.py OUT

For the check application's exception path: a CPU exception in real mode must end the call with
the vector (6, invalid opcode) and the address C000:0003, and UEFI must go on running. Its PCI
data names no device present (FFFF:FFFF, class FF0000).
"""
import os
import struct
import sys

image = bytearray(512)
image[0:3] = b"\x55\xaa\x01"                   # signature, 1 unit of 512 bytes
image[3:6] = b"\x0f\x0b\xcb"                   # init: ud2 (retf never reached)
struct.pack_into("<H", image, 0x18, 0x20)      # the PCI data structure
struct.pack_into("<4sHHHHB3sHHBBH", image, 0x20, b"PCIR", 0xFFFF, 0xFFFF, 0, 0x18, 0,
                 b"\x00\x00\xff", 1, 0, 0, 0x80, 0)
image[-1] = -sum(image) & 0xFF
out = sys.argv[1]
with open(out + ".tmp", "wb") as f:
    f.write(image)
os.replace(out + ".tmp", out)
