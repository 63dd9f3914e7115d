// Calls into real-mode code from UEFI: a far call or an INT n with a register block in and out,
// through a mode-switch block of 4 pages below 1 MiB. A session prepares the vector table and the
// BIOS data area as legacy code expects them at 0 and 0x400, and gives them back at its end;
// between its start and end every call sees what the calls before it left there (a ROM's init
// hooks INT 10h, later calls use it).
//
// Interrupts stay off in real mode and the local APIC timer is masked around each call, so that
// ROM code that executes STI sees no interrupt UEFI would have to take. A CPU exception in real
// mode ends the call with the vector and address instead of hanging.
#pragma once
#include "../firmware/efi_boot_services.h"
#include "real_mode_layout.h"

struct RealModeRegisters {
  UINT32 Eax, Ebx, Ecx, Edx, Esi, Edi, Ebp;
  UINT16 Ds, Es;
  UINT16 Flags;  // IF and TF are cleared before a call
  UINT16 Reserved;
};
static_assert(__builtin_offsetof(RealModeRegisters, Eax) == RM_EAX);
static_assert(__builtin_offsetof(RealModeRegisters, Ebx) == RM_EBX);
static_assert(__builtin_offsetof(RealModeRegisters, Ecx) == RM_ECX);
static_assert(__builtin_offsetof(RealModeRegisters, Edx) == RM_EDX);
static_assert(__builtin_offsetof(RealModeRegisters, Esi) == RM_ESI);
static_assert(__builtin_offsetof(RealModeRegisters, Edi) == RM_EDI);
static_assert(__builtin_offsetof(RealModeRegisters, Ebp) == RM_EBP);
static_assert(__builtin_offsetof(RealModeRegisters, Ds) == RM_DS);
static_assert(__builtin_offsetof(RealModeRegisters, Es) == RM_ES);
static_assert(__builtin_offsetof(RealModeRegisters, Flags) == RM_FLAGS);
static_assert(sizeof(RealModeRegisters) == RM_REGISTERS_SIZE);

// Where the assembly's pieces lie in the block, as it lists them after the block.
struct RealModeOffsetTable {
  UINT32 Entry;           // the caller-mode entry
  UINT32 RealEntry;       // the real-mode entry, jumped to with CS = block / 16
  UINT32 ExceptionStubs;  // vectors 0-15, one stub each
  UINT32 ExceptionStubsSize;
  UINT32 Unhandled;  // every other vector until somebody hooks it
};
static_assert(sizeof(RealModeOffsetTable) == 20);

enum class RealModeOutcome : UINT8 {
  Returned,    // the code returned; registers hold what it left
  Exception,   // a CPU exception in real mode ended the call
  NotStarted,  // no session, or CR3 above 4 GiB
};

struct RealModeCallResult {
  RealModeOutcome Outcome;
  UINT8 Vector;  // of the exception
  UINT16 FaultCs, FaultIp;
  UINT64 Ticks;  // time-stamp counter ticks, down and back included
  UINT32 StackBytes;  // of the block's real-mode stack the call used, the return address included
};

// What a session found and reserved.
struct RealModeSessionInfo {
  EFI_STATUS BlockStatus;  // AllocatePages of the block below 640 KiB
  UINT32 BlockAddress;
  EFI_STATUS PageZeroStatus;  // AllocatePages of page 0 (vector table, BIOS data area)
  bool Cr3Below4GiB;
  UINT32 BlockSize;  // bytes of mode-switch code and data
};

// Allocates and fills the block, reserves page 0 where the firmware lets it (it is used either
// way; the status says which), saves and prepares the vector table and BIOS data area. False
// when the block could not be placed below 640 KiB or CR3 lies above 4 GiB (the way back runs
// through 32-bit code, which loads only 32 bits of it).
bool RealModeStart(EFI_BOOT_SERVICES* BootServices, RealModeSessionInfo& Info);
// Gives back the vector table and BIOS data area as they were, then the pages.
void RealModeEnd();
// True when the vector table and BIOS data area read as they did before the session.
bool RealModeLowMemoryRestored();

RealModeCallResult RealModeFarCall(UINT16 Segment, UINT16 Offset, RealModeRegisters& Registers);
// Through the vector table as it stands now, as the INT instruction would.
RealModeCallResult RealModeInterrupt(UINT8 Vector, RealModeRegisters& Registers);

// Software interrupts that reached no handler since the session started, teletype output apart:
// how many (saturating at 255), and the first RM_UNHANDLED_KEPT as vector and AX.
struct RealModeUnhandledCall {
  UINT8 Vector;
  UINT8 Reserved;
  UINT16 Ax;
};
static_assert(sizeof(RealModeUnhandledCall) == 4);
UINT32 RealModeUnhandledCount();
const RealModeUnhandledCall* RealModeUnhandledCalls();
// Calls of Vector that reached no handler, teletype included (saturating at 255).
UINT32 RealModeUnhandledCountOf(UINT8 Vector);
// What legacy code printed through INT 10h AH=0Eh while nobody handled INT 10h.
const char* RealModeTeletype(UINT32* Length);
// Forgets the unhandled calls so far.
void RealModeForgetUnhandled();

// Reads a byte or word of the first MiB by its linear address (address 0 included).
UINT8 RealModeByte(UINT32 Address);
UINT16 RealModeWord(UINT32 Address);

// Time-stamp counter, for the figures the callers report.
UINT64 ReadTimeStampCounter();
