// The display ROM's device as the one target of legacy VGA, through PCI I/O only, and the display
// handed to the ROM and back to the firmware's console.
#include "../firmware/graphics_output_protocol.h"
#include "../firmware/simple_text_input_protocol.h"
#include "../firmware/simple_text_output_protocol.h"
#include "../real_mode/cpu_io.h"
#include "check_report.h"
#include "check_state.h"

namespace {

constexpr UINT32 PciCommandOffset = 0x04, PciClassOffset = 0x08, PciHeaderTypeOffset = 0x0E;
constexpr UINT32 PciBusNumbersOffset = 0x18, PciBridgeControlOffset = 0x3E;

// A display ROM drives the legacy VGA ranges (0xA0000-0xBFFFF, ports 3B0h-3DFh): PCI I/O routes
// them to the device, through every bridge above it. The attributes it had come back at the end.
void EnableRomDeviceDecoding(CheckState& S) {
  Step("PCI I/O: the device's I/O, memory and legacy VGA decoding on");
  EFI_PCI_IO_PROTOCOL* PciIo = S.Rom.PciIo;
  DisplayTarget& D = S.Display;
  EFI_STATUS Status = PciIo->Attributes(PciIo, EfiPciIoAttributeOperationGet, 0, &D.FormerAttributes);
  Out("  Attributes(Get) -> ");
  OutStatus(Status);
  Out(", ");
  OutHex(D.FormerAttributes);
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
  if ((D.FormerAttributes & VgaIo) == 0)
    Wanted |= (Supported & EFI_PCI_IO_ATTRIBUTE_VGA_IO_16) != 0 ? EFI_PCI_IO_ATTRIBUTE_VGA_IO_16
                                                                : EFI_PCI_IO_ATTRIBUTE_VGA_IO;
  if ((Wanted & Supported & ~D.FormerAttributes) == 0) {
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
  D.AttributesChanged = Status == EFI_SUCCESS;
}

UINT8 Read8(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset) {
  UINT8 Value = 0xFF;
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint8, Offset, 1, &Value);
  return Value;
}
UINT16 Read16(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset) {
  UINT16 Value = 0xFFFF;
  PciIo->Pci.Read(PciIo, EfiPciIoWidthUint16, Offset, 1, &Value);
  return Value;
}

// Every PCI function the bus driver found, as the decision reads it; the ROM's device's index.
UINT32 ReadPciTree(CheckState& S) {
  DisplayTarget& D = S.Display;
  D.Count = 0;
  UINT32 Target = MaxPciFunctions;
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (S.Bs->LocateHandleBuffer(ByProtocol, &EFI_PCI_IO_PROTOCOL_GUID, nullptr, &Count, &Handles) != EFI_SUCCESS)
    return Target;
  for (UINTN I = 0; I < Count && D.Count < MaxPciFunctions; ++I) {
    EFI_PCI_IO_PROTOCOL* PciIo = nullptr;
    if (S.Bs->HandleProtocol(Handles[I], &EFI_PCI_IO_PROTOCOL_GUID, reinterpret_cast<void**>(&PciIo)) != EFI_SUCCESS)
      continue;
    PciFunctionView& F = D.Functions[D.Count];
    F = {};
    UINTN Segment = 0, Bus = 0, Device = 0, Function = 0;
    PciIo->GetLocation(PciIo, &Segment, &Bus, &Device, &Function);
    F.Segment = static_cast<UINT32>(Segment);
    F.Bus = static_cast<UINT8>(Bus);
    F.Device = static_cast<UINT8>(Device);
    F.Function = static_cast<UINT8>(Function);
    UINT32 Class = 0;
    PciIo->Pci.Read(PciIo, EfiPciIoWidthUint32, PciClassOffset, 1, &Class);
    F.ClassCode = Class >> 8;
    F.HeaderType = Read8(PciIo, PciHeaderTypeOffset);
    F.Command = Read16(PciIo, PciCommandOffset);
    if (IsBridge(F)) {
      F.SecondaryBus = Read8(PciIo, PciBusNumbersOffset + 1);
      F.SubordinateBus = Read8(PciIo, PciBusNumbersOffset + 2);
      F.BridgeControl = Read16(PciIo, PciBridgeControlOffset);
    }
    if (PciIo == S.Rom.PciIo) Target = D.Count;
    D.PciIo[D.Count] = PciIo;
    D.Changed[D.Count] = false;
    ++D.Count;
  }
  S.Bs->FreePool(Handles);
  return Target;
}

void OutFunction(const PciFunctionView& F) {
  Out("  ");
  OutDevice(F.Bus, F.Device, F.Function);
  Out(IsBridge(F) ? " bridge" : " display controller");
}

// PCI I/O Pci.Write of the command or bridge control, and what the register reads afterwards.
UINT16 WriteRegister(EFI_PCI_IO_PROTOCOL* PciIo, UINT32 Offset, UINT16 Value, EFI_STATUS* Status) {
  *Status = PciIo->Pci.Write(PciIo, EfiPciIoWidthUint16, Offset, 1, &Value);
  return Read16(PciIo, Offset);
}

// Whether anything answers at the legacy VGA ports: the sequencer's index, written at 3C4h (which
// every VGA decodes, colour or mono), reads back. A port nobody decodes reads all ones and takes
// no write. Memory would tell nothing: with no VGA answering, chipsets (and QEMU) may put RAM at
// 0xA0000-0xBFFFF.
bool LegacyVgaAnswers() {
  constexpr UINT16 SequencerIndex = 0x3C4;
  constexpr UINT8 Probe = 0x02;
  const UINT8 Index = In8(SequencerIndex);
  Out8(SequencerIndex, Probe);
  const bool Answered = In8(SequencerIndex) == Probe;
  Out8(SequencerIndex, Index);
  return Answered;
}

// With several VGA-compatible controllers: whether legacy VGA is still answered with the ROM's
// device's decoding off too, that is by a card that ignores its command register (as QEMU's
// models do), or by something that is no PCI function. The ROM's device gets its command back.
bool AnsweredWithEveryDecoderOff(CheckState& S, UINT32 Target) {
  DisplayTarget& D = S.Display;
  EFI_PCI_IO_PROTOCOL* PciIo = D.PciIo[Target];
  const UINT16 Command = Read16(PciIo, PciCommandOffset);
  EFI_STATUS Status;
  WriteRegister(PciIo, PciCommandOffset, static_cast<UINT16>(Command & ~(PciCommandIo | PciCommandMemory)), &Status);
  const bool Answered = LegacyVgaAnswers();
  const UINT16 Back = WriteRegister(PciIo, PciCommandOffset, Command, &Status);
  Out("  with the ROM's device's decoding off as well, legacy VGA ");
  Out(Answered ? "is still answered: a card decodes it whatever its command register says"
               : "is answered by nobody: the ROM's device alone decodes it");
  OutLine();
  Expect(Back == Command, "the ROM's device's command register did not read as before");
  return Answered;
}

}  // namespace

