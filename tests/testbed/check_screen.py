#!/usr/bin/env python3
"""Compares QEMU's screendump of text mode with the ROM's glyphs.

  check_screen.py SCREEN.ppm RESULTS.txt

RESULTS.txt is the test application's result log: its "screen line: TEXT" line names what row 0
must show, and the check application's report in it lists the ROM's glyph of each character
("glyph 4C:" then 16 rows as hex), read back through INT 10h AX=1130h BH=06h. Every cell of the
line must show exactly its glyph's dots in its first 8 columns, lit against a dark background,
and nothing in the 9th. Prints one line: what matched, or the first cells that did not; exits 1
on a mismatch.
"""
import re
import sys


def read_ppm(path):
    with open(path, "rb") as f:
        data = f.read()
    fields = []
    at = 0
    while len(fields) < 4:
        while data[at:at + 1].isspace():
            at += 1
        if data[at:at + 1] == b"#":
            at = data.index(b"\n", at)
            continue
        end = at
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[at:end])
        at = end
    if fields[0] != b"P6" or fields[3] != b"255":
        raise ValueError("not a P6 screendump with 8-bit samples")
    width, height = int(fields[1]), int(fields[2])
    pixels = data[at + 1:]
    if len(pixels) < width * height * 3:
        raise ValueError("the screendump is cut short")
    return width, height, pixels


def main():
    if len(sys.argv) != 3:
        print("usage: check_screen.py SCREEN.ppm RESULTS.txt", file=sys.stderr)
        return 2
    text = open(sys.argv[2], encoding="utf-8", errors="replace").read()
    line = re.search(r"^screen line: (.*)$", text, re.M)
    if not line:
        print("the result log names no screen line")
        return 1
    line = line.group(1)
    glyphs = {int(code, 16): bytes.fromhex(rows)
              for code, rows in re.findall(r"glyph ([0-9A-F]{2}):([0-9A-F]{32})", text)}
    try:
        width, height, pixels = read_ppm(sys.argv[1])
    except (OSError, ValueError) as error:
        print(f"unreadable screendump: {error}")
        return 1
    if width % 80 or height % 25:
        print(f"a screen of {width}x{height} is no 80x25 text mode")
        return 1
    cell_width, cell_height = width // 80, height // 25
    if cell_height != 16 or cell_width not in (8, 9):
        print(f"cells of {cell_width}x{cell_height}, not the 8x16 font's")
        return 1

    def lit(x, y):
        at = (y * width + x) * 3
        return sum(pixels[at:at + 3]) > 3 * 0x40

    wrong = []
    for column, char in enumerate(line):
        glyph = glyphs.get(ord(char))
        if glyph is None:
            print(f"the report lists no glyph for {char!r}")
            return 1
        x0 = column * cell_width
        for row in range(16):
            want = [bool(glyph[row] >> (7 - bit) & 1) for bit in range(8)] + [False] * (cell_width - 8)
            got = [lit(x0 + bit, row) for bit in range(cell_width)]
            if got != want:
                wrong.append(f"column {column} ({char!r}) dot row {row}")
                break
    if wrong:
        print(f"{len(wrong)} of {len(line)} cells of row 0 are not the ROM's glyphs: " + ", ".join(wrong[:5]))
        return 1
    print(f"screen: the {len(line)} cells of row 0 show the ROM's glyphs of the line ({width}x{height} screendump)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
