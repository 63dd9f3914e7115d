// LegacyRegion2Check: runs a legacy ROM from a shadow made through the Legacy Region 2 protocol,
// the way a legacy-BIOS compatibility layer does, and reports each step. It uses the protocol,
// PCI I/O and the real-mode facility only, never chipset registers, so it runs on any board
// whose firmware publishes the protocol.
//
// Order: Decode on and UnLock the window at 0xC0000, copy the ROM, run its init with the shadow
// still writable (ROMs write into their own image during init), Lock, show a write is ignored,
// then call INT 10h from the locked shadow to set text mode 3 and print a line, and check the
// text buffer. The vector table, BIOS data area and the window's RAM get their bytes back at the
// end; the window is left decoded and locked.
#include "../firmware/efi_boot_services.h"
#include "../firmware/legacy_region2_protocol.h"
#include "../firmware/loaded_image_protocol.h"
#include "../firmware/pci_io_protocol.h"
#include "../firmware/simple_file_system_protocol.h"
#include "../real_mode/real_mode.h"
#include "../tests/cases/protocol_guid_bytes.h"
#include "../tools/lib/option_rom/option_rom.h"
#include "../tests/testbed/page_tables.h"
#include "check_options.h"
#include "check_report.h"
#include "check_screen.h"

namespace {

constexpr EFI_GUID LegacyRegion2Guid = GuidFromBytes(LegacyRegion2GuidBytes);
constexpr UINT32 WindowStart = 0xC0000;
constexpr UINT32 WindowSize = 0x20000;
constexpr UINT32 TextBuffer = 0xB8000;
constexpr UINT8 DisplayClass = 0x03;

constinit EFI_HANDLE Self = nullptr;
constinit EFI_BOOT_SERVICES* Bs = nullptr;
constinit EFI_LEGACY_REGION2_PROTOCOL* Region = nullptr;
CheckOptions Options;
OptionRom Parsed;
UINT8 SavedWindow[WindowSize];
constinit UINT64 TicksPerMicrosecond = 1;

struct RomSource {
  const UINT8* Image;  // the legacy image
  UINT32 Length;
  bool HaveDevice;
  EFI_PCI_IO_PROTOCOL* PciIo;
  UINTN Bus, Device, Function;
  UINT32 ClassCode;
};
RomSource Rom;

volatile UINT8* At(UINT32 Address) {
  UINTN Value = Address;
  asm("" : "+r"(Value));
  return reinterpret_cast<volatile UINT8*>(Value);
}

void Step(const char* Name) {
  Out("== ");
  Out(Name);
  OutLine();
}

// N / D one bit at a time: on IA32 a 64-bit division is a call into a compiler helper that
// firmware images do not have.
UINT64 Divide(UINT64 N, UINT64 D) {
  UINT64 Quotient = 0, Remainder = 0;
  for (int Bit = 63; Bit >= 0; --Bit) {
    Remainder = Remainder << 1 | (N >> Bit & 1);
    Quotient <<= 1;
    if (Remainder >= D) {
      Remainder -= D;
      Quotient |= 1;
    }
  }
  return Quotient;
}

void OutMicroseconds(UINT64 Ticks) {
  OutDecimal(Divide(Ticks, TicksPerMicrosecond));
  Out(" us");
}

// What the protocol answered, with the Granularity it gave.
bool ExpectCall(const char* Call, UINT32 Start, UINT32 Length, EFI_STATUS Status, UINT32 Granularity) {
  Out("  ");
  Out(Call);
  Out("(");
  OutHex(Start);
  Out(", ");
  OutHex(Length);
  Out(") -> ");
  OutStatus(Status);
  Out(", Granularity=");
  OutHex(Granularity);
  OutLine();
  return Expect(Status == EFI_SUCCESS, Call);
}

bool Decode(UINT32 Start, UINT32 Length) {
  BOOLEAN On = TRUE;
  UINT32 Granularity = 0;
  return ExpectCall("Decode on", Start, Length, Region->Decode(Region, Start, Length, &Granularity, &On), Granularity);
}
bool SetLocked(UINT32 Start, UINT32 Length, bool Locked) {
  UINT32 Granularity = 0;
  const EFI_STATUS Status = Locked ? Region->Lock(Region, Start, Length, &Granularity)
                                   : Region->UnLock(Region, Start, Length, &Granularity);
  return ExpectCall(Locked ? "Lock" : "UnLock", Start, Length, Status, Granularity);
}

void ReportInfo(const char* When) {
  UINT32 Count = 0;
  EFI_LEGACY_REGION_DESCRIPTOR* Descriptors = nullptr;
  const EFI_STATUS Status = Region->GetInfo(Region, &Count, &Descriptors);
  Out("  GetInfo ");
  Out(When);
  Out(" -> ");
  OutStatus(Status);
  OutLine();
  if (Status != EFI_SUCCESS || Descriptors == nullptr) return;
  static constexpr const char* Names[] = {"decoded", "not decoded", "write enabled", "write disabled", "boot locked",
                                          "not locked"};
  for (UINT32 I = 0; I < Count && I < 64; ++I) {
    const EFI_LEGACY_REGION_DESCRIPTOR& D = Descriptors[I];
    Out("    ");
    OutHex(D.Start);
    Out("+");
    OutHex(D.Length);
    Out(" ");
    Out(D.Attribute < 6 ? Names[D.Attribute] : "attribute unknown");
    Out(", Granularity=");
    OutHex(D.Granularity);
    OutLine();
  }
}

EFI_FILE_PROTOCOL* OpenOnOwnVolume(const CHAR16* Path, UINT64 Mode) {
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  EFI_SIMPLE_FILE_SYSTEM_PROTOCOL* Fs = nullptr;
  EFI_FILE_PROTOCOL* Root = nullptr;
  EFI_FILE_PROTOCOL* File = nullptr;
  if (Bs->HandleProtocol(Self, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Loaded)) != EFI_SUCCESS ||
      Bs->HandleProtocol(Loaded->DeviceHandle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, reinterpret_cast<void**>(&Fs)) !=
          EFI_SUCCESS ||
      Fs->OpenVolume(Fs, &Root) != EFI_SUCCESS)
    return nullptr;
  const EFI_STATUS Opened = Root->Open(Root, &File, Path, Mode, 0);
  Root->Close(Root);
  return Opened == EFI_SUCCESS ? File : nullptr;
}

