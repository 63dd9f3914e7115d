// EFI_TIMER_ARCH_PROTOCOL of the UEFI Platform Initialization specification (volume 2, the DXE
// architectural protocols): the driver of the firmware's periodic timer. The real-mode facility
// asks it for its period and sets that period again, so that the driver programs its hardware
// once more after legacy code had the 8254 at the rate a PC BIOS gives it.
#pragma once
#include "efi_types.h"

// 26BACCB3-6F42-11D4-BCE7-0080C73C8881
inline constexpr EFI_GUID EFI_TIMER_ARCH_PROTOCOL_GUID = {
    0x26BACCB3, 0x6F42, 0x11D4, {0xBC, 0xE7, 0x00, 0x80, 0xC7, 0x3C, 0x88, 0x81}};

struct EFI_TIMER_ARCH_PROTOCOL;
// Periods in units of 100 ns; 0 is "the timer is off".
using EFI_TIMER_SET_TIMER_PERIOD = EFI_STATUS(EFIAPI*)(EFI_TIMER_ARCH_PROTOCOL* This, UINT64 TimerPeriod);
using EFI_TIMER_GET_TIMER_PERIOD = EFI_STATUS(EFIAPI*)(EFI_TIMER_ARCH_PROTOCOL* This, UINT64* TimerPeriod);

struct EFI_TIMER_ARCH_PROTOCOL {
  void* RegisterHandler;
  EFI_TIMER_SET_TIMER_PERIOD SetTimerPeriod;
  EFI_TIMER_GET_TIMER_PERIOD GetTimerPeriod;
  void* GenerateSoftInterrupt;
};
static_assert(__builtin_offsetof(EFI_TIMER_ARCH_PROTOCOL, SetTimerPeriod) == ByArch(8, 4));
static_assert(__builtin_offsetof(EFI_TIMER_ARCH_PROTOCOL, GetTimerPeriod) == ByArch(16, 8));
static_assert(sizeof(EFI_TIMER_ARCH_PROTOCOL) == ByArch(32, 16));
