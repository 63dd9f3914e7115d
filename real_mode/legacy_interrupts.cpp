#include "legacy_interrupts.h"

#include "../firmware/legacy_8259_protocol.h"
#include "../firmware/timer_arch_protocol.h"
#include "cpu_io.h"

namespace {

// The 8259 pair (Intel 8259A datasheet) as wired in a PC: master at 20h/21h, slave at A0h/A1h on
// the master's IRQ 2.
constexpr UINT16 MasterCommand = 0x20, MasterData = 0x21, SlaveCommand = 0xA0, SlaveData = 0xA1;
constexpr UINT8 Icw1EdgeCascadeIcw4 = 0x11;
constexpr UINT8 Icw3SlaveOnIrq2 = 0x04, Icw3SlaveIdentity = 0x02;
constexpr UINT8 Icw4Mode8086 = 0x01;
constexpr UINT8 Ocw2EndOfInterrupt = 0x20, Ocw3ReadInService = 0x0B, Ocw3ReadRequest = 0x0A;
constexpr UINT8 LegacyMasterBase = 0x08, LegacySlaveBase = 0x70;
// For the call: IRQ 0 (the tick) and IRQ 2 (the slave) open, everything else masked.
constexpr UINT8 CallMasterMask = 0xFA, CallSlaveMask = 0xFF;
constexpr UINT16 CallMask = CallSlaveMask << 8 | CallMasterMask;

// The 8254 (Intel 82C54 datasheet): counter 0 in mode 3 with a count of 65536, the PC's 18.2 Hz.
constexpr UINT16 TimerCounter0 = 0x40, TimerControl = 0x43;
constexpr UINT8 TimerReadBackStatus0 = 0xE2;  // read-back: status only, counter 0
constexpr UINT8 TimerCounter0Mode3 = 0x36;    // counter 0, low then high byte, mode 3, binary
constexpr UINT8 TimerStatusAccess = 0x30;     // 00 until a control word has programmed the counter

// The local APIC (Intel SDM volume 3, chapter 11): its task priority, and its timer's and LINT0's
// LVT entries.
constexpr UINT32 MsrApicBase = 0x1B;
constexpr UINT64 ApicGlobalEnable = 1u << 11, ApicX2Mode = 1u << 10;
constexpr UINT32 TaskPriorityOffset = 0x80, LvtTimerOffset = 0x320, LvtLint0Offset = 0x350;
constexpr UINT32 MsrX2ApicTaskPriority = 0x808, MsrX2ApicLvtTimer = 0x832, MsrX2ApicLvtLint0 = 0x835;
// Priority class 15: the local APIC delivers none of its own interrupts (ExtINT passes regardless).
constexpr UINT32 TaskPriorityBlockAll = 0xF0;
constexpr UINT32 LvtMasked = 1u << 16;
constexpr UINT32 LvtExtInt = 0x700;  // delivery mode ExtINT, unmasked: the 8259 answers the INTA

// A local APIC register: an LVT entry or the task priority.
UINT32 ReadApic(const LegacyInterruptSaved& Apic, UINT32 Offset, UINT32 Msr) {
  if (Apic.X2Apic) return static_cast<UINT32>(ReadMsr(Msr));
  return *reinterpret_cast<volatile UINT32*>(Apic.ApicBase + Offset);
}
void WriteApic(const LegacyInterruptSaved& Apic, UINT32 Offset, UINT32 Msr, UINT32 Value) {
  if (Apic.X2Apic) WriteMsr(Msr, Value);
  else *reinterpret_cast<volatile UINT32*>(Apic.ApicBase + Offset) = Value;
}

void Initialise8259(UINT8 MasterBase, UINT8 SlaveBase) {
  Out8(MasterCommand, Icw1EdgeCascadeIcw4);
  Out8(MasterData, MasterBase);
  Out8(MasterData, Icw3SlaveOnIrq2);
  Out8(MasterData, Icw4Mode8086);
  Out8(SlaveCommand, Icw1EdgeCascadeIcw4);
  Out8(SlaveData, SlaveBase);
  Out8(SlaveData, Icw3SlaveIdentity);
  Out8(SlaveData, Icw4Mode8086);
}

// Non-specific ends of interrupt until nothing is in service (at most one per level); the read
// register goes back to the request register, the 8259's own choice after initialisation.
void AcknowledgeInService(UINT16 Command) {
  for (UINT32 Level = 0; Level < 8; ++Level) {
    Out8(Command, Ocw3ReadInService);
    if (In8(Command) == 0) break;
    Out8(Command, Ocw2EndOfInterrupt);
  }
  Out8(Command, Ocw3ReadRequest);
}

}  // namespace