UINT8 RomFile[WindowSize * 2];

// A ROM file of the application's own volume, whole; at most twice the window.
const UINT8* ReadRomFile(UINTN* Size) {
  EFI_FILE_PROTOCOL* File = OpenOnOwnVolume(Options.Rom, EFI_FILE_MODE_READ);
  if (File == nullptr) return nullptr;
  *Size = sizeof RomFile;
  EFI_STATUS Status = File->Read(File, Size, RomFile);
  UINT8 Beyond = 0;
  UINTN More = 1;
  if (Status == EFI_SUCCESS && *Size == sizeof RomFile && File->Read(File, &More, &Beyond) == EFI_SUCCESS &&
      More != 0) {
    Out("  the file is larger than ");
    OutDecimal(sizeof RomFile);
    Out(" bytes");
    OutLine();
    Status = EFI_BUFFER_TOO_SMALL;
  }
  File->Close(File);
  return Status == EFI_SUCCESS ? RomFile : nullptr;
}

bool WriteReport() {
  EFI_FILE_PROTOCOL* Old = OpenOnOwnVolume(Options.Report, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE);
  if (Old != nullptr) Old->Delete(Old);  // closes it: the new report replaces it whole
  EFI_FILE_PROTOCOL* File =
      OpenOnOwnVolume(Options.Report, EFI_FILE_MODE_READ | EFI_FILE_MODE_WRITE | EFI_FILE_MODE_CREATE);
  if (File == nullptr) return false;
  UINTN Chars = 0;
  const CHAR16* Text = ReportText(&Chars);
  static UINT8 Bytes[48 * 1024];
  UINTN Size = 0;
  for (UINTN I = 0; I + 1 < Chars && Size < sizeof Bytes; ++I)
    Bytes[Size++] = Text[I] < 0x80 ? static_cast<UINT8>(Text[I]) : '?';
  const UINTN Want = Size;
  const EFI_STATUS Status = File->Write(File, &Size, Bytes);
  File->Close(File);
  return Status == EFI_SUCCESS && Size == Want;
}

void OutDevice(UINTN Bus, UINTN Device, UINTN Function) {
  OutHexByte(static_cast<UINT8>(Bus));
  Out(":");
  OutHexByte(static_cast<UINT8>(Device));
  Out(".");
  OutDecimal(Function);
}

