/*
 * Runs 16-bit code from UEFI by copying a mode-switch block below 640 KiB and exchanging data with
 * it at fixed offsets. RealModeStart places and fills the block and swaps in a prepared vector
 * table and BIOS data area. RealModeFarCall and RealModeInterrupt both go through Call, which
 * writes registers and target into the block, jumps to its entry and reads the outcome back. A
 * non-null Block marks an open session, which RealModeEnd closes. Calls share the one block and
 * its stack, so they must not overlap.
 */
#include "real_mode.h"

#include "../firmware/loaded_image_protocol.h"
#include "low_memory.h"

extern "C" const UINT8 RealModeBlock[];
extern "C" const UINT8 RealModeBlockEnd[];
extern "C" const RealModeOffsetTable RealModeOffsets;

namespace {

// Below the EBDA a PC BIOS would keep at 640 KiB, and wholly inside one 64 KiB real-mode segment.
constexpr EFI_PHYSICAL_ADDRESS BlockCeiling = 0x9FFFF;
constexpr UINT16 FlagsCleared = 0x0300;  // IF and TF
constexpr UINT16 FlagsReservedOne = 0x0002;
constexpr UINT32 MsrApicBase = 0x1B;
constexpr UINT32 MsrX2ApicLvtTimer = 0x832;
constexpr UINT32 ApicLvtTimerOffset = 0x320;
constexpr UINT32 LvtMasked = 1u << 16;
constexpr UINT8 StackFill = 0x5A;

constinit EFI_BOOT_SERVICES* Bs = nullptr;
constinit UINT8* Block = nullptr;  // null when no session is open
constinit bool OwnPageZero = false;
UINT8 SavedLowMemory[LowMemorySize];

// Address 0 is a valid address here: the vector table. The compiler must not see a null pointer
// it may assume is never dereferenced.
volatile UINT8* Linear(UINT32 Address) {
  UINTN Value = Address;
  asm("" : "+r"(Value));
  return reinterpret_cast<volatile UINT8*>(Value);
}

UINT8* At(UINT32 Offset) { return Block + Offset; }
// Stored byte by byte, low byte first, so Offset needs no alignment: the table base at RM_OWN_GDTR
// + 2 lies at 0x42, which is not a multiple of 4.
void Store16(UINT32 Offset, UINT16 Value) {
  At(Offset)[0] = static_cast<UINT8>(Value);
  At(Offset)[1] = static_cast<UINT8>(Value >> 8);
}
void Store32(UINT32 Offset, UINT32 Value) {
  Store16(Offset, static_cast<UINT16>(Value));
  Store16(Offset + 2, static_cast<UINT16>(Value >> 16));
}
UINT16 Load16(UINT32 Offset) { return static_cast<UINT16>(At(Offset)[0] | At(Offset)[1] << 8); }

UINT64 ReadMsr(UINT32 Msr) {
  UINT32 Low, High;
  asm volatile("rdmsr" : "=a"(Low), "=d"(High) : "c"(Msr));
  return UINT64{High} << 32 | Low;
}
void WriteMsr(UINT32 Msr, UINT64 Value) {
  asm volatile("wrmsr" : : "c"(Msr), "a"(static_cast<UINT32>(Value)), "d"(static_cast<UINT32>(Value >> 32)));
}

UINTN ReadCr3() {
  UINTN Value;
  asm volatile("mov %%cr3, %0" : "=r"(Value));
  return Value;
}

// The local APIC timer's LVT entry, masked for the length of a call and then given back.
struct ApicTimer {
  bool Present = false, X2Apic = false;
  volatile UINT32* Lvt = nullptr;
  UINT32 Saved = 0;

