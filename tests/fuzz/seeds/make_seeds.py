#!/usr/bin/env python3
"""Writes the small hand-made seeds of the fuzz targets into the folders beside this script.

The seeds taken from the build and from the system (images, volumes, option ROMs, the OVMF flash
image) are gathered by run_fuzzers.sh at run time; these are the edge cases and the nested
layouts those do not have, each a few hundred bytes: run this again after changing it. The
firmware_image seeds encoded-*-volume.fd (a small DXE volume inside a section of each codec of the
codec table: EFI standard and wide-window compression, x86 LZMA, CRC32) need encoders Python does
not have; they were written once through the codec table and are kept as they are.
"""
import lzma
import os
import struct
import uuid

HERE = os.path.dirname(os.path.abspath(__file__))

FFS2 = uuid.UUID("8C8CE578-8A3D-4F1C-9935-896185C32DD3").bytes_le
FFS1 = uuid.UUID("7A9354D9-0468-444A-81CE-0BF617D890DF").bytes_le
LZMA_SECTION = uuid.UUID("EE4E5898-3914-4259-9D6E-DC7BD79403CF").bytes_le
LEGACY_REGION = uuid.UUID("0FC9013A-0568-4BA9-9B7E-C9C390A6609B").bytes_le
DRIVER_NAME = uuid.UUID("AD79A52F-F542-4D39-B05F-68C558D0B4DF").bytes_le
VOLUME_FILE_NAME = uuid.UUID("11111111-2222-4333-8444-555555555555").bytes_le


def write(target, name, data):
    os.makedirs(os.path.join(HERE, target), exist_ok=True)
    with open(os.path.join(HERE, target, name), "wb") as out:
        out.write(data)


def section(kind, payload):
    size = 4 + len(payload)
    return struct.pack("<I", size)[:3] + bytes([kind]) + payload


def align4(data):
    return data + b"\0" * (-len(data) % 4)


def ffs_file(name, kind, sections, erase_polarity=True):
    data = b"".join(align4(s) for s in sections[:-1]) + sections[-1]
    size = 24 + len(data)
    attributes = 0x40  # FFS_ATTRIB_CHECKSUM
    header = bytearray(name + bytes([0, 0, kind, attributes]) + struct.pack("<I", size)[:3] + b"\0")
    header[16] = (-sum(header)) & 0xFF
    header[17] = (-sum(data)) & 0xFF
    header[23] = 0xF8 if erase_polarity else 0x07
    return bytes(header) + data