// The legacy image of the parsed ROM at Bytes, when it has one; false (reported) when not.
bool TakeLegacyImage(const UINT8* Bytes, UINTN Size) {
  OptionRomError Error;
  if (!ParseOptionRom(Bytes, Size, Parsed, Error)) {
    Out("  ROM refused: ");
    Out(OptionRomRefusalText(Error.Refusal));
    OutLine();
    return false;
  }
  if (Parsed.LegacyImage == Parsed.ImageCount) {
    Out("  the ROM holds no legacy image");
    OutLine();
    return false;
  }
  const OptionRomImage& Legacy = Parsed.Images[Parsed.LegacyImage];
  if (Legacy.Length > WindowSize) {
    Out("  the legacy image is larger than the window");
    OutLine();
    return false;
  }
  Rom.Image = Bytes + Legacy.Offset;
  Rom.Length = static_cast<UINT32>(Legacy.Length);
  Out("  legacy image of ");
  OutHex(Rom.Length);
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

// The display controller's ROM, or the ROM file and the device it names: for AX at init.
bool FindRom() {
  Step(Options.Rom[0] != 0 ? "the ROM file and its device" : "the display controller's legacy ROM (PCI I/O RomImage)");
  const UINT8* FileBytes = nullptr;
  UINTN FileSize = 0;
  if (Options.Rom[0] != 0) {
    FileBytes = ReadRomFile(&FileSize);
    Out("  ");
    OutPath(Options.Rom);
    Out(FileBytes != nullptr ? ": read" : ": could not be read");
    OutLine();
    if (!Expect(FileBytes != nullptr && TakeLegacyImage(FileBytes, FileSize), "no legacy image in the ROM file"))
      return false;
  }
  const UINT16 WantVendor = FileBytes != nullptr ? Parsed.Images[Parsed.LegacyImage].VendorId : 0;
  const UINT16 WantDevice = FileBytes != nullptr ? Parsed.Images[Parsed.LegacyImage].DeviceId : 0;
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  Rom.HaveDevice = false;
  Rom.PciIo = nullptr;
  if (Bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &Count, &Handles) == EFI_SUCCESS) {
    for (UINTN I = 0; I < Count && !Rom.HaveDevice; ++I) {
      EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
      if (Bs->HandleProtocol(Handles[I], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&PciIo)) != EFI_SUCCESS)
        continue;
      UINT32 Id = 0, Class = 0;
      PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x00, 1, &Id);
      PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, 0x08, 1, &Class);
      const bool Match = FileBytes != nullptr ? (Id & 0xFFFF) == WantVendor && Id >> 16 == WantDevice
                                              : Class >> 24 == DisplayClass && PciIo->RomSize != 0 &&
                                                    PciIo->RomImage != nullptr;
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
      if (FileBytes == nullptr) {
        Out(", ROM of ");
        OutHex(PciIo->RomSize);
        Out(" bytes");
        OutLine();
        if (PciIo->RomSize <= ~UINTN{0} &&
            TakeLegacyImage(static_cast<const UINT8*>(PciIo->RomImage), static_cast<UINTN>(PciIo->RomSize)))
          Rom.HaveDevice = true;
      } else {
        OutLine();
        Rom.HaveDevice = true;
      }
    }
    Bs->FreePool(Handles);
  }
  if (FileBytes != nullptr) {
    if (!Rom.HaveDevice) {
      Out("  no PCI device with the ROM's vendor and device: init gets AX=FFFF");
      OutLine();
      Rom.ClassCode = Parsed.Images[Parsed.LegacyImage].ClassCode;
    }
    return true;
  }
  return Expect(Rom.HaveDevice, "no display controller with a legacy ROM image");
}

UINT32 Differences(UINT32 Address, const UINT8* Want, UINT32 Length, UINT32* First) {
  UINT32 Count = 0;
  for (UINT32 I = 0; I < Length; ++I)
    if (At(Address + I)[0] != Want[I] && Count++ == 0) *First = Address + I;
  return Count;
}

bool ExpectShows(UINT32 Address, const UINT8* Want, UINT32 Length, const char* What) {
  UINT32 First = 0;
  const UINT32 Count = Differences(Address, Want, Length, &First);
  Out("  ");
  OutDecimal(Count);
  Out(" of ");
  OutDecimal(Length);
  Out(" bytes differ");
  if (Count != 0) {
    Out(", the first at ");
    OutHex(First);
  }
  OutLine();
  return Expect(Count == 0, What);
}

