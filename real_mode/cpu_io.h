// Port I/O and model-specific registers, for the code that programs the legacy interrupt
// hardware and the tests that read it back.
#pragma once
#include "../firmware/efi_types.h"

inline UINT8 In8(UINT16 Port) {
  UINT8 Value;
  asm volatile("inb %1, %0" : "=a"(Value) : "Nd"(Port));
  return Value;
}
inline void Out8(UINT16 Port, UINT8 Value) { asm volatile("outb %0, %1" : : "a"(Value), "Nd"(Port)); }

inline UINT64 ReadMsr(UINT32 Msr) {
  UINT32 Low, High;
  asm volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Msr));
  return UINT64{High} << 32 | Low;
}
inline void WriteMsr(UINT32 Msr, UINT64 Value) {
  asm volatile("wrmsr" : : "c"(Msr), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32)));
}