bool IsDisplayRom(const CheckState& S) { return S.Rom.ClassCode >> 16 == PciClassDisplay; }

void MakeSoleLegacyVgaTarget(CheckState& S) {
  DisplayTarget& D = S.Display;
  EnableRomDeviceDecoding(S);
  Step("PCI I/O: the ROM's device the only decoder of legacy VGA");
  const UINT32 Target = ReadPciTree(S);
  if (Target == MaxPciFunctions) {
    Out("  the ROM's device is not among the PCI functions read");
    OutLine();
    D.Decoders = LegacyVgaDecoders(D.Functions, D.Count);
    return;
  }
  PlanSoleLegacyVgaDecoder(D.Functions, D.Count, Target, D.Planned, D.Values);
  bool Any = false;
  for (UINT32 I = 0; I < D.Count; ++I) {
    if (IsBridge(D.Functions[I]) && IsAbove(D.Functions[I], D.Functions[Target])) {
      OutFunction(D.Functions[I]);
      Out(" above the ROM's device: bridge control ");
      OutHex(D.Functions[I].BridgeControl);
      Out((D.Functions[I].BridgeControl & PciBridgeControlVgaEnable) != 0 ? ", VGA Enable on" : ", VGA Enable off");
      OutLine();
    }
    if (!D.Planned[I]) continue;
    PciFunctionView& F = D.Functions[I];
    const bool Bridge = IsBridge(F);
    const UINT32 Offset = Bridge ? PciBridgeControlOffset : PciCommandOffset;
    D.Former[I] = Bridge ? F.BridgeControl : F.Command;
    EFI_STATUS Status;
    const UINT16 Now = WriteRegister(D.PciIo[I], Offset, D.Values[I], &Status);
    D.Changed[I] = D.Isolated = true;
    (Bridge ? F.BridgeControl : F.Command) = Now;
    OutFunction(F);
    Out(Bridge ? ": VGA Enable off, bridge control " : ": I/O and memory decoding off, command ");
    OutHex(D.Former[I]);
    Out(" -> ");
    OutHex(Now);
    Out(" (Pci.Write ");
    OutStatus(Status);
    Out(")");
    OutLine();
    Any = true;
  }
  if (!Any) {
    Out("  no other display controller, and no bridge elsewhere, decodes legacy VGA");
    OutLine();
  }
  D.Decoders = LegacyVgaDecoders(D.Functions, D.Count);
  Out("  display controllers that decode legacy VGA now, by their registers: ");
  OutDecimal(D.Decoders);
  OutLine();
  // Registers that say so do not prove it: where another VGA-compatible controller is present,
  // ask the bus.
  UINT32 VgaCompatible = 0;
  for (UINT32 I = 0; I < D.Count; ++I) VgaCompatible += IsVgaCompatible(D.Functions[I]) ? 1 : 0;
  if (VgaCompatible > 1 && AnsweredWithEveryDecoderOff(S, Target) && D.Decoders < VgaCompatible)
    D.Decoders = VgaCompatible;
  if (D.Decoders > 1) {
    Out("  ambiguous: ");
    OutDecimal(D.Decoders);
    Out(" display controllers decode legacy VGA: what the screen shows cannot be told from another card's");
    OutLine();
  }
}