// The complement written at the first and last byte: both must read as before; a write that did
// land is taken back.
bool WritesIgnored(UINT32 Start, UINT32 Length) {
  bool Ignored = true;
  Out("  writes after Lock at");
  const UINT32 Addresses[] = {Start, Start + Length - 1};
  for (const UINT32 Address : Addresses) {
    volatile UINT8* Byte = At(Address);
    const UINT8 Before = *Byte;
    *Byte = static_cast<UINT8>(~Before);
    const bool Held = *Byte == Before;
    *Byte = Before;
    Ignored &= Held;
    Out(" ");
    OutHex(Address);
    Out(Held ? " ignored" : " REACHED RAM");
  }
  OutLine();
  return Expect(Ignored, "a write after Lock reached the shadow");
}

void OutRegisters(const RealModeRegisters& R) {
  Out("  AX=");
  OutHex(R.Eax & 0xFFFF);
  Out(" BX=");
  OutHex(R.Ebx & 0xFFFF);
  Out(" CX=");
  OutHex(R.Ecx & 0xFFFF);
  Out(" DX=");
  OutHex(R.Edx & 0xFFFF);
  Out(" ES=");
  OutHex(R.Es);
  Out(" BP=");
  OutHex(R.Ebp & 0xFFFF);
  Out(" FLAGS=");
  OutHex(R.Flags);
  OutLine();
}

bool ExpectReturned(const RealModeCallResult& Result, const char* What) {
  if (Result.Outcome == RealModeOutcome::Returned) {
    Out("  ");
    Out(What);
    Out(": returned after ");
    OutMicroseconds(Result.Ticks);
    Out(", ");
    OutDecimal(Result.StackBytes);
    Out(" bytes of stack");
    OutLine();
    return Expect(true, What);
  }
  Out("FAIL ");
  Out(What);
  if (Result.Outcome == RealModeOutcome::Exception) {
    Out(": CPU exception ");
    OutHex(Result.Vector);
    Out(" in real mode at ");
    OutHex(Result.FaultCs);
    Out(":");
    OutHex(Result.FaultIp);
  } else {
    Out(": not started");
  }
  OutLine();
  CountFailure();
  return false;
}

RealModeCallResult Int10(UINT16 Ax, UINT16 Bx, RealModeRegisters& R) {
  R = {};
  R.Eax = Ax;
  R.Ebx = Bx;
  return RealModeInterrupt(0x10, R);
}

// What the code asked of a BIOS that nobody here provides, and what it printed meanwhile.
void OutUnhandled() {
  Out("  software interrupts that reached no handler:");
  bool Any = false;
  for (UINT32 Vector = 0; Vector < 256; ++Vector) {
    const UINT32 Count = RealModeUnhandledCountOf(static_cast<UINT8>(Vector));
    if (Count == 0) continue;
    Out(Any ? ", INT " : " INT ");
    OutHexByte(static_cast<UINT8>(Vector));
    Out("h x");
    OutDecimal(Count);
    Any = true;
  }
  Out(Any ? "" : " none");
  OutLine();
  const UINT32 Count = RealModeUnhandledCount();
  const RealModeUnhandledCall* Calls = RealModeUnhandledCalls();
  for (UINT32 I = 0; I < Count && I < RM_UNHANDLED_KEPT; ++I) {
    Out("    INT ");
    OutHexByte(Calls[I].Vector);
    Out("h AX=");
    OutHex(Calls[I].Ax);
    OutLine();
  }
  UINT32 Length = 0;
  const char* Text = RealModeTeletype(&Length);
  if (Length == 0) return;
  Out("  printed through INT 10h teletype:");
  OutLine();
  Out("    ");
  for (UINT32 I = 0; I < Length; ++I) {
    const char C = Text[I];
    if (C == '\n') {
      OutLine();
      Out("    ");
    } else if (C >= ' ' && C < 0x7F) {
      const char One[2] = {C, 0};
      Out(One);
    }
  }
  OutLine();
}

// The vectors the code changed: what it hooked.
void OutHooked(const UINT32* Before) {
  Out("  vectors changed:");
  bool Any = false;
  for (UINT32 Vector = 0; Vector < 256; ++Vector) {
    const UINT32 Now = RealModeWord(Vector * 4) | static_cast<UINT32>(RealModeWord(Vector * 4 + 2)) << 16;
    if (Now == Before[Vector]) continue;
    Out(" INT ");
    OutHexByte(static_cast<UINT8>(Vector));
    Out("h->");
    OutHex(Now >> 16);
    Out(":");
    OutHex(Now & 0xFFFF);
    Any = true;
  }
  Out(Any ? "" : " none");
  OutLine();
}