  void Mask() {
    const UINT64 Base = ReadMsr(MsrApicBase);
    Present = (Base & (1u << 11)) != 0;
    if (!Present) return;
    X2Apic = (Base & (1u << 10)) != 0;
    if (X2Apic) {
      // In x2APIC mode a register is an MSR at 0x800 plus its memory offset / 16: 0x320 / 16 =
      // 0x32, hence 0x832.
      Saved = static_cast<UINT32>(ReadMsr(MsrX2ApicLvtTimer));
      WriteMsr(MsrX2ApicLvtTimer, Saved | LvtMasked);
    } else {
      // The low 12 bits of the MSR are flags, not address: 0xFEE00900 gives the page 0xFEE00000
      // and the entry at 0xFEE00320.
      Lvt = reinterpret_cast<volatile UINT32*>(static_cast<UINTN>((Base & 0xFFFFFF000ull) + ApicLvtTimerOffset));
      Saved = *Lvt;
      *Lvt = Saved | LvtMasked;
    }
  }
  // Writes the whole saved entry back, so a timer that was masked before the call stays masked.
  void Restore() {
    if (!Present) return;
    if (X2Apic) WriteMsr(MsrX2ApicLvtTimer, Saved);
    else *Lvt = Saved;
  }
};

RealModeCallResult Call(UINT16 Segment, UINT16 Offset, bool PushFlags, RealModeRegisters& Registers) {
  RealModeCallResult Result{RealModeOutcome::NotStarted, 0, 0, 0, 0, 0};
  // CR3 is tested again because it may have changed since RealModeStart. Registers stays untouched
  // on this path.
  if (Block == nullptr || UINT64{ReadCr3()} > 0xFFFFFFFFu) return Result;
  Registers.Flags = static_cast<UINT16>((Registers.Flags & ~FlagsCleared) | FlagsReservedOne);
  const auto* In = reinterpret_cast<const UINT8*>(&Registers);
  for (UINT32 I = 0; I < RM_REGISTERS_SIZE; ++I) At(RM_EAX)[I] = In[I];
  Store16(RM_TARGET, Offset);
  Store16(RM_TARGET + 2, Segment);
  At(RM_PUSH_FLAGS)[0] = PushFlags ? 1 : 0;
  // Cleared so that a fault recorded by an earlier call is not taken for one of this call.
  At(RM_FAULTED)[0] = 0;
  // Paints the stack so that its use can be measured after the call.
  for (UINT32 I = RM_STACK_FLOOR; I < RM_STACK_TOP; ++I) At(I)[0] = StackFill;

  ApicTimer Timer;
  Timer.Mask();
  const UINT64 Start = ReadTimeStampCounter();
  reinterpret_cast<void (*)()>(Block + RealModeOffsets.Entry)();
  Result.Ticks = ReadTimeStampCounter() - Start;
  Timer.Restore();
  // Scans up from the floor to the deepest byte that changed: if that is at 0x3FE0, the call used
  // 0x3FF0 - 0x3FE0 = 16 bytes. Pushed bytes equal to the fill at the deep end do not count.
  UINT32 Low = RM_STACK_FLOOR;
  while (Low < RM_STACK_TOP && At(Low)[0] == StackFill) ++Low;
  Result.StackBytes = RM_STACK_TOP - Low;

  auto* Out = reinterpret_cast<UINT8*>(&Registers);
  // Copied back for both outcomes, so the caller's input registers are overwritten after an
  // exception too.
  for (UINT32 I = 0; I < RM_REGISTERS_SIZE; ++I) Out[I] = At(RM_EAX)[I];
  if (At(RM_FAULTED)[0] != 0) {
    Result.Outcome = RealModeOutcome::Exception;
    Result.Vector = At(RM_FAULT_VECTOR)[0];
    Result.FaultIp = Load16(RM_FAULT_IP);
    Result.FaultCs = Load16(RM_FAULT_CS);
  } else {
    Result.Outcome = RealModeOutcome::Returned;
  }
  return Result;
}

}  // namespace

UINT64 ReadTimeStampCounter() {
  UINT32 Low, High;
  asm volatile("rdtsc" : "=a"(Low), "=d"(High));
  return UINT64{High} << 32 | Low;
}

UINT8 RealModeByte(UINT32 Address) { return *Linear(Address); }
UINT16 RealModeWord(UINT32 Address) {
  return static_cast<UINT16>(*Linear(Address) | *Linear(Address + 1) << 8);
}

