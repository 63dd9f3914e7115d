// The check application's state, one record handed from step to step, and the steps' shared
// helpers. The steps live by what they do: the ROM (check_rom.cpp), the display controller's
// PCI side and the screen (display_target.cpp), the legacy code (legacy_calls.cpp), the
// protocol and the run itself (legacy_region2_check.cpp).
#pragma once
#include "../firmware/efi_boot_services.h"
#include "../firmware/efi_system_table.h"
#include "../firmware/legacy_region2_protocol.h"
#include "../firmware/pci_io_protocol.h"
#include "../firmware/simple_file_system_protocol.h"
#include "../tools/lib/option_rom/option_rom.h"
#include "check_options.h"
#include "legacy_vga.h"

inline constexpr UINT32 WindowStart = 0xC0000;
inline constexpr UINT32 WindowSize = 0x20000;
inline constexpr UINT32 TextBuffer = 0xB8000;
inline constexpr UINT32 MaxPciFunctions = 256;

// The ROM the run shadows, and the device its init is told about.
struct RomSource {
  const UINT8* Image;  // the legacy image
  UINT32 Length;
  bool HaveDevice;
  EFI_PCI_IO_PROTOCOL* PciIo;
  UINTN Bus, Device, Function;
  UINT32 ClassCode;
};

// What was done to the PCI tree for a display ROM, to be undone: the ROM's device's attributes,
// and the other display controllers and bridges turned away from legacy VGA.
struct DisplayTarget {
  UINT64 FormerAttributes;
  bool AttributesChanged;
  UINT32 Count;
  PciFunctionView Functions[MaxPciFunctions];
  EFI_PCI_IO_PROTOCOL* PciIo[MaxPciFunctions];
  bool Planned[MaxPciFunctions];  // the plan's: this function's register to become Values[I]
  UINT16 Values[MaxPciFunctions];
  bool Changed[MaxPciFunctions];  // the register below was written
  UINT16 Former[MaxPciFunctions];  // the command or bridge control before it
  bool Isolated;                   // anything written that must be given back
  UINT32 Decoders;                 // display controllers decoding legacy VGA for the legacy code
  bool ScreenToRom;                // the ROM drives the display: the console is off
};

struct CheckState {
  EFI_HANDLE Self;
  EFI_SYSTEM_TABLE* St;
  EFI_BOOT_SERVICES* Bs;
  EFI_LEGACY_REGION2_PROTOCOL* Region;
  CheckOptions Options;
  UINT64 TicksPerMicrosecond;
  OptionRom Parsed;
  RomSource Rom;
  bool Locked;
  EFI_FILE_PROTOCOL* ReportFile;  // --report's, created at the start
  DisplayTarget Display;
  UINT8 RomFile[WindowSize * 2];  // a --rom file, whole
  UINT8 SavedWindow[WindowSize];  // the window's RAM before the shadow
  UINT8 Readback[WindowSize];
  UINT8 ReportBytes[48 * 1024];  // the report file's text, as ASCII
  UINT32 VectorsBefore[256];
};

// Address 0 and the legacy ranges are valid addresses here: the compiler must not see a pointer
// it may assume is never dereferenced.
inline volatile UINT8* At(UINT32 Address) {
  UINTN Value = Address;
  asm("" : "+r"(Value));
  return reinterpret_cast<volatile UINT8*>(Value);
}

void Step(const char* Name);
// N / D one bit at a time: on IA32 a 64-bit division is a call into a compiler helper that
// firmware images do not have.
UINT64 Divide(UINT64 N, UINT64 D);
void OutMicroseconds(const CheckState& S, UINT64 Ticks);
void OutDevice(UINTN Bus, UINTN Device, UINTN Function);
// The Length bytes at Address that differ from Want, and the first of them.
UINT32 Differences(UINT32 Address, const UINT8* Want, UINT32 Length, UINT32* First);
// Lock or UnLock of the window's first Length bytes, reported and checked.
bool SetLocked(CheckState& S, UINT32 Length, bool Locked);
bool WritesIgnored(UINT32 Start, UINT32 Length);
EFI_FILE_PROTOCOL* OpenOnOwnVolume(CheckState& S, const CHAR16* Path, UINT64 Mode, EFI_STATUS* Status);

// check_rom.cpp: the display controller's ROM, or the ROM file and the device its header names.
bool FindRom(CheckState& S);

// display_target.cpp
bool IsDisplayRom(const CheckState& S);
// The ROM's device decoding I/O, memory and legacy VGA, every other display controller and
// every bridge not above it turned away from legacy VGA; what could not be is counted.
void MakeSoleLegacyVgaTarget(CheckState& S);
void GiveBackLegacyVgaTarget(CheckState& S);
// The ROM's device's attributes as they were; after the window is given back.
void RestoreRomDeviceAttributes(CheckState& S);
// The console off while the ROM drives the display; the ROM's screen held, then the display
// given back to the firmware's console.
void GiveScreenToRom(CheckState& S);
void HoldRomScreen(CheckState& S);
void GiveScreenBack(CheckState& S);

// legacy_calls.cpp: everything that runs real-mode code, from the facility's start to its end.
void RunLegacyCode(CheckState& S);