// The ROM's glyph of every character of the line, once each: what the screen must show.
void OutGlyphs(UINT32 Font, UINT32 Height) {
  if (Height != 16 || Font + 256 * 16 > 0x100000) return;
  UINT64 Seen[4] = {0, 0, 0, 0};
  for (const char* C = CheckScreenLine; *C != 0; ++C) {
    const auto Code = static_cast<UINT8>(*C);
    if ((Seen[Code >> 6] >> (Code & 63) & 1) != 0) continue;
    Seen[Code >> 6] |= UINT64{1} << (Code & 63);
    Out("  glyph ");
    OutHexByte(Code);
    Out(":");
    for (UINT32 Row = 0; Row < 16; ++Row) OutHexByte(At(Font + Code * 16 + Row)[0]);
    OutLine();
  }
}

// Text mode 3, the font, the line, the text buffer.
void RunDisplayServices() {
  Step("INT 10h from the locked shadow: mode 3, the 8x16 font, the line through teletype");
  RealModeRegisters R;
  ExpectReturned(Int10(0x0003, 0, R), "INT 10h AX=0003h (set mode 3)");
  const RealModeCallResult Font = Int10(0x1130, 0x0600, R);
  ExpectReturned(Font, "INT 10h AX=1130h BH=06h (the 8x16 font)");
  OutRegisters(R);
  Out("  font 8x16 at ");
  OutHex((static_cast<UINT32>(R.Es) << 4) + (R.Ebp & 0xFFFF));
  Out(", ");
  OutDecimal(R.Ecx & 0xFFFF);
  Out(" bytes a character");
  OutLine();
  OutGlyphs((static_cast<UINT32>(R.Es) << 4) + (R.Ebp & 0xFFFF), R.Ecx & 0xFFFF);
  UINT64 Slowest = 0, Total = 0;
  bool AllReturned = true;
  for (const char* C = CheckScreenLine; *C != 0; ++C) {
    const RealModeCallResult Put = Int10(static_cast<UINT16>(0x0E00 | static_cast<UINT8>(*C)), CheckScreenAttribute, R);
    AllReturned &= Put.Outcome == RealModeOutcome::Returned;
    Total += Put.Ticks;
    if (Put.Ticks > Slowest) Slowest = Put.Ticks;
  }
  Out("  teletype of ");
  OutDecimal(sizeof CheckScreenLine - 1);
  Out(" characters: ");
  OutMicroseconds(Total);
  Out(" in all, the slowest ");
  OutMicroseconds(Slowest);
  OutLine();
  Expect(AllReturned, "an INT 10h teletype call did not return");

  Step("the text buffer at 0xB8000 holds the line");
  bool Holds = true;
  for (UINT32 I = 0; I < sizeof CheckScreenLine - 1; ++I)
    Holds &= At(TextBuffer + 2 * I)[0] == static_cast<UINT8>(CheckScreenLine[I]) &&
             At(TextBuffer + 2 * I + 1)[0] == CheckScreenAttribute;
  Out("  row 0 reads");
  for (UINT32 I = 0; I < 8; ++I) {
    Out(" ");
    OutHexByte(At(TextBuffer + I)[0]);
  }
  OutLine();
  Expect(Holds,
         "the text buffer at 0xB8000 does not hold the line printed through INT 10h: the screen shows garbage "
         "(a ROM whose init could not write its own shadow)");
}

// INT FFh, which nobody hooks, to the mode switch's own handler: the shortest real-mode work there
// is, so the time of a bare round trip.
void MeasureRoundTrip() {
  RealModeRegisters R{};
  UINT64 Total = 0;
  constexpr UINT32 Trips = 16;
  for (UINT32 I = 0; I < Trips; ++I) {
    R = {};
    Total += RealModeInterrupt(0xFF, R).Ticks;
  }
  Out("  a real-mode round trip (INT FFh to the unhandled handler): ");
  OutMicroseconds(Divide(Total, Trips));
  Out(" on average of ");
  OutDecimal(Trips);
  OutLine();
}

void Calibrate() {
  const UINT64 Start = ReadTimeStampCounter();
  Bs->Stall(10000);
  const UINT64 Ticks = ReadTimeStampCounter() - Start;
  const UINT64 PerMicrosecond = Divide(Ticks, 10000);
  TicksPerMicrosecond = PerMicrosecond == 0 ? 1 : PerMicrosecond;
}

// A display ROM drives the legacy VGA ranges (0xA0000-0xBFFFF, ports 3B0h-3DFh): PCI I/O routes
// them to the device, through every bridge above it. The attributes it had come back at the end.
constinit UINT64 FormerAttributes = 0;
constinit bool AttributesChanged = false;

