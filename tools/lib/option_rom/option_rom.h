// PCI expansion ROM images, as a device carries them and as a PC BIOS copies the legacy one into
// the 0xC0000-0xDFFFF window: a chain of images, each starting with 0x55 0xAA and holding at +0x18
// the offset of its PCI data structure ("PCIR"), which gives the image's length, code type and
// whether it is the last image of the chain.
//
// Freestanding (no heap, no library): the same reader runs in the firmware test application, on
// the ROM images the firmware's PCI bus driver hands over, and in the host tests.
#pragma once
#include "../../../firmware/efi_types.h"

inline constexpr UINT8 OptionRomCodeTypeLegacy = 0;  // x86 PC-AT compatible real-mode code
inline constexpr UINT8 OptionRomCodeTypeEfi = 3;
// A chain with more images is refused; real ROMs carry one to four.
inline constexpr UINTN OptionRomMaxImages = 16;

// An EFI image's header, in place of the legacy one (from the PCI Firmware and UEFI
// specifications): the signature 0x0EF1 at +4, then the subsystem, the machine and the
// compression of the EFI image that starts at +0x16's offset; +2 counts the initialized size.
inline constexpr UINT32 OptionRomEfiSignature = 0x0EF1;
inline constexpr UINT16 OptionRomEfiCompressed = 1;  // the EFI image is EFI-compressed (standard)

struct OptionRomImage {
  UINTN Offset;  // of the image's first byte, from the start of the ROM
  UINTN Length;  // bytes: the data structure's image length times 512
  UINT16 VendorId;
  UINT16 DeviceId;
  UINT32 ClassCode;  // base class << 16 | subclass << 8 | programming interface
  UINT8 CodeType;
  bool Last;
  // Of an image of code type 3 with the EFI signature (Efi set), else zero.
  bool Efi;
  UINT16 EfiSubsystem;
  UINT16 EfiMachine;
  UINT16 EfiCompression;
  UINTN EfiImageOffset;  // from the image's start
  UINTN EfiImageEnd;     // the initialized size, at most the image length (the EFI image is
                         // inside only when it is above EfiImageOffset)
};

struct OptionRom {
  UINTN ImageCount;
  OptionRomImage Images[OptionRomMaxImages];
  UINTN Length;       // bytes up to the end of the last image; anything after it is padding
  UINTN LegacyImage;  // index of the first image of code type 0; ImageCount when there is none
};

enum class OptionRomRefusal : UINT8 {
  None,
  BadSignature,               // no 0x55 0xAA where an image must start
  HeaderPastEnd,              // the image header (up to the pointer at +0x18) runs past the end
  DataStructureOutside,       // the pointer at +0x18 puts the data structure outside the image
  BadDataStructureSignature,  // the data structure does not start with "PCIR"
  ZeroLength,                 // the data structure gives an image length of 0
  LengthPastEnd,              // the image length runs past the end of the ROM
  NoLastImage,                // the ROM ends before an image marked last
  TooManyImages,              // more than OptionRomMaxImages images
  SizeByteMismatch,           // legacy image: the size byte at +2 is not the image length
  BadChecksum,                // legacy image: its bytes do not sum to 0 (mod 256)
};

struct OptionRomError {
  OptionRomRefusal Refusal;
  UINTN ImageOffset;  // where the refused image starts
};

// One line saying what is wrong, for a report.
const char* OptionRomRefusalText(OptionRomRefusal Refusal);

// Walks the chain of the Size bytes at Bytes and checks every legacy image's size byte and
// checksum. On success fills Rom and returns true; otherwise fills Error and returns false, with
// Rom unspecified. Reads nothing outside [Bytes, Bytes + Size), whatever the bytes say.
bool ParseOptionRom(const UINT8* Bytes, UINTN Size, OptionRom& Rom, OptionRomError& Error);

// What a BIOS checks before it runs a legacy image it has copied: 0x55 0xAA at +0, a size byte
// of Size / 512 and bytes that sum to 0. Size is the image length the chain gave.
bool CheckLegacyImage(const UINT8* Bytes, UINTN Size, OptionRomError& Error);
