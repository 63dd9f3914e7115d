// The option-ROM reader on arbitrary bytes: what it accepts is a chain of images laid end to end
// inside the buffer, the last one marked last, each legacy image passing the check a BIOS makes.
#include <cstdint>

#include "../../tools/lib/option_rom/option_rom.h"
#include "fuzz_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  OptionRom Rom;
  OptionRomError Error;
  if (!ParseOptionRom(Data, Size, Rom, Error)) {
    FUZZ_CHECK(Error.Refusal != OptionRomRefusal::None);
    FUZZ_CHECK(Error.ImageOffset <= Size);
    FUZZ_CHECK(OptionRomRefusalText(Error.Refusal) != nullptr);
    return 0;
  }
  FUZZ_CHECK(Rom.ImageCount >= 1 && Rom.ImageCount <= OptionRomMaxImages);
  FUZZ_CHECK(Rom.Length <= Size);
  FUZZ_CHECK(Rom.LegacyImage <= Rom.ImageCount);
  UINTN Next = 0;
  for (UINTN I = 0; I < Rom.ImageCount; ++I) {
    const OptionRomImage& Image = Rom.Images[I];
    FUZZ_CHECK(Image.Offset == Next);
    FUZZ_CHECK(Image.Length != 0 && Image.Length % 512 == 0);
    FUZZ_CHECK(Image.Length <= Size - Image.Offset);
    FUZZ_CHECK(Image.Last == (I + 1 == Rom.ImageCount));
    FUZZ_CHECK(Data[Image.Offset] == 0x55 && Data[Image.Offset + 1] == 0xAA);
    if (Image.CodeType == OptionRomCodeTypeLegacy) {
      OptionRomError LegacyError;
      FUZZ_CHECK(CheckLegacyImage(Data + Image.Offset, Image.Length, LegacyError));
      FUZZ_CHECK(Rom.LegacyImage <= I);
    }
    Next = Image.Offset + Image.Length;
  }
  FUZZ_CHECK(Rom.Length == Next);
  if (Rom.LegacyImage < Rom.ImageCount) FUZZ_CHECK(Rom.Images[Rom.LegacyImage].CodeType == OptionRomCodeTypeLegacy);
  return 0;
}