void EnableLegacyDecoding() {
  Step("PCI I/O: the device's I/O, memory and legacy VGA decoding on");
  EFI_PCI_IO_PROTOCOL* PciIo = Rom.PciIo;
  EFI_STATUS Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &FormerAttributes);
  Out("  Attributes(Get) -> ");
  OutStatus(Status);
  Out(", ");
  OutHex(FormerAttributes);
  OutLine();
  UINT64 Supported = 0;
  if (Status != EFI_SUCCESS ||
      PciIo->Attributes(PciIo, EfiPciIoAttributeOperationSupported, 0, &Supported) != EFI_SUCCESS)
    return;
  Out("  Attributes(Supported) -> ");
  OutHex(Supported);
  OutLine();
  // VGA I/O in either decoding: a bus driver refuses both at once.
  constexpr UINT64 VgaIo = EFI_PCI_IO_ATTRIBUTE_VGA_IO | EFI_PCI_IO_ATTRIBUTE_VGA_IO_16;
  UINT64 Wanted = EFI_PCI_IO_ATTRIBUTE_IO | EFI_PCI_IO_ATTRIBUTE_MEMORY | EFI_PCI_IO_ATTRIBUTE_VGA_MEMORY;
  if ((FormerAttributes & VgaIo) == 0)
    Wanted |= (Supported & EFI_PCI_IO_ATTRIBUTE_VGA_IO_16) != 0 ? EFI_PCI_IO_ATTRIBUTE_VGA_IO_16
                                                                : EFI_PCI_IO_ATTRIBUTE_VGA_IO;
  if ((Wanted & Supported & ~FormerAttributes) == 0) {
    Out("  nothing to enable: the device decodes what it supports of them already");
    OutLine();
    return;
  }
  Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationEnable, Wanted & Supported, nullptr);
  Out("  Attributes(Enable, ");
  OutHex(Wanted & Supported);
  Out(" of I/O, memory, VGA memory, VGA I/O) -> ");
  OutStatus(Status);
  OutLine();
  AttributesChanged = Status == EFI_SUCCESS;
}

void RestoreAttributes() {
  if (!AttributesChanged) return;
  const EFI_STATUS Status = Rom.PciIo->Attributes(Rom.PciIo, EfiPciIoAttributeOperationSet, FormerAttributes, nullptr);
  Out("  PCI I/O Attributes(Set, as they were) -> ");
  OutStatus(Status);
  OutLine();
}

