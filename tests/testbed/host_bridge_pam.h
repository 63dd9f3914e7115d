// The host bridge's PAM registers as the test application knows them, independently of the
// QEMU provider: PAM0 to PAM6 at a configuration offset of bus 0, device 0, function 0.
#pragma once
#include "../../firmware/efi_types.h"

struct KnownBridge {
  UINT32 Id;  // device << 16 | vendor
  const char* Machine;
  UINT8 Pam0;  // configuration offset of PAM0
};

inline constexpr UINT32 PamRegisters = 7;
// In each 4-bit field: reads from RAM, writes to RAM.
inline constexpr UINT8 PamFieldReadEnable = 0x1, PamFieldWriteEnable = 0x2;

struct PamSnapshot {
  UINT8 Registers[PamRegisters];
};

// 1 check: the host bridge is the q35 or the pc one; says which. Must pass before the rest.
bool IdentifyHostBridge();
UINT8 ReadPam(UINT32 Register);
void WritePam(UINT32 Register, UINT8 Value);
PamSnapshot SavePam();
void SayPam(const char* When);
void SayPamValues(const char* What, const PamSnapshot& Values);
bool SamePamSnapshot(const PamSnapshot& A, const PamSnapshot& B);
// What the registers must hold after a Decode, Lock or UnLock of [Start, Start + Length), below
// 0xF0000: Bits set or cleared in the field of every 16 KiB segment the range touches. PAM1's
// low nibble holds 0xC0000-0xC3FFF, its high nibble the next segment, then PAM2 and so on.
void SetPamFields(PamSnapshot& Pam, UINT32 Start, UINT32 Length, UINT8 Bits, bool Set);
// The field of the segment holding Address, below 0xF0000, in the low nibble.
UINT8 PamFieldAt(const PamSnapshot& Pam, UINT32 Address);
// Writes every register back and reads it back; false if one does not hold what was saved.
bool RestorePam(const PamSnapshot& Saved);