void GiveBackLegacyVgaTarget(CheckState& S) {
  DisplayTarget& D = S.Display;
  if (!D.Isolated) return;
  Step("PCI I/O: the other display controllers and the bridges as they were");
  bool Restored = true;
  // In the reverse order: bridges above a display controller come first in the bus driver's list.
  for (UINT32 I = D.Count; I-- > 0;) {
    if (!D.Changed[I]) continue;
    const bool Bridge = IsBridge(D.Functions[I]);
    EFI_STATUS Status;
    const UINT16 Now = WriteRegister(D.PciIo[I], Bridge ? PciBridgeControlOffset : PciCommandOffset, D.Former[I],
                                     &Status);
    Restored &= Status == EFI_SUCCESS && Now == D.Former[I];
    D.Changed[I] = false;
  }
  D.Isolated = false;
  Expect(Restored, "a display controller's command or a bridge's control did not read as before");
}

void RestoreRomDeviceAttributes(CheckState& S) {
  DisplayTarget& D = S.Display;
  if (!D.AttributesChanged) return;
  const EFI_STATUS Status =
      S.Rom.PciIo->Attributes(S.Rom.PciIo, EfiPciIoAttributeOperationSet, D.FormerAttributes, nullptr);
  Out("  PCI I/O Attributes(Set, as they were) -> ");
  OutStatus(Status);
  OutLine();
  D.AttributesChanged = false;
}

void GiveScreenToRom(CheckState& S) {
  Out("  (from here the display belongs to the ROM: this report goes to the report file and the exit data only, "
      "until the firmware has its display back)");
  OutLine();
  ReportToConsole(false);
  S.Display.ScreenToRom = true;
}

void HoldRomScreen(CheckState& S) {
  if (!S.Display.ScreenToRom || S.Options.HoldSeconds == 0) return;
  EFI_SIMPLE_TEXT_INPUT_PROTOCOL* In = S.St->ConIn;
  EFI_INPUT_KEY Key;
  for (UINT32 Flushed = 0; In != nullptr && Flushed < 64 && In->ReadKeyStroke(In, &Key) == EFI_SUCCESS; ++Flushed) {
  }
  UINT32 Waited = 0;
  bool Pressed = false;
  for (; Waited < S.Options.HoldSeconds * 50 && !Pressed; ++Waited) {
    Pressed = In != nullptr && In->ReadKeyStroke(In, &Key) == EFI_SUCCESS;
    if (!Pressed) S.Bs->Stall(20000);
  }
  Out("  the ROM's screen held for ");
  OutDecimal(Waited * 20);
  Out(Pressed ? " ms, until a key" : " ms");
  OutLine();
}

void GiveScreenBack(CheckState& S) {
  if (!S.Display.ScreenToRom) return;
  Step("the display given back to the firmware's console: each graphics output's mode set again");
  UINTN Count = 0;
  EFI_HANDLE* Handles = nullptr;
  if (S.Bs->LocateHandleBuffer(ByProtocol, &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, nullptr, &Count, &Handles) ==
      EFI_SUCCESS) {
    for (UINTN I = 0; I < Count; ++I) {
      EFI_GRAPHICS_OUTPUT_PROTOCOL* Gop = nullptr;
      if (S.Bs->HandleProtocol(Handles[I], &EFI_GRAPHICS_OUTPUT_PROTOCOL_GUID, reinterpret_cast<void**>(&Gop)) !=
              EFI_SUCCESS ||
          Gop->Mode == nullptr)
        continue;
      const UINT32 Mode = Gop->Mode->Mode;
      Out("  SetMode(");
      OutDecimal(Mode);
      Out(") -> ");
      OutStatus(Gop->SetMode(Gop, Mode));
      OutLine();
    }
    S.Bs->FreePool(Handles);
  } else {
    Out("  no graphics output: nothing to set");
    OutLine();
  }
  if (S.St->ConOut != nullptr) S.St->ConOut->ClearScreen(S.St->ConOut);
  S.Display.ScreenToRom = false;
  ReportToConsole(true);
  Out("  (the firmware's console has the display again; what the report said meanwhile is in the report file and "
      "the exit data, its FAIL lines above)");
  OutLine();
}