void RunLegacyCode(bool& Locked) {
  const UINT32 Start = WindowStart, Length = Rom.Length;
  const bool Display = Rom.ClassCode >> 16 == DisplayClass;
  if (Display && Rom.HaveDevice) EnableLegacyDecoding();
  Step("the real-mode facility");
  // Firmware that catches null-pointer use maps page 0 not present: writing the vector table
  // would fault in long mode.
  const PagingMode Paging = sizeof(void*) == 8 ? ReadPagingMode() : PagingMode{false, false, false};
  if (Paging.LongMode4Level) {
    const PageBits Zero = ReadPageBits(0);
    Out(Zero.Present ? (Zero.Writable ? "  page 0 mapped writable" : "  page 0 mapped read-only")
                     : "  page 0 not mapped (the firmware catches null-pointer use)");
    OutLine();
    if (!Expect(Zero.Present && (Zero.Writable || !Paging.WriteProtect),
                "page 0 is not mapped writable: the vector table cannot be prepared"))
      return;
  } else {
    Out("  page 0's mapping not checked (not 4-level long-mode paging)");
    OutLine();
  }
  RealModeSessionInfo Info;
  const bool Started = RealModeStart(Bs, Info);
  Out("  mode-switch block of ");
  OutDecimal(Info.BlockSize);
  Out(" bytes: AllocatePages below 640 KiB -> ");
  OutStatus(Info.BlockStatus);
  Out(" at ");
  OutHex(Info.BlockAddress);
  OutLine();
  Out("  page 0 (vector table, BIOS data area): AllocatePages -> ");
  OutStatus(Info.PageZeroStatus);
  Out(Info.PageZeroStatus == EFI_SUCCESS ? ", reserved"
                                         : ": the firmware owns it; used without a reservation, saved and restored");
  OutLine();
  Out(Info.Cr3Below4GiB ? "  CR3 below 4 GiB" : "  CR3 above 4 GiB: the way back cannot load it");
  OutLine();
  if (!Expect(Started, "the real-mode facility could not start")) return;

  EFI_EVENT Timer = nullptr;
  const bool TimerSet = Bs->CreateEvent(EVT_TIMER, 0, nullptr, nullptr, &Timer) == EFI_SUCCESS &&
                        Bs->SetTimer(Timer, TimerRelative, 100000) == EFI_SUCCESS;

  Step("the ROM's init, with the shadow writable: far call to C000:0003");
  if (Display) {
    ReportToConsole(false);
    Out("  (from here the display belongs to the ROM: this report goes to the report file and the exit data only)");
    OutLine();
  }
  RealModeRegisters R{};
  R.Eax = Rom.HaveDevice ? static_cast<UINT32>(Rom.Bus << 8 | Rom.Device << 3 | Rom.Function) : 0xFFFF;
  Out("  AX=");
  OutHex(R.Eax);
  OutLine();
  static UINT32 VectorsBefore[256];
  for (UINT32 Vector = 0; Vector < 256; ++Vector)
    VectorsBefore[Vector] = RealModeWord(Vector * 4) | static_cast<UINT32>(RealModeWord(Vector * 4 + 2)) << 16;
  const RealModeCallResult Init = RealModeFarCall(static_cast<UINT16>(Start >> 4), 3, R);
  ExpectReturned(Init, "the ROM's init");
  OutRegisters(R);
  UINT32 First = 0;
  const UINT32 Written = Differences(Start, Rom.Image, Length, &First);
  Out("  the init wrote ");
  OutDecimal(Written);
  Out(" bytes of its own shadow");
  if (Written != 0) {
    Out(", the first at ");
    OutHex(First);
  }
  OutLine();
  const UINT16 Int10Offset = RealModeWord(0x40), Int10Segment = RealModeWord(0x42);
  Out("  INT 10h vector ");
  OutHex(Int10Segment);
  Out(":");
  OutHex(Int10Offset);
  Out("; BIOS data 0x410=");
  OutHex(RealModeWord(0x410));
  Out(" 0x449 (mode)=");
  OutHex(RealModeByte(0x449));
  Out(" 0x489=");
  OutHex(RealModeByte(0x489));
  Out(" 0x4A8=");
  OutHex(RealModeWord(0x4A8) | static_cast<UINT32>(RealModeWord(0x4AA)) << 16);
  OutLine();
  OutHooked(VectorsBefore);
  OutUnhandled();
  RealModeForgetUnhandled();
  if (Display) Expect(Int10Segment == Start >> 4, "the display ROM's init did not hook INT 10h into its shadow");

  if (!Locked) {
    Step("Lock after init");
    Locked = SetLocked(Start, Length, true);
  }
  WritesIgnored(Start, Length);
  if (Display && Init.Outcome == RealModeOutcome::Returned) RunDisplayServices();

  Step("UEFI still runs: a timer set before the legacy calls fires after them");
  bool Fired = false;
  UINT32 Waited = 0;
  for (; TimerSet && Waited < 1000 && !Fired; ++Waited) {
    Fired = Bs->CheckEvent(Timer) == EFI_SUCCESS;
    if (!Fired) Bs->Stall(1000);
  }
  if (Timer != nullptr) Bs->CloseEvent(Timer);
  Out(Fired ? "  fired; waited " : "  not fired; waited ");
  OutDecimal(Waited);
  Out(" ms after the calls");
  OutLine();
  Expect(Fired, "the UEFI timer event did not fire after the legacy calls");
  MeasureRoundTrip();

  Step("the vector table and BIOS data area given back");
  RealModeEnd();
  Expect(RealModeLowMemoryRestored(), "the vector table or BIOS data area did not get its bytes back");
}