def volume(files, length, block=0x1000):
    header_length = 56 + 8 + 8
    body = bytearray()
    for f in files:
        body += b"\xFF" * (-(header_length + len(body)) % 8)
        body += f
    attributes = 0x0004FEFF  # read, write-status bits, erase polarity 1, memory-mapped, 16-byte aligned
    header = bytearray(b"\0" * 16 + FFS2 + struct.pack("<QIIHHHBB", length, 0x4856465F, attributes, header_length, 0, 0, 0, 2))
    header += struct.pack("<II", length // block, block) + struct.pack("<II", 0, 0)
    checksum = (-sum(struct.unpack("<%dH" % (len(header) // 2), header))) & 0xFFFF
    header[50:52] = struct.pack("<H", checksum)
    image = bytes(header) + bytes(body)
    return image + b"\xFF" * (length - len(image))


def ffs1_file(name, kind, data, tail):
    """A Framework file: attribute bit 0 puts the inverted IntegrityCheck after the data; without
    FFS_ATTRIB_CHECKSUM the file checksum is 0x5A."""
    size = 24 + len(data) + (2 if tail else 0)
    header = bytearray(name + bytes([0, 0, kind, 0x01 if tail else 0]) + struct.pack("<I", size)[:3] + b"\0")
    header[16] = (-sum(header)) & 0xFF
    header[17] = 0x5A
    header[23] = 0xF8
    integrity = header[16] | header[17] << 8
    return bytes(header) + data + (struct.pack("<H", ~integrity & 0xFFFF) if tail else b"")


def ffs1_volume(files, length):
    header_length = 56 + 8 + 8
    body = bytearray()
    for f in files:
        body += b"\xFF" * (-(header_length + len(body)) % 8)
        body += f
    header = bytearray(b"\0" * 16 + FFS1 + struct.pack("<QIIHHHBB", length, 0x4856465F, 0x0004FEFF, header_length, 0, 0, 0, 1))
    header += struct.pack("<II", length // 0x1000, 0x1000) + struct.pack("<II", 0, 0)
    checksum = (-sum(struct.unpack("<%dH" % (len(header) // 2), header))) & 0xFFFF
    header[50:52] = struct.pack("<H", checksum)
    image = bytes(header) + bytes(body)
    return image + b"\xFF" * (length - len(image))


def flash_descriptor_image(bios):
    """An Intel flash descriptor (4 KiB), a GbE region of 4 KiB, then bios as the BIOS region."""
    descriptor = bytearray(b"\xFF" * 0x1000)
    descriptor[0x10:0x20] = struct.pack("<IIII", 0x0FF0A55A, 0x03 | 0x04 << 16 | 2 << 24, 0x06 | 0x10 << 16, 0x20)
    bios_limit = (0x2000 + len(bios)) // 0x1000 - 1
    regions = [0x00000000, 0x2 | bios_limit << 16, 0x00007FFF, 0x00010001, 0x00007FFF, 0x00007FFF, 0x00007FFF, 0x00007FFF]
    descriptor[0x40:0x60] = struct.pack("<8I", *regions)
    return bytes(descriptor) + bytes(range(256)) * 16 + bios


def depex_push(guid):
    return b"\x02" + guid + b"\x08"


def driver_file():
    return ffs_file(DRIVER_NAME, 0x07, [section(0x13, depex_push(LEGACY_REGION)), section(0x15, "Seed\0".encode("utf-16-le"))])


def option_rom_image(code_type, units, last, legacy_checksum):
    rom = bytearray(units * 512)
    rom[0:2] = b"\x55\xAA"
    rom[2] = units if code_type == 0 else 0
    rom[0x18:0x1A] = struct.pack("<H", 0x1C)
    pcir = b"PCIR" + struct.pack("<HHHHBBBBHHBBH", 0x8086, 0x100E, 0, 0x18, 0, 0, 0, 2, units, 1, code_type, 0x80 if last else 0, 0)
    rom[0x1C:0x1C + len(pcir)] = pcir
    if legacy_checksum:
        rom[-1] = (-sum(rom)) & 0xFF
    return bytes(rom)


def microcode(revision, size):
    """A microcode update whose dwords sum to 0."""
    data = bytearray(bytes((revision + i * 7) & 0xFF for i in range(size)))
    data[0:48] = struct.pack("<9I12x", 1, revision, 0x01152017, 0x906E9, 0, 1, 0x2A, size - 48, size)
    data[16:20] = struct.pack("<I", (-sum(struct.unpack("<%dI" % (size // 4), data))) & 0xFFFFFFFF)
    return bytes(data)


def startup_acm(size):
    data = bytearray(b"\xAC" * size)
    data[0:28] = struct.pack("<HHIIHHIII", 2, 0, 0xA1, 0, 0xB001, 0, 0x8086, 0x20170115, size // 4)
    data[120:128] = struct.pack("<II", 0x40, 0x8F)
    return bytes(data)


def key_signature():
    """Boot Guard 1.0's RSA-2048 key and signature."""
    return (struct.pack("<BHBHI", 0x10, 1, 0x10, 2048, 0x10001) + b"\xC5" * 256 + struct.pack("<HBHH", 0x14, 0x10, 2048, 0x0B)
            + b"\x5C" * 256)


def sha256(fill):
    return struct.pack("<HH", 0x0B, 32) + bytes([fill]) * 32


def boot_policy_manifest(segments):
    header = b"__ACBP__" + struct.pack("<BBBBBBH", 0x10, 1, 0, 0, 2, 0, 0x100)
    ibb = (b"__IBBS__" + struct.pack("<B3xIQQIIQQ", 0x10, 0, 0xFED10000, 0xFED90000, 0, 0, 0, 0) + sha256(0)
           + struct.pack("<I", 0xFFFFFFF0) + sha256(0x1B) + bytes([len(segments)])
           + b"".join(struct.pack("<HHII", 0, 0, base, size) for base, size in segments))
    data = b"__PMDA__" + struct.pack("<BH", 0x10, 4) + b"\x01\x02\x03\x04"
    return header + ibb + data + b"__PMSG__" + bytes([0x10]) + key_signature()


def fit_table(entries):
    """The FIT's header (its checksum valid) and the (type, address, size) entries."""
    def entry(kind, address, size):
        return struct.pack("<Q", address) + struct.pack("<I", size)[:3] + b"\0" + struct.pack("<HBB", 0x100, kind, 0)
    table = bytearray(b"_FIT_   " + struct.pack("<I", len(entries) + 1)[:3] + b"\0" + struct.pack("<HBB", 0x100, 0x80, 0))
    table += b"".join(entry(*e) for e in entries)
    table[15] = (-sum(table)) & 0xFF
    return bytes(table)


def fit_region(boot_guard):
    """A 16 KiB BIOS region ending at 4 GiB: two microcode updates, a DXE volume and, with
    boot_guard, a startup ACM, a key and a boot policy manifest whose IBB covers the volume; the
    FIT at 0x3E00 and its address 0x40 below the top."""
    size = 0x4000
    base = (1 << 32) - size
    parts = {0x100: microcode(0x80, 0x400), 0x500: microcode(0x81, 0x800), 0x2000: volume([driver_file()], 0x1000)}
    entries = [(1, base + 0x100, 0), (1, base + 0x500, 0)]
    if boot_guard:
        policy = boot_policy_manifest([(base + 0x2000, 0x1000), (base + 0x3E00, 0x200)])
        key = b"__KEYM__" + bytes([0x10, 0, 1, 1]) + sha256(0x3B) + key_signature()
        parts.update({0x1000: startup_acm(0x800), 0x1800: key, 0x1C00: policy})
        entries += [(2, base + 0x1000, 0), (0x0B, base + 0x1800, len(key)), (0x0C, base + 0x1C00, len(policy))]
    parts[0x3E00] = fit_table(entries)
    parts[size - 0x40] = struct.pack("<Q", base + 0x3E00)
    region = bytearray(b"\xFF" * size)
    for at, data in parts.items():
        region[at:at + len(data)] = data
    return bytes(region)


def memory_map(descriptor_size, descriptors):
    # The first byte picks the descriptor size, as memory_map_fuzzer reads it: 40 + 8 * (byte % 4).
    out = bytes([(descriptor_size - 40) // 8])
    for kind, start, pages in descriptors:
        out += struct.pack("<IIQQQQ", kind, 0, start, 0, pages, 0xF).ljust(descriptor_size, b"\0")
    return out


def main():
    # The firmware-image walk: a volume holding a firmware-volume-image file whose LZMA section
    # holds a volume with one DRIVER file and free space: the layout a flash image has.
    inner = volume([driver_file()], 0x1000)
    stream = lzma.compress(section(0x17, inner), format=lzma.FORMAT_ALONE, preset=0)
    guided = section(0x02, LZMA_SECTION + struct.pack("<HH", 24, 0x01) + stream)
    outer = volume([ffs_file(VOLUME_FILE_NAME, 0x0B, [guided])], 0x2000)
    write("firmware_image", "nested-lzma-volume.fd", outer)
    write("firmware_image", "dxe-volume.fv", inner)
    write("firmware_image", "lzma-stream", stream)
    write("firmware_image", "flash-descriptor.bin", flash_descriptor_image(outer))
    raw = section(0x19, b"\x11" * 0x20)
    write("firmware_image", "ffs1-volume.fv",
          ffs1_volume([ffs1_file(DRIVER_NAME, 0x07, section(0x15, "Old\0".encode("utf-16-le")), True),
                       ffs1_file(VOLUME_FILE_NAME, 0x02, raw, False)], 0x1000))

    # The FIT, its targets and Boot Guard's manifests, for the FIT's reader and for the edits held
    # against it.
    for name, boot_guard in (("fit-microcode.bin", False), ("fit-boot-guard.bin", True)):
        write("fit", name, fit_region(boot_guard))
        write("firmware_image", name, fit_region(boot_guard))

    write("firmware_file", "driver.ffs", driver_file())
    write("firmware_file", "driver.fv", inner)
    write("firmware_file", "depex-push-end", depex_push(LEGACY_REGION))
    write("firmware_file", "depex-true-end", b"\x06\x08")
    write("firmware_file", "depex-sor", b"\x09\x02" + LEGACY_REGION + b"\x06\x03\x05\x08")
    write("firmware_file", "depex-before", b"\x00" + LEGACY_REGION + b"\x08")
    write("firmware_file", "depex-and-or-not", b"\x02" + LEGACY_REGION + b"\x02" + DRIVER_NAME + b"\x04\x07\x05\x03\x08")

    write("option_rom", "legacy-one-image.rom", option_rom_image(0, 1, True, True))
    write("option_rom", "legacy-then-efi.rom", option_rom_image(0, 1, False, True) + option_rom_image(3, 1, True, False))

    # The check application's load options: UCS-2, as the shell passes its command line.
    write("check_options", "command-line", "LegacyRegion2Check.efi --rom \\a.rom --report r.txt\0".encode("utf-16-le"))
    write("check_options", "boot-option-data", "--protocol-only --lock-before-init".encode("utf-16-le"))
    write("check_options", "seconds", "x.efi --deadline 600 --hold 0\0".encode("utf-16-le"))

    # Low memory as OVMF maps it (page 0 the firmware's, the rest free) and as its IA32 build with
    # SMM does (reserved at 192 KiB and below 640 KiB), in 48-byte descriptors, out of order.
    write("memory_map", "ovmf-x64", memory_map(48, [(7, 0x100000, 0x700), (3, 0, 1), (7, 0x1000, 0x9F)]))
    write("memory_map", "ovmf-ia32-smm",
          memory_map(40, [(3, 0, 1), (7, 0x1000, 0x2F), (0, 0x30000, 0x20), (7, 0x50000, 0x4F), (0, 0x9F000, 1)]))


if __name__ == "__main__":
    main()
