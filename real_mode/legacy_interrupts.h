// The interrupt hardware around a real-mode call: for the call, as a PC BIOS leaves it for legacy
// code; afterwards, as the firmware had it. Called at TPL_HIGH_LEVEL, so that no firmware timer
// handler runs between a read and the write that gives it back.
//
// The 8259's vector bases cannot be read back. Firmware that drives the 8259 publishes the
// Framework's Legacy 8259 protocol, whose SetMode switches between its bases and the legacy ones;
// without it the pair is given back re-initialised to its reset state (bases 00h), which is what
// firmware that never programmed it (OVMF, whose tick is the local APIC timer) had, with the masks
// read before the call. The 8254's reload value cannot be read either: when the firmware had
// programmed counter 0, its timer driver (the Timer Architectural Protocol) is asked to set its
// period again, which programs its hardware once more.
#pragma once
#include "../firmware/efi_boot_services.h"

struct EFI_LEGACY_8259_PROTOCOL;
struct EFI_TIMER_ARCH_PROTOCOL;

struct LegacyInterruptFirmware {
  EFI_LEGACY_8259_PROTOCOL* Legacy8259;  // null where the firmware has none
  EFI_TIMER_ARCH_PROTOCOL* Timer;
  UINT64 TimerPeriod;  // the timer driver's, in 100 ns units; 0 when unknown or off
};

// What a call changes and gives back.
struct LegacyInterruptSaved {
  UINT8 MasterMask, SlaveMask;
  UINT16 LegacyMask, LegacyEdgeLevel, ProtectedMask, ProtectedEdgeLevel;  // through the protocol
  UINT8 TimerStatus;  // the 8254 counter 0's read-back status
  bool ApicEnabled, X2Apic;
  UINTN ApicBase;
  UINT32 TaskPriority, LvtTimer, LvtLint0;
};

// The firmware's protocols, looked up once for a session.
void FindLegacyInterruptFirmware(EFI_BOOT_SERVICES* BootServices, LegacyInterruptFirmware& Firmware);
// Before the call: the state saved, and the hardware set up for legacy code.
void EnterLegacyInterrupts(const LegacyInterruptFirmware& Firmware, LegacyInterruptSaved& Saved);
// After it: every 8259 interrupt in service acknowledged, the rest given back.
void LeaveLegacyInterrupts(const LegacyInterruptFirmware& Firmware, const LegacyInterruptSaved& Saved);