EFI_STATUS Run() {
  Step("the Legacy Region 2 protocol");
  EFI_STATUS Status = Bs->LocateProtocol(&LegacyRegion2Guid, nullptr, reinterpret_cast<void**>(&Region));
  Out("  LocateProtocol -> ");
  OutStatus(Status);
  OutLine();
  if (!Expect(Status == EFI_SUCCESS, "no Legacy Region 2 protocol")) return EFI_NOT_FOUND;
  ReportInfo("before");
  if (!FindRom()) return EFI_NOT_FOUND;

  const UINT32 Start = WindowStart, Length = Rom.Length;
  Step("the shadow: Decode on, UnLock, the window's RAM saved, the image copied and read back");
  // Nothing is written to the window unless the protocol said it now decodes writable RAM.
  if (!Decode(Start, Length) || !SetLocked(Start, Length, false)) {
    Out("  the window is left as it is: no copy, no legacy code");
    OutLine();
    return EFI_SUCCESS;
  }
  for (UINT32 I = 0; I < Length; ++I) SavedWindow[I] = At(Start)[I];
  for (UINT32 I = 0; I < Length; ++I) At(Start)[I] = Rom.Image[I];
  bool Runnable = ExpectShows(Start, Rom.Image, Length, "the shadow does not read back as the image");
  static UINT8 Readback[WindowSize];
  for (UINT32 I = 0; I < Length; ++I) Readback[I] = At(Start)[I];
  OptionRomError Error;
  Runnable &= Expect(CheckLegacyImage(Readback, Length, Error),
                     "the shadow fails the checks a BIOS makes before running it");

  bool Locked = false;
  if (Options.LockBeforeInit) {
    Step("TEST ONLY: Lock before init (the wrong order)");
    Locked = SetLocked(Start, Length, true);
  }
  if (Options.ProtocolOnly || !Runnable) {
    Step(Runnable ? "Lock (protocol checks only: no legacy code run)"
                  : "Lock (no legacy code run from a shadow that is not the image)");
    if (!Locked) Locked = SetLocked(Start, Length, true);
    WritesIgnored(Start, Length);
  } else {
    RunLegacyCode(Locked);
  }

  Step("the window's RAM given back; the window left decoded and locked");
  SetLocked(Start, Length, false);
  for (UINT32 I = 0; I < Length; ++I) At(Start)[I] = SavedWindow[I];
  ExpectShows(Start, SavedWindow, Length, "the window's RAM did not get its bytes back");
  SetLocked(Start, Length, true);
  ReportInfo("after");
  RestoreAttributes();
  return EFI_SUCCESS;
}

// The report as exit data, for a program that started this one.
EFI_STATUS ExitWithReport(EFI_HANDLE ImageHandle, EFI_STATUS Status) {
  UINTN Chars = 0;
  const CHAR16* Text = ReportText(&Chars);
  CHAR16* ExitData = nullptr;
  if (Bs->AllocatePool(EfiBootServicesData, Chars * 2, reinterpret_cast<void**>(&ExitData)) != EFI_SUCCESS)
    return Status;
  for (UINTN I = 0; I < Chars; ++I) ExitData[I] = Text[I];
  return Bs->Exit(ImageHandle, Status, Chars * 2, ExitData);
}

}  // namespace

extern "C" EFI_STATUS EFIAPI CheckMain(EFI_HANDLE ImageHandle, EFI_SYSTEM_TABLE* SystemTable) {
  Self = ImageHandle;
  Bs = SystemTable->BootServices;
  ReportInit(SystemTable);
  Out("LegacyRegion2Check " LR2_VERSION);
  OutLine();
  EFI_LOADED_IMAGE_PROTOCOL* Loaded = nullptr;
  const char* Error = nullptr;
  if (Bs->HandleProtocol(ImageHandle, &EFI_LOADED_IMAGE_PROTOCOL_GUID, reinterpret_cast<void**>(&Loaded)) !=
          EFI_SUCCESS ||
      !ParseCheckOptions(static_cast<const CHAR16*>(Loaded->LoadOptions), Loaded->LoadOptionsSize, Options, Error)) {
    Out("LegacyRegion2Check: ");
    Out(Error != nullptr ? Error : "no loaded image");
    OutLine();
    Out(CheckUsage);
    OutLine();
    return EFI_INVALID_PARAMETER;
  }
  if (Options.Help) {
    for (const char* Line : CheckHelp) {
      Out(Line);
      OutLine();
    }
    return ExitWithReport(ImageHandle, EFI_SUCCESS);
  }
  if (Options.NotText) {
    Out("  load options that are no text (a boot manager's data): ignored");
    OutLine();
  }
  Calibrate();
  EFI_STATUS Status = Run();
  Out(ChecksFailed() == 0 && Status == EFI_SUCCESS ? "PASSED: " : "FAILED: ");
  OutDecimal(ChecksPassed());
  Out(" passed, ");
  OutDecimal(ChecksFailed());
  Out(" failed");
  OutLine();
  if (Options.Report[0] != 0) {
    const bool Written = WriteReport();
    Out("  report ");
    OutPath(Options.Report);
    Out(Written ? " written" : " could not be written");
    OutLine();
  }
  if (Status == EFI_SUCCESS && ChecksFailed() != 0) Status = EFI_DEVICE_ERROR;
  return ExitWithReport(ImageHandle, Status);
}