bool RealModeStart(EFI_BOOT_SERVICES* BootServices, RealModeSessionInfo& Info) {
  Bs = BootServices;
  Info = {};
  Info.BlockSize = static_cast<UINT32>(RealModeBlockEnd - RealModeBlock);
  Info.Cr3Below4GiB = UINT64{ReadCr3()} <= 0xFFFFFFFFu;
  // In and out: the highest address the block may reach goes in, the block's base comes back.
  EFI_PHYSICAL_ADDRESS Address = BlockCeiling;
  Info.BlockStatus = Bs->AllocatePages(AllocateMaxAddress, EfiLoaderCode, RM_PAGES, &Address);
  if (Info.BlockStatus != EFI_SUCCESS) return false;
  Info.BlockAddress = static_cast<UINT32>(Address);
  if (!Info.Cr3Below4GiB) {
    Bs->FreePages(Address, RM_PAGES);
    return false;
  }
  Block = reinterpret_cast<UINT8*>(static_cast<UINTN>(Address));
  // Zeroing the rest of the four pages also starts the vector counts and the teletype text empty.
  for (UINT32 I = 0; I < RM_PAGES * 4096; ++I) Block[I] = I < Info.BlockSize ? RealModeBlock[I] : 0;
  const UINT32 Base = Info.BlockAddress;
  // Exact because pages are 4 KiB aligned: a base of 0x9B000 gives segment 0x9B00.
  const auto Segment = static_cast<UINT16>(Base >> 4);
  Store16(RM_REAL_ENTRY, static_cast<UINT16>(RealModeOffsets.RealEntry));
  Store16(RM_REAL_ENTRY + 2, Segment);
  Store32(RM_BASE, Base);
  // The limit is the last byte of 256 vectors of 4 bytes: 256 * 4 - 1 = 0x3FF.
  Store16(RM_REAL_IDTR, 0x3FF);
  Store32(RM_REAL_IDTR + 2, 0);
  UINT64 Gdt[RM_GDT_ENTRIES];
  BuildModeSwitchGdt(Gdt, Base);
  for (UINT32 Entry = 0; Entry < RM_GDT_ENTRIES; ++Entry) {
    Store32(RM_GDT + Entry * 8, static_cast<UINT32>(Gdt[Entry]));
    Store32(RM_GDT + Entry * 8 + 4, static_cast<UINT32>(Gdt[Entry] >> 32));
  }
  Store16(RM_OWN_GDTR, RM_GDT_ENTRIES * 8 - 1);
  Store32(RM_OWN_GDTR + 2, Base + RM_GDT);
  // Upper half of the 64-bit base that a descriptor-table load reads in 64-bit mode; zero, as the
  // block lies below 1 MiB.
  Store32(RM_OWN_GDTR + 6, 0);

  EFI_PHYSICAL_ADDRESS PageZero = 0;
  Info.PageZeroStatus = Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &PageZero);
  // A refusal does not end the session; it only means that RealModeEnd must not free the page.
  OwnPageZero = Info.PageZeroStatus == EFI_SUCCESS;
  UINT8 Prepared[LowMemorySize];
  // Dividing the stubs' total size by their number gives the distance between them, so they must
  // all be equally long.
  PrepareLowMemory(Prepared, {Segment, static_cast<UINT16>(RealModeOffsets.ExceptionStubs),
                              static_cast<UINT16>(RealModeOffsets.ExceptionStubsSize / ExceptionVectors),
                              static_cast<UINT16>(RealModeOffsets.Unhandled)});
  volatile UINT8* Low = Linear(0);
  for (UINT32 I = 0; I < LowMemorySize; ++I) {
    // Each byte is saved before it is overwritten, as RealModeEnd has no other copy to restore
    // from.
    SavedLowMemory[I] = Low[I];
    Low[I] = Prepared[I];
  }
  return true;
}

void RealModeEnd() {
  if (Block == nullptr) return;
  volatile UINT8* Low = Linear(0);
  // Restored while page 0 and the block are still held; once freed, the firmware may reuse them.
  for (UINT32 I = 0; I < LowMemorySize; ++I) Low[I] = SavedLowMemory[I];
  if (OwnPageZero) Bs->FreePages(0, 1);
  OwnPageZero = false;
  Bs->FreePages(reinterpret_cast<UINTN>(Block), RM_PAGES);
  Block = nullptr;
}

// SavedLowMemory outlives RealModeEnd, so this can be asked after the session has closed.
bool RealModeLowMemoryRestored() {
  volatile UINT8* Low = Linear(0);
  for (UINT32 I = 0; I < LowMemorySize; ++I)
    if (Low[I] != SavedLowMemory[I]) return false;
  return true;
}

RealModeCallResult RealModeFarCall(UINT16 Segment, UINT16 Offset, RealModeRegisters& Registers) {
  return Call(Segment, Offset, false, Registers);
}

RealModeCallResult RealModeInterrupt(UINT8 Vector, RealModeRegisters& Registers) {
  // Each entry holds the offset, then the segment: vector 0x10 is read from 0x40 and 0x42. Flags
  // are pushed because a handler ends with IRET, which pops them after IP and CS.
  const UINT32 Target = RealModeWord(Vector * 4u) | static_cast<UINT32>(RealModeWord(Vector * 4u + 2)) << 16;
  return Call(static_cast<UINT16>(Target >> 16), static_cast<UINT16>(Target), true, Registers);
}

UINT32 RealModeUnhandledCount() { return Block == nullptr ? 0 : At(RM_UNHANDLED_COUNT)[0]; }

// The count can pass RM_UNHANDLED_KEPT, so a reader must stop at the smaller of the two.
const RealModeUnhandledCall* RealModeUnhandledCalls() {
  return reinterpret_cast<const RealModeUnhandledCall*>(At(RM_UNHANDLED_LOG));
}

UINT32 RealModeUnhandledCountOf(UINT8 Vector) { return Block == nullptr ? 0 : At(RM_VECTOR_COUNTS)[Vector]; }

const char* RealModeTeletype(UINT32* Length) {
  *Length = Block == nullptr ? 0 : Load16(RM_TELETYPE_LENGTH);
  return reinterpret_cast<const char*>(At(RM_TELETYPE));
}

// Resets counts and length only; old records and text stay in the block but no longer count as
// present.
void RealModeForgetUnhandled() {
  if (Block == nullptr) return;
  At(RM_UNHANDLED_COUNT)[0] = 0;
  Store16(RM_TELETYPE_LENGTH, 0);
  for (UINT32 I = 0; I < 256; ++I) At(RM_VECTOR_COUNTS)[I] = 0;
}
