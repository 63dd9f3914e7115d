// The ROM the run shadows: the first display controller's, as the PCI bus driver kept it, or a
// ROM file of the application's volume with the device its header names.
#include "../firmware/efi_boot_services.h"
#include "check_report.h"
#include "check_state.h"

namespace {

constexpr UINT8 DisplayClass = 0x03;

// A ROM file of the application's own volume, whole; at most twice the window.
const UINT8* ReadRomFile(CheckState& S, UINTN* Size) {
  EFI_FILE_PROTOCOL* File = OpenOnOwnVolume(S, S.Options.Rom, EFI_FILE_MODE_READ, nullptr);
  if (File == nullptr) return nullptr;
  *Size = sizeof S.RomFile;
  EFI_STATUS Status = File->Read(File, Size, S.RomFile);
  UINT8 Beyond = 0;
  UINTN More = 1;
  if (Status == EFI_SUCCESS && *Size == sizeof S.RomFile && File->Read(File, &More, &Beyond) == EFI_SUCCESS &&
      More != 0) {
    Out("  the file is larger than ");
    OutDecimal(sizeof S.RomFile);
    Out(" bytes");
    OutLine();
    Status = EFI_BUFFER_TOO_SMALL;
  }
  File->Close(File);
  return Status == EFI_SUCCESS ? S.RomFile : nullptr;
}

// The legacy image of the parsed ROM at Bytes, when it has one; false (reported) when not.
bool TakeLegacyImage(CheckState& S, const UINT8* Bytes, UINTN Size) {
  OptionRomError Error;
  if (!ParseOptionRom(Bytes, Size, S.Parsed, Error)) {
    Out("  ROM refused: ");
    Out(OptionRomRefusalText(Error.Refusal));
    OutLine();
    return false;
  }
  if (S.Parsed.LegacyImage == S.Parsed.ImageCount) {
    Out("  the ROM holds no legacy image");
    OutLine();
    return false;
  }
  const OptionRomImage& Legacy = S.Parsed.Images[S.Parsed.LegacyImage];
  if (Legacy.Length > WindowSize) {
    Out("  the legacy image is larger than the window");
    OutLine();
    return false;
  }
  S.Rom.Image = Bytes + Legacy.Offset;
  S.Rom.Length = static_cast<UINT32>(Legacy.Length);
  Out("  legacy image of ");
  OutHex(S.Rom.Length);
  Out(" bytes at +");
  OutHex(Legacy.Offset);
  Out(", vendor ");
  OutHex(Legacy.VendorId);
  Out(" device ");
  OutHex(Legacy.DeviceId);
  Out(" class ");
  OutHex(Legacy.ClassCode);
  OutLine();
  return true;
}

}  // namespace

bool FindRom(CheckState& S) {
  const bool FromFile = S.Options.Rom[0] != 0;
  Step(FromFile ? "the ROM file and its device" : "the display controller's legacy ROM (PCI I/O RomImage)");
  const UINT8* FileBytes = nullptr;
  UINTN FileSize = 0;
  if (FromFile) {
    FileBytes = ReadRomFile(S, &FileSize);
    Out("  ");
    OutPath(S.Options.Rom);
    Out(FileBytes != nullptr ? ": read" : ": could not be read");
    OutLine();
    if (!Expect(FileBytes != nullptr && TakeLegacyImage(S, FileBytes, FileSize), "no legacy image in the ROM file"))
      return false;
  }
  const OptionRomImage* FileImage = FromFile ? &S.Parsed.Images[S.Parsed.LegacyImage] : nullptr;
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  RomSource& Rom = S.Rom;
  Rom.HaveDevice = false;
  Rom.PciIo = nullptr;
  if (S.Bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    for (UINTN I = 0; I < Count && !Rom.HaveDevice; ++I) {
      EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
      if (S.Bs->HandleProtocol(Handles[I], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&PciIo)) !=
          EFI_SUCCESS)
        continue;
      UINT32 Id = 0, Class = 0;
      PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x00, 1, &Id);
      PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x08, 1, &Class);
      const bool Match = FileImage != nullptr
                             ? (Id & 0xFFFF) == FileImage->VendorId && Id >> 16 == FileImage->DeviceId
                             : Class >> 24 == DisplayClass && PciIo->RomSize != 0 && PciIo->RomImage != nullptr;
      if (!Match) continue;
      UINTN Segment = 0;
      PciIo->GetLocation(PciIo, &Segment, &Rom.Bus, &Rom.Device, &Rom.Function);
      Rom.PciIo = PciIo;
      Rom.ClassCode = Class >> 8;
      Out("  PCI ");
      OutDevice(Rom.Bus, Rom.Device, Rom.Function);
      Out(" ");
      OutHex(Id & 0xFFFF);
      Out(":");
      OutHex(Id >> 16);
      Out(" class ");
      OutHex(Rom.ClassCode);
      if (FileImage == nullptr) {
        Out(", ROM of ");
        OutHex(PciIo->RomSize);
        Out(" bytes");
        OutLine();
        if (PciIo->RomSize <= ~UINTN{0} &&
            TakeLegacyImage(S, static_cast<const UINT8*>(PciIo->RomImage), static_cast<UINTN>(PciIo->RomSize)))
          Rom.HaveDevice = true;
      } else {
        OutLine();
        Rom.HaveDevice = true;
      }
    }
    S.Bs->FreePool(Handles);
  }
  if (FileImage != nullptr) {
    if (!Rom.HaveDevice) {
      Out("  no PCI device with the ROM's vendor and device: init gets AX=FFFF");
      OutLine();
      Rom.ClassCode = FileImage->ClassCode;
    }
    return true;
  }
  return Expect(Rom.HaveDevice, "no display controller with a legacy ROM image");
}
