// Calls into real-mode code from UEFI: a far call or an INT n with a register block in and out,
// through a mode-switch block below 640 KiB. A session prepares low memory as legacy code
// expects it (the vector table at 0, the BIOS data area at 0x400 with the base memory size and
// an EBDA, see low_memory.h) and gives it back at its end; between its start and end every call
// sees what the calls before it left there (a ROM's init hooks INT 10h, later calls use it).
//
// Each call runs at TPL_HIGH_LEVEL with the interrupt hardware as a PC BIOS has it: the 8259 pair
// at vector bases 08h and 70h with IRQ 0 (and the cascade) unmasked, the 8254 ticking IRQ 0 at
// 18.2 Hz, the local APIC passing the 8259's interrupts through (LINT0 as ExtINT), its own
// timer masked and its task priority raised above every interrupt of its own. A tick handler counts the BIOS tick at 40:6Ch and ends a call still running at
// the session's deadline; the other hardware vectors get an end of interrupt. Afterwards the
// firmware gets its interrupt hardware back (see legacy_interrupts.h). A CPU exception in real
// mode ends the call with the vector and address instead of hanging.
#pragma once
#include "../firmware/efi_boot_services.h"
#include "real_mode_layout.h"

struct RealModeRegisters {
  UINT32 Eax, Ebx, Ecx, Edx, Esi, Edi, Ebp;
  UINT16 Ds, Es;
  UINT16 Flags;  // IF and TF are cleared before a call; after it, what the code left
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
inline constexpr UINT16 RealModeInterruptFlag = 0x0200;

// Where the assembly's pieces lie in the block, as it lists them after the block.
struct RealModeOffsetTable {
  UINT32 Entry;           // the caller-mode entry
  UINT32 RealEntry;       // the real-mode entry, jumped to with CS = block / 16
  UINT32 ExceptionStubs;  // vectors 0-7, one stub each
  UINT32 IrqStubs;        // vectors 08h-0Fh: IRQ 0-7, or CPU exceptions 8-15
  UINT32 StubSize;        // of both kinds of stub
  UINT32 SlaveIrq;        // vectors 70h-77h
  UINT32 TimerHook;       // INT 1Ch, until somebody hooks it
  UINT32 Unhandled;       // every other vector until somebody hooks it
};
static_assert(sizeof(RealModeOffsetTable) == 32);

enum class RealModeOutcome : UINT8 {
  Returned,          // the code returned; registers hold what it left
  Exception,         // a CPU exception in real mode ended the call
  TimedOut,          // still running at the deadline: ended from the tick handler
  StackOverflow,     // the guard below the real-mode stack was written
  BlockOverwritten,  // the mode-switch code no longer reads as it was copied
  NotStarted,        // no session, CR3 above 4 GiB, or legacy code ended for the session
};

struct RealModeCallResult {
  RealModeOutcome Outcome;
  UINT8 Vector;  // of the exception
  UINT16 FaultCs, FaultIp;
  UINT64 Ticks;       // time-stamp counter ticks, down and back included
  UINT32 StackBytes;  // of the block's real-mode stack the call used, the return address included
  UINT32 TimerTicks;  // IRQ 0 ticks that came during the call
};

// What a session found, reserved and set.
struct RealModeSessionInfo {
  UINT32 FreeLowEnd;       // where the free memory from 4 KiB up ended (low_memory.h)
  EFI_STATUS BlockStatus;  // AllocatePages of the EBDA and the block at the top of that memory
  UINT32 EbdaAddress;      // the EBDA's page; the block follows it
  UINT32 BlockAddress;
  UINT16 BaseMemoryKiB;       // as the BIOS data area says: up to the EBDA
  EFI_STATUS PageZeroStatus;  // AllocatePages of page 0 (vector table, BIOS data area)
  bool Cr3Below4GiB;
  bool Legacy8259Protocol;  // the firmware's Legacy 8259 protocol switches the 8259's modes
  UINT32 BlockSize;         // bytes of mode-switch code and data
  UINT32 DeadlineTicks;     // of IRQ 0, for DeadlineSeconds
};

// The deadline's limits, in seconds: the tick counts fit the handler's 16-bit counter.
inline constexpr UINT32 RealModeDeadlineMax = 600;
inline constexpr UINT32 RealModeDeadlineDefault = 5;

// Places the EBDA and the block at the top of the free memory from 4 KiB up, reserves page 0
// where the firmware lets it (it is used either way; the status says which), saves and prepares
// the vector table, BIOS data area and EBDA. A call still running DeadlineSeconds (1 to
// RealModeDeadlineMax) after it started is ended. False when that memory cannot hold the EBDA,
// the block and a first page of free base memory, or CR3 lies above 4 GiB (the way back runs
// through 32-bit code, which loads only 32 bits of it).
bool RealModeStart(EFI_BOOT_SERVICES* BootServices, UINT32 DeadlineSeconds, RealModeSessionInfo& Info);
// Gives back the vector table and BIOS data area as they were, then the pages.
void RealModeEnd();
// True when the vector table and BIOS data area read as they did before the session.
bool RealModeLowMemoryRestored();
// True once a call timed out, overflowed the stack or overwrote the block: no further call of
// the session runs legacy code (they end NotStarted).
bool RealModeLegacyCodeEnded();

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
