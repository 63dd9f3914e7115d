#include "real_mode.h"

#include "../firmware/little_endian.h"
#include "../firmware/loaded_image_protocol.h"
#include "../firmware/memory_map.h"
#include "legacy_interrupts.h"
#include "low_memory.h"

extern "C" const UINT8 RealModeBlock[];
extern "C" const UINT8 RealModeBlockEnd[];
extern "C" const RealModeOffsetTable RealModeOffsets;

namespace {

constexpr UINT16 FlagsCleared = 0x0300;  // IF and TF
constexpr UINT16 FlagsReservedOne = 0x0002;
constexpr UINT8 StackFill = 0x5A;
constexpr UINT32 EbdaPages = 1;
constexpr UINT32 SessionPages = EbdaPages + RM_PAGES;
// Free base memory that must stay below the EBDA for legacy code to take from.
constexpr UINT32 BaseMemoryFloor = 0x2000;
// The 8254 ticks at 1193182 Hz over a count of 65536.
constexpr UINT32 TimerHz = 1193182;

constinit EFI_BOOT_SERVICES* Bs = nullptr;
constinit UINT8* Block = nullptr;  // null when no session is open
constinit UINT32 SessionBase = 0;  // the EBDA's page, then the block
constinit bool OwnPageZero = false;
constinit bool LegacyCodeEnded = false;
constinit UINT16 DeadlineTicks = 0;
constinit LegacyInterruptFirmware Firmware = {};
UINT8 SavedLowMemory[LowMemorySize];

// Address 0 is a valid address here: the vector table. The compiler must not see a null pointer
// it may assume is never dereferenced.
volatile UINT8* Linear(UINT32 Address) {
  UINTN Value = Address;
  asm("" : "+r"(Value));
  return reinterpret_cast<volatile UINT8*>(Value);
}

UINT8* At(UINT32 Offset) { return Block + Offset; }
void Store16(UINT32 Offset, UINT16 Value) { ::Store16(At(Offset), Value); }
void Store32(UINT32 Offset, UINT32 Value) { ::Store32(At(Offset), Value); }
UINT16 Load16(UINT32 Offset) { return ::Load16(At(Offset)); }

UINTN ReadCr3() {
  UINTN Value;
  asm volatile("mov %%cr3, %0" : "=r"(Value));
  return Value;
}

// Where the free memory from 4 KiB up ends, by the firmware's memory map; 0 when it gives none.
UINT32 FindFreeLowMemoryEnd() {
  UINTN Size = 0, Key = 0, DescriptorSize = 0;
  UINT32 Version = 0;
  if (Bs->GetMemoryMap(&Size, nullptr, &Key, &DescriptorSize, &Version) != EFI_BUFFER_TOO_SMALL) return 0;
  // Room for the descriptors the pool allocation itself may add.
  Size += 4 * DescriptorSize;
  void* Map = nullptr;
  if (Bs->AllocatePool(EfiBootServicesData, Size, &Map) != EFI_SUCCESS) return 0;
  UINT32 End = 0;
  if (Bs->GetMemoryMap(&Size, static_cast<EFI_MEMORY_DESCRIPTOR*>(Map), &Key, &DescriptorSize, &Version) ==
      EFI_SUCCESS)
    End = FreeLowMemoryEnd(static_cast<const UINT8*>(Map), Size, DescriptorSize);
  Bs->FreePool(Map);
  return End;
}

// The lowest byte of the stack area (guard included) a call changed.
UINT32 LowestStackByteWritten() {
  UINT32 Low = RM_STACK_GUARD;
  while (Low < RM_STACK_TOP && At(Low)[0] == StackFill) ++Low;
  return Low;
}

bool CodeIntact(UINT32 Size) {
  for (UINT32 I = RM_DATA_SIZE; I < Size; ++I)
    if (Block[I] != RealModeBlock[I]) return false;
  return true;
}

RealModeCallResult Call(UINT16 Segment, UINT16 Offset, bool PushFlags, RealModeRegisters& Registers) {
  RealModeCallResult Result{RealModeOutcome::NotStarted, 0, 0, 0, 0, 0, 0};
  if (Block == nullptr || LegacyCodeEnded || UINT64{ReadCr3()} > 0xFFFFFFFFu) return Result;
  Registers.Flags = static_cast<UINT16>((Registers.Flags & ~FlagsCleared) | FlagsReservedOne);
  const auto* In = reinterpret_cast<const UINT8*>(&Registers);
  for (UINT32 I = 0; I < RM_REGISTERS_SIZE; ++I) At(RM_EAX)[I] = In[I];
  Store16(RM_TARGET, Offset);
  Store16(RM_TARGET + 2, Segment);
  At(RM_PUSH_FLAGS)[0] = PushFlags ? 1 : 0;
  At(RM_FAULTED)[0] = 0;
  At(RM_TIMED_OUT)[0] = 0;
  Store16(RM_TICKS_LEFT, DeadlineTicks);
  for (UINT32 I = RM_STACK_GUARD; I < RM_STACK_TOP; ++I) At(I)[0] = StackFill;

  const EFI_TPL Tpl = Bs->RaiseTPL(TPL_HIGH_LEVEL);
  LegacyInterruptSaved Saved;
  EnterLegacyInterrupts(Firmware, Saved);
  const UINT64 Start = ReadTimeStampCounter();
  reinterpret_cast<void (*)()>(Block + RealModeOffsets.Entry)();
  Result.Ticks = ReadTimeStampCounter() - Start;
  LeaveLegacyInterrupts(Firmware, Saved);
  Bs->RestoreTPL(Tpl);

  Result.TimerTicks = static_cast<UINT32>(DeadlineTicks - Load16(RM_TICKS_LEFT));
  const UINT32 Low = LowestStackByteWritten();
  Result.StackBytes = RM_STACK_TOP - Low;
  auto* Out = reinterpret_cast<UINT8*>(&Registers);
  for (UINT32 I = 0; I < RM_REGISTERS_SIZE; ++I) Out[I] = At(RM_EAX)[I];
  if (At(RM_FAULTED)[0] != 0) {
    Result.Outcome = RealModeOutcome::Exception;
    Result.Vector = At(RM_FAULT_VECTOR)[0];
    Result.FaultIp = Load16(RM_FAULT_IP);
    Result.FaultCs = Load16(RM_FAULT_CS);
  } else {
    Result.Outcome = At(RM_TIMED_OUT)[0] != 0 ? RealModeOutcome::TimedOut : RealModeOutcome::Returned;
  }
  // Legacy code that wrote over the stack's guard or the mode switch itself may have written
  // anywhere: none of it runs again.
  if (Low < RM_STACK_FLOOR) Result.Outcome = RealModeOutcome::StackOverflow;
  if (!CodeIntact(static_cast<UINT32>(RealModeBlockEnd - RealModeBlock))) Result.Outcome = RealModeOutcome::BlockOverwritten;
  if (Result.Outcome != RealModeOutcome::Returned && Result.Outcome != RealModeOutcome::Exception)
    LegacyCodeEnded = true;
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

bool RealModeStart(EFI_BOOT_SERVICES* BootServices, UINT32 DeadlineSeconds, RealModeSessionInfo& Info) {
  Bs = BootServices;
  Info = {};
  Info.BlockSize = static_cast<UINT32>(RealModeBlockEnd - RealModeBlock);
  Info.Cr3Below4GiB = UINT64{ReadCr3()} <= 0xFFFFFFFFu;
  if (DeadlineSeconds < 1) DeadlineSeconds = 1;
  if (DeadlineSeconds > RealModeDeadlineMax) DeadlineSeconds = RealModeDeadlineMax;
  Info.DeadlineTicks = (DeadlineSeconds * TimerHz + 0xFFFF) >> 16;
  // The assembler cannot compare the block's size with its layout: a block grown into its vector
  // counts would corrupt itself.
  if (Info.BlockSize > RM_VECTOR_COUNTS) return false;
  Info.FreeLowEnd = FindFreeLowMemoryEnd();
  const UINT32 Size = SessionPages * static_cast<UINT32>(EfiPageSize);
  Info.BlockStatus = EFI_OUT_OF_RESOURCES;
  if (Info.FreeLowEnd < 0x1000 + BaseMemoryFloor + Size) return false;
  EFI_PHYSICAL_ADDRESS Address = Info.FreeLowEnd - Size;
  Info.BlockStatus = Bs->AllocatePages(AllocateAddress, EfiLoaderCode, SessionPages, &Address);
  if (Info.BlockStatus != EFI_SUCCESS) return false;
  if (!Info.Cr3Below4GiB) {
    Bs->FreePages(Address, SessionPages);
    return false;
  }
  SessionBase = static_cast<UINT32>(Address);
  Info.EbdaAddress = SessionBase;
  Info.BlockAddress = SessionBase + EbdaPages * static_cast<UINT32>(EfiPageSize);
  Info.BaseMemoryKiB = static_cast<UINT16>(Info.EbdaAddress / 1024);
  DeadlineTicks = static_cast<UINT16>(Info.DeadlineTicks);
  LegacyCodeEnded = false;
  FindLegacyInterruptFirmware(Bs, Firmware);
  Info.Legacy8259Protocol = Firmware.Legacy8259 != nullptr;

  Block = reinterpret_cast<UINT8*>(static_cast<UINTN>(Info.BlockAddress));
  for (UINT32 I = 0; I < RM_PAGES * EfiPageSize; ++I) Block[I] = I < Info.BlockSize ? RealModeBlock[I] : 0;
  PrepareEbda(reinterpret_cast<UINT8*>(static_cast<UINTN>(Info.EbdaAddress)));
  const UINT32 Base = Info.BlockAddress;
  const auto Segment = static_cast<UINT16>(Base >> 4);
  Store16(RM_REAL_ENTRY, static_cast<UINT16>(RealModeOffsets.RealEntry));
  Store16(RM_REAL_ENTRY + 2, Segment);
  Store32(RM_BASE, Base);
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
  Store32(RM_OWN_GDTR + 6, 0);

  EFI_PHYSICAL_ADDRESS PageZero = 0;
  Info.PageZeroStatus = Bs->AllocatePages(AllocateAddress, EfiBootServicesData, 1, &PageZero);
  OwnPageZero = Info.PageZeroStatus == EFI_SUCCESS;
  UINT8 Prepared[LowMemorySize];
  const LowMemoryHandlers Handlers{Segment,
                                   static_cast<UINT16>(RealModeOffsets.ExceptionStubs),
                                   static_cast<UINT16>(RealModeOffsets.IrqStubs),
                                   static_cast<UINT16>(RealModeOffsets.StubSize),
                                   static_cast<UINT16>(RealModeOffsets.SlaveIrq),
                                   static_cast<UINT16>(RealModeOffsets.TimerHook),
                                   static_cast<UINT16>(RealModeOffsets.Unhandled)};
  PrepareLowMemory(Prepared, Handlers, Info.BaseMemoryKiB, static_cast<UINT16>(Info.EbdaAddress >> 4));
  volatile UINT8* Low = Linear(0);
  for (UINT32 I = 0; I < LowMemorySize; ++I) {
    SavedLowMemory[I] = Low[I];
    Low[I] = Prepared[I];
  }
  return true;
}

void RealModeEnd() {
  if (Block == nullptr) return;
  volatile UINT8* Low = Linear(0);
  for (UINT32 I = 0; I < LowMemorySize; ++I) Low[I] = SavedLowMemory[I];
  if (OwnPageZero) Bs->FreePages(0, 1);
  OwnPageZero = false;
  Bs->FreePages(SessionBase, SessionPages);
  Block = nullptr;
}

// SavedLowMemory outlives RealModeEnd, so this can be asked after the session has closed.
bool RealModeLowMemoryRestored() {
  volatile UINT8* Low = Linear(0);
  for (UINT32 I = 0; I < LowMemorySize; ++I)
    if (Low[I] != SavedLowMemory[I]) return false;
  return true;
}

bool RealModeLegacyCodeEnded() { return LegacyCodeEnded; }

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
