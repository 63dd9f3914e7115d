#!/usr/bin/env python3
"""Writes a legacy option ROM of one 512-byte image whose init does one thing a test needs.

  make_test_rom.py KIND OUT

The check application runs it with --rom; its PCI data names no device present (FFFF:FFFF, class
FF0000), so the init gets AX=FFFFh. The init is hand-assembled real-mode code, at C000:0003 or
jumped to from there:

  fault         UD2 at once: a CPU exception, vector 6 at C000:0003
  sti-hlt       STI, HLT, RETF: returns at the next timer tick
  tick-wait     STI, then waits until the BIOS tick count at 40:6Ch has gone up by 3
  irq0-unmask   clears IRQ 0's bit in the 8259's mask at port 21h, STI, waits for one tick
  endless-loop  STI, then jumps to itself for ever: only the deadline ends it
  base-memory   takes 1 KiB the classic way (40:13h minus 1) and fills it
  deep-stack    pushes 12 KiB onto the stack, then drops it and returns
"""
import os
import struct
import sys

CODE = 0x40  # where an init longer than the bytes before the PCI data pointer lies

INITS = {
    "fault": bytes.fromhex("0f0b"          # ud2
                           "cb"),          # retf (never reached)
    "sti-hlt": bytes.fromhex("fb"          # sti
                             "f4"          # hlt
                             "cb"),        # retf
    "tick-wait": bytes.fromhex("1e 50 53"  # push ds; push ax; push bx
                               "fb"        # sti
                               "b84000"    # mov ax, 0x40
                               "8ed8"      # mov ds, ax
                               "8b1e6c00"  # mov bx, [0x6c]
                               "a16c00"    # wait: mov ax, [0x6c]
                               "29d8"      # sub ax, bx
                               "83f803"    # cmp ax, 3
                               "72f6"      # jb wait
                               "5b 58 1f"  # pop bx; pop ax; pop ds
                               "cb"),      # retf
    "irq0-unmask": bytes.fromhex("1e 50 53"  # push ds; push ax; push bx
                                 "e421"      # in al, 0x21
                                 "24fe"      # and al, 0xfe
                                 "e621"      # out 0x21, al
                                 "fb"        # sti
                                 "b84000"    # mov ax, 0x40
                                 "8ed8"      # mov ds, ax
                                 "8b1e6c00"  # mov bx, [0x6c]
                                 "a16c00"    # wait: mov ax, [0x6c]
                                 "39d8"      # cmp ax, bx
                                 "74f9"      # je wait
                                 "5b 58 1f"  # pop bx; pop ax; pop ds
                                 "cb"),      # retf
    "endless-loop": bytes.fromhex("fb"     # sti
                                  "ebfe"),  # jmp $
    "base-memory": bytes.fromhex("1e 06 50 51 57"  # push ds; push es; push ax; push cx; push di
                                 "b84000"    # mov ax, 0x40
                                 "8ed8"      # mov ds, ax
                                 "ff0e1300"  # dec word [0x13]
                                 "a11300"    # mov ax, [0x13]
                                 "b106"      # mov cl, 6
                                 "d3e0"      # shl ax, cl: KiB to a segment
                                 "8ec0"      # mov es, ax
                                 "31ff"      # xor di, di
                                 "b90002"    # mov cx, 512
                                 "b85aa5"    # mov ax, 0xa55a
                                 "fc"        # cld
                                 "f3ab"      # rep stosw
                                 "5f 59 58 07 1f"  # pop di; pop cx; pop ax; pop es; pop ds
                                 "cb"),      # retf
    "deep-stack": bytes.fromhex("51"        # push cx
                                "b90018"    # mov cx, 6144
                                "51"        # again: push cx
                                "e2fd"      # loop again
                                "81c40030"  # add sp, 12288
                                "59"        # pop cx
                                "cb"),      # retf
}


def main():
    if len(sys.argv) != 3 or sys.argv[1] not in INITS:
        print("usage: make_test_rom.py " + "|".join(INITS) + " OUT", file=sys.stderr)
        return 2
    init = INITS[sys.argv[1]]
    image = bytearray(512)
    image[0:3] = b"\x55\xaa\x01"                   # signature, 1 unit of 512 bytes
    if len(init) <= 0x18 - 3:
        image[3:3 + len(init)] = init
    else:
        struct.pack_into("<BH", image, 3, 0xE9, CODE - 6)  # jmp near CODE
        image[CODE:CODE + len(init)] = init
    struct.pack_into("<H", image, 0x18, 0x20)      # the PCI data structure
    struct.pack_into("<4sHHHHB3sHHBBH", image, 0x20, b"PCIR", 0xFFFF, 0xFFFF, 0, 0x18, 0,
                     b"\x00\x00\xff", 1, 0, 0, 0x80, 0)
    image[-1] = -sum(image) & 0xFF
    out = sys.argv[2]
    with open(out + ".tmp", "wb") as f:
        f.write(image)
    os.replace(out + ".tmp", out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