void FindLegacyInterruptFirmware(EFI_BOOT_SERVICES* Bs, LegacyInterruptFirmware& Firmware) {
  Firmware = {};
  void* Found = nullptr;
  if (Bs->LocateProtocol(&EFI_LEGACY_8259_PROTOCOL_GUID, nullptr, &Found) == EFI_SUCCESS)
    Firmware.Legacy8259 = static_cast<EFI_LEGACY_8259_PROTOCOL*>(Found);
  Found = nullptr;
  if (Bs->LocateProtocol(&EFI_TIMER_ARCH_PROTOCOL_GUID, nullptr, &Found) == EFI_SUCCESS && Found != nullptr) {
    Firmware.Timer = static_cast<EFI_TIMER_ARCH_PROTOCOL*>(Found);
    if (Firmware.Timer->GetTimerPeriod(Firmware.Timer, &Firmware.TimerPeriod) != EFI_SUCCESS) Firmware.TimerPeriod = 0;
  }
}

void EnterLegacyInterrupts(const LegacyInterruptFirmware& Firmware, LegacyInterruptSaved& Saved) {
  Saved = {};
  const UINT64 Base = ReadMsr(MsrApicBase);
  Saved.ApicEnabled = (Base & ApicGlobalEnable) != 0;
  Saved.X2Apic = (Base & ApicX2Mode) != 0;
  Saved.ApicBase = static_cast<UINTN>(Base & 0xFFFFFF000ull);
  if (Saved.ApicEnabled) {
    // A firmware interrupt already pending at the local APIC (its timer's, that came after the
    // TPL was raised) would otherwise reach legacy code at its STI, through a real-mode vector
    // that sends the local APIC no end of interrupt, and block the firmware's timer for good.
    Saved.TaskPriority = ReadApic(Saved, TaskPriorityOffset, MsrX2ApicTaskPriority);
    WriteApic(Saved, TaskPriorityOffset, MsrX2ApicTaskPriority, TaskPriorityBlockAll);
    Saved.LvtTimer = ReadApic(Saved, LvtTimerOffset, MsrX2ApicLvtTimer);
    Saved.LvtLint0 = ReadApic(Saved, LvtLint0Offset, MsrX2ApicLvtLint0);
    WriteApic(Saved, LvtTimerOffset, MsrX2ApicLvtTimer, Saved.LvtTimer | LvtMasked);
    WriteApic(Saved, LvtLint0Offset, MsrX2ApicLvtLint0, LvtExtInt);
  }

  // The 8254 first: programming it may raise IRQ 0's line, and initialising the 8259 after it
  // forgets that edge, so that the first tick comes a whole period later, as on a running PC.
  Out8(TimerControl, TimerReadBackStatus0);
  Saved.TimerStatus = In8(TimerCounter0);
  Out8(TimerControl, TimerCounter0Mode3);
  Out8(TimerCounter0, 0);
  Out8(TimerCounter0, 0);

  Saved.MasterMask = In8(MasterData);
  Saved.SlaveMask = In8(SlaveData);
  if (Firmware.Legacy8259 != nullptr) {
    Firmware.Legacy8259->GetMask(Firmware.Legacy8259, &Saved.LegacyMask, &Saved.LegacyEdgeLevel,
                                 &Saved.ProtectedMask, &Saved.ProtectedEdgeLevel);
    UINT16 Mask = CallMask, EdgeLevel = Saved.LegacyEdgeLevel;
    Firmware.Legacy8259->SetMode(Firmware.Legacy8259, Efi8259LegacyMode, &Mask, &EdgeLevel);
  } else {
    Initialise8259(LegacyMasterBase, LegacySlaveBase);
    Out8(MasterData, CallMasterMask);
    Out8(SlaveData, CallSlaveMask);
  }
}

void LeaveLegacyInterrupts(const LegacyInterruptFirmware& Firmware, const LegacyInterruptSaved& Saved) {
  Out8(MasterData, 0xFF);
  Out8(SlaveData, 0xFF);
  AcknowledgeInService(SlaveCommand);
  AcknowledgeInService(MasterCommand);
  if (Firmware.Legacy8259 != nullptr) {
    UINT16 Mask = Saved.ProtectedMask, EdgeLevel = Saved.ProtectedEdgeLevel;
    Firmware.Legacy8259->SetMode(Firmware.Legacy8259, Efi8259ProtectedMode, &Mask, &EdgeLevel);
  } else {
    Initialise8259(0, 0);
    Out8(MasterData, Saved.MasterMask);
    Out8(SlaveData, Saved.SlaveMask);
  }

  if ((Saved.TimerStatus & TimerStatusAccess) != 0 && Firmware.Timer != nullptr && Firmware.TimerPeriod != 0)
    Firmware.Timer->SetTimerPeriod(Firmware.Timer, Firmware.TimerPeriod);

  if (Saved.ApicEnabled) {
    WriteApic(Saved, LvtLint0Offset, MsrX2ApicLvtLint0, Saved.LvtLint0);
    WriteApic(Saved, LvtTimerOffset, MsrX2ApicLvtTimer, Saved.LvtTimer);
    WriteApic(Saved, TaskPriorityOffset, MsrX2ApicTaskPriority, Saved.TaskPriority);
  }
}
