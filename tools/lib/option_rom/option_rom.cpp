#include "option_rom.h"

#include "../../../firmware/little_endian.h"

namespace {

constexpr UINTN HeaderLength = 0x1A;         // through the data-structure pointer at +0x18
constexpr UINTN DataStructureLength = 0x18;  // the fields read here; later revisions add more
constexpr UINT32 ImageUnitShift = 9;         // lengths count 512-byte units

bool Refuse(OptionRomError& Error, OptionRomRefusal Refusal, UINTN ImageOffset) {
  Error.Refusal = Refusal;
  Error.ImageOffset = ImageOffset;
  return false;
}

}  // namespace

const char* OptionRomRefusalText(OptionRomRefusal Refusal) {
  switch (Refusal) {
    case OptionRomRefusal::None:
      return "no refusal";
    case OptionRomRefusal::BadSignature:
      return "no 0x55 0xAA signature where an image starts";
    case OptionRomRefusal::HeaderPastEnd:
      return "the image header runs past the end of the ROM";
    case OptionRomRefusal::DataStructureOutside:
      return "the pointer at +0x18 puts the PCI data structure outside the image";
    case OptionRomRefusal::BadDataStructureSignature:
      return "the PCI data structure does not start with \"PCIR\"";
    case OptionRomRefusal::ZeroLength:
      return "the PCI data structure gives an image length of 0";
    case OptionRomRefusal::LengthPastEnd:
      return "the image length runs past the end of the ROM";
    case OptionRomRefusal::NoLastImage:
      return "the ROM ends before an image marked as the last";
    case OptionRomRefusal::TooManyImages:
      return "more images than this reader keeps";
    case OptionRomRefusal::SizeByteMismatch:
      return "legacy image: the size byte at +2 is not the image length";
    case OptionRomRefusal::BadChecksum:
      return "legacy image: its bytes do not sum to 0";

  }
  return "unknown refusal";
}

bool CheckLegacyImage(const UINT8* Bytes, UINTN Size, OptionRomError& Error) {
  if (Size < 2 || Bytes[0] != 0x55 || Bytes[1] != 0xAA) return Refuse(Error, OptionRomRefusal::BadSignature, 0);
  if (Size < 3 || UINT64{Bytes[2]} << ImageUnitShift != Size)
    return Refuse(Error, OptionRomRefusal::SizeByteMismatch, 0);
  UINT8 Sum = 0;
  for (UINTN I = 0; I < Size; ++I) Sum = static_cast<UINT8>(Sum + Bytes[I]);
  if (Sum != 0) return Refuse(Error, OptionRomRefusal::BadChecksum, 0);
  return true;
}

bool ParseOptionRom(const UINT8* Bytes, UINTN Size, OptionRom& Rom, OptionRomError& Error) {
  Rom.ImageCount = 0;
  UINTN Offset = 0;
  for (;;) {
    if (Offset == Size && Rom.ImageCount > 0) return Refuse(Error, OptionRomRefusal::NoLastImage, Offset);
    const UINTN Remaining = Size - Offset;
    const UINT8* Image = Bytes + Offset;
    if (Remaining < 2 || Image[0] != 0x55 || Image[1] != 0xAA)
      return Refuse(Error, OptionRomRefusal::BadSignature, Offset);
    if (Remaining < HeaderLength) return Refuse(Error, OptionRomRefusal::HeaderPastEnd, Offset);
    if (Rom.ImageCount == OptionRomMaxImages) return Refuse(Error, OptionRomRefusal::TooManyImages, Offset);

    const UINTN Pointer = Load16(Image + 0x18);
    if (UINT64{Pointer} + DataStructureLength > Remaining)
      return Refuse(Error, OptionRomRefusal::DataStructureOutside, Offset);
    const UINT8* Structure = Image + Pointer;
    if (Structure[0] != 'P' || Structure[1] != 'C' || Structure[2] != 'I' || Structure[3] != 'R')
      return Refuse(Error, OptionRomRefusal::BadDataStructureSignature, Offset);
    const UINT64 Length = UINT64{Load16(Structure + 0x10)} << ImageUnitShift;
    if (Length == 0) return Refuse(Error, OptionRomRefusal::ZeroLength, Offset);
    if (Length > Remaining) return Refuse(Error, OptionRomRefusal::LengthPastEnd, Offset);
    if (UINT64{Pointer} + DataStructureLength > Length)
      return Refuse(Error, OptionRomRefusal::DataStructureOutside, Offset);

    OptionRomImage& Entry = Rom.Images[Rom.ImageCount];
    Entry.Offset = Offset;
    Entry.Length = static_cast<UINTN>(Length);
    Entry.VendorId = Load16(Structure + 4);
    Entry.DeviceId = Load16(Structure + 6);
    Entry.ClassCode = static_cast<UINT32>(Structure[0x0D] | Structure[0x0E] << 8 | Structure[0x0F] << 16);
    Entry.CodeType = Structure[0x14];
    Entry.Last = (Structure[0x15] & 0x80) != 0;
    Entry.Efi = Entry.CodeType == OptionRomCodeTypeEfi && Load32(Image + 4) == OptionRomEfiSignature;
    Entry.EfiSubsystem = Entry.Efi ? Load16(Image + 8) : 0;
    Entry.EfiMachine = Entry.Efi ? Load16(Image + 0x0A) : 0;
    Entry.EfiCompression = Entry.Efi ? Load16(Image + 0x0C) : 0;
    Entry.EfiImageOffset = Entry.Efi ? Load16(Image + 0x16) : 0;
    const UINT64 Initialized = UINT64{Load16(Image + 2)} << ImageUnitShift;
    Entry.EfiImageEnd = Entry.Efi ? static_cast<UINTN>(Initialized < Length ? Initialized : Length) : 0;
    ++Rom.ImageCount;
    if (Entry.CodeType == OptionRomCodeTypeLegacy && !CheckLegacyImage(Image, Entry.Length, Error))
      return Refuse(Error, Error.Refusal, Offset);
    Offset += Entry.Length;
    if (Entry.Last) break;
  }
  Rom.Length = Offset;
  Rom.LegacyImage = Rom.ImageCount;
  for (UINTN I = Rom.ImageCount; I-- > 0;)
    if (Rom.Images[I].CodeType == OptionRomCodeTypeLegacy) Rom.LegacyImage = I;
  return true;
}
