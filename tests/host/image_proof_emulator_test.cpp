// The guard of the proof's instruction model: an independent emulator (unicorn) runs the real
// image's operations, and single instructions of every kind the model handles, on random and
// boundary inputs; the symbolic executor, given the same concrete input, must end in the same
// place with the same registers, flags and stores.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <span>
#include <stdexcept>

#include "test_files.h"
#include "operation_proof.h"

using namespace image_proof;

namespace {


// Runs the same x86 code on the same concrete registers, flags and memory through unicorn and
// through the symbolic executor, then compares where each stops and what it leaves. Machine holds
// the shared input: Put writes bytes both to the emulator's pages and to a map from which Memory
// builds the executor's z3 array. Run returns the emulator's Outcome; ConcreteState builds the
// executor's start, and Concrete turns its end state into an Outcome to compare. Two tests run
// whole operations of the built images at two bases each, and two run single instructions from
// tables. Memory both sides read must go in through Put first.
constexpr int UnicornRegister[RegisterCount] = {
    UC_X86_REG_RAX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RBX, UC_X86_REG_RSP, UC_X86_REG_RBP,
    UC_X86_REG_RSI, UC_X86_REG_RDI, UC_X86_REG_R8,  UC_X86_REG_R9,  UC_X86_REG_R10, UC_X86_REG_R11,
    UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14, UC_X86_REG_R15};
// IA32 has the first eight, 32 bits wide.
constexpr int UnicornRegister32[8] = {UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_EBX,
                                      UC_X86_REG_ESP, UC_X86_REG_EBP, UC_X86_REG_ESI, UC_X86_REG_EDI};

using Registers = std::array<uint64_t, RegisterCount>;

// One memory write. The comparison goes element by element, so two runs agree only when the order,
// width and address of their stores match as well as the values.
struct Written {
  uint64_t Address;
  unsigned Width;
  uint64_t Value;
  bool operator==(const Written&) const = default;
};

// Where a run stopped and what it left.
struct Outcome {
  uint64_t Rip = 0;
  // On IA32 the values are zero-extended from 32 bits and the entries past the first eight stay
  // zero, as ConcreteState also sets them.
  Registers Regs{};
  uint64_t Flags = 0;  // RFLAGS
  std::vector<Written> Stores;
  bool operator==(const Outcome&) const = default;
};

std::string Hex(uint64_t V) {
  // Long enough for 0x, sixteen digits and the terminator, 19 characters in all.
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(V));
  return Text;
}

// Built by appending piece by piece: g++ 12 at -O3 reports a false -Wrestrict inside chains of
// std::string operator+ that start from a literal.
std::string Describe(const Outcome& O) {
  std::string Text = "rip ";
  Text.append(Hex(O.Rip));
  for (int R = 0; R < RegisterCount; ++R) Text.append(" ").append(RegisterName(R)).append(" ").append(Hex(O.Regs[R]));
  Text.append(" flags ").append(Hex(O.Flags)).append("; stores:");
  for (const Written& W : O.Stores)
    Text.append(" ").append(std::to_string(W.Width)).append("@").append(Hex(W.Address)).append("=").append(Hex(W.Value));
  return Text;
}

// A memory the emulator and the symbolic executor are both given: pages for the emulator, the
// same bytes (all else zero) for the executor.
class Machine {
 public:
  // Opens an engine in the mode Width asks for and hooks its writes and instructions. The hooks
  // get this object's address as their user data, so a Machine has to stay where it was built, and
  // copying is deleted.
  explicit Machine(unsigned Width = 64) : Width(Width) {
    if (uc_open(UC_ARCH_X86, Width == 32 ? UC_MODE_32 : UC_MODE_64, &Uc) != UC_ERR_OK) throw std::runtime_error("unicorn");
    uc_hook Hook;
    // A range whose begin lies above its end, here 1 to 0, makes unicorn call the hook for every
    // address.
    uc_hook_add(Uc, &Hook, UC_HOOK_MEM_WRITE, reinterpret_cast<void*>(&OnWrite), this, 1, 0);
    uc_hook_add(Uc, &Hook, UC_HOOK_CODE, reinterpret_cast<void*>(&OnCode), this, 1, 0);
  }
  ~Machine() { uc_close(Uc); }
  Machine(const Machine&) = delete;
  Machine& operator=(const Machine&) = delete;

  // unicorn maps whole 4 KiB pages, so Address and Size must be multiples of 0x1000. A failed
  // ASSERT returns from this function only; the caller carries on with the test marked as failed.
  void Map(uint64_t Address, size_t Size) { ASSERT_EQ(uc_mem_map(Uc, Address, Size, UC_PROT_ALL), UC_ERR_OK); }
  // Bytes the code may read: given to both.
  void Put(uint64_t Address, const std::vector<uint8_t>& Bytes) {
    ASSERT_EQ(uc_mem_write(Uc, Address, Bytes.data(), Bytes.size()), UC_ERR_OK);
    // Keyed by byte address, so a later Put over the same place replaces the earlier value here
    // just as it does in the emulator's memory.
    for (size_t I = 0; I < Bytes.size(); ++I) Shared[Address + I] = Bytes[I];
  }
  void Put64(uint64_t Address, uint64_t Value) {
    // The host's byte order is copied as it is, which matches what x86 code loads when the host is
    // little-endian.
    std::vector<uint8_t> B(8);
    std::memcpy(B.data(), &Value, 8);
    Put(Address, B);
  }
  void Put32(uint64_t Address, uint32_t Value) {
    std::vector<uint8_t> B(4);
    std::memcpy(B.data(), &Value, 4);
    Put(Address, B);
  }
  // Code: the emulator's only (the executor decodes it itself).
  void PutCode(uint64_t Address, const std::vector<uint8_t>& Bytes) {
    // These bytes stay out of Shared, so a load the executor makes from such an address gives zero
    // unless Put has also written there.
    ASSERT_EQ(uc_mem_write(Uc, Address, Bytes.data(), Bytes.size()), UC_ERR_OK);
  }

  // Runs from Start until it reaches an instruction in [StopLow, StopHigh), or for MaxSteps
  // instructions.
  Outcome Run(uint64_t Start, const Registers& Regs, uint64_t Flags, uint64_t StopLow, uint64_t StopHigh,
              unsigned MaxSteps = 64) {
    if (Width == 32) {
      // This mode has eight general registers; bits above 31 in Regs are dropped by the cast.
      for (int R = 0; R < 8; ++R) {
        const uint32_t V = static_cast<uint32_t>(Regs[R]);
        uc_reg_write(Uc, UnicornRegister32[R], &V);
      }
      const uint32_t F = static_cast<uint32_t>(Flags);
      uc_reg_write(Uc, UC_X86_REG_EFLAGS, &F);
    } else {
      for (int R = 0; R < RegisterCount; ++R) uc_reg_write(Uc, UnicornRegister[R], &Regs[R]);
      uc_reg_write(Uc, UC_X86_REG_RFLAGS, &Flags);
    }
    // OnCode reads these bounds and OnWrite appends to Stores while the emulator runs, so both are
    // reset before uc_emu_start. The emulator's memory is not reset: what one run stores is still
    // there in the next.
    Low = StopLow;
    High = StopHigh;
    Stores.clear();
    // The two zeros are the end address and the timeout, so what ends a run here is OnCode's stop
    // or the instruction count. With StopLow equal to StopHigh no address lies in the interval,
    // and the count alone decides.
    const uc_err E = uc_emu_start(Uc, Start, 0, 0, MaxSteps);
    Outcome O;
    // EXPECT, because ASSERT returns without a value and so cannot be used in a function that
    // returns an Outcome.
    EXPECT_EQ(E, UC_ERR_OK) << uc_strerror(E);
    if (Width == 32) {
      // As wide as the registers read into it, so each read fills it whole; the assignments to O
      // then widen it with zeros.
      uint32_t V = 0;
      uc_reg_read(Uc, UC_X86_REG_EIP, &V);
      O.Rip = V;
      for (int R = 0; R < 8; ++R) {
        uc_reg_read(Uc, UnicornRegister32[R], &V);
        O.Regs[R] = V;
      }
      uc_reg_read(Uc, UC_X86_REG_EFLAGS, &V);
      O.Flags = V;
    } else {
      uc_reg_read(Uc, UC_X86_REG_RIP, &O.Rip);
      for (int R = 0; R < RegisterCount; ++R) uc_reg_read(Uc, UnicornRegister[R], &O.Regs[R]);
      uc_reg_read(Uc, UC_X86_REG_RFLAGS, &O.Flags);
    }
    O.Stores = Stores;
    return O;
  }

  // The same memory for the executor.
  z3::expr Memory(z3::context& C) const {
    // One z3 store for each shared byte over an array of zeros. Addresses are Width bits wide, the
    // sort the executor's own addresses must have to index it.
    z3::expr M = z3::const_array(C.bv_sort(Width), C.bv_val(0, 8));
    for (const auto& [Address, Byte] : Shared) M = z3::store(M, C.bv_val(Address, Width), C.bv_val(Byte, 8));
    return M;
  }
  unsigned Width;

 private:
  static void OnWrite(uc_engine*, uc_mem_type, uint64_t Address, int Size, int64_t Value, void* Self) {
    uint64_t V = static_cast<uint64_t>(Value);
    // The value arrives sign-extended or with unrelated upper bits, so it is cut to the store's
    // width: a one-byte store of -1 becomes 0xFF. Eight bytes skip the mask, since a shift by 64
    // is undefined.
    if (Size < 8) V &= (uint64_t{1} << (Size * 8)) - 1;
    static_cast<Machine*>(Self)->Stores.push_back({Address, static_cast<unsigned>(Size), V});
  }
  static void OnCode(uc_engine* Uc, uint64_t Address, uint32_t, void* Self) {
    Machine& M = *static_cast<Machine*>(Self);
    // The hook runs before the instruction at Address does, so stopping here leaves rip on the
    // landing address with nothing there executed. That page must still be mapped, or the fetch
    // would end the run with an error.
    if (Address >= M.Low && Address < M.High) uc_emu_stop(Uc);
  }

  uc_engine* Uc = nullptr;
  // Filled by Put alone. Stores made by the emulated code are not carried over, so a caller that
  // needs both memories equal again has to Put the bytes back.
  std::map<uint64_t, uint8_t> Shared;
  std::vector<Written> Stores;
  uint64_t Low = 0, High = 0;
};

// The executor's state for the same concrete input.
MachineState ConcreteState(z3::context& C, const Machine& M, const Registers& Regs, uint64_t Flags, uint64_t Base) {
  MachineState S(C, M.Memory(C), C.bv_val(Base, M.Width), M.Width);
  // The model has all sixteen registers at either width. On IA32 the upper eight get zero, the
  // value Run reports for them, and without that each comparison would differ.
  for (int R = 0; R < RegisterCount; ++R)
    S.Regs[R] = M.Width == 32 ? C.bv_val(R < 8 ? Regs[R] & 0xFFFFFFFF : 0, 32) : C.bv_val(Regs[R], 64);
  for (int F = 0; F < FlagCount; ++F) S.Flags[F] = C.bool_val((Flags >> FlagBit[F]) & 1);
  return S;
}

// The executor's final state as the emulator would report it; flags the model leaves undefined
// are taken from Emulated.
Outcome Concrete(const MachineState& S, uint64_t Rip, const Outcome& Emulated) {
  Outcome O;
  O.Rip = Rip;
  // A register that does not reduce to a number gets a conspicuous marker, so leftover symbolic
  // terms show up as a mismatch with the emulator rather than being skipped.
  for (int R = 0; R < RegisterCount; ++R) O.Regs[R] = Numeral(S.Regs[R]).value_or(0xBAD0BAD0BAD0BAD0);
  // The emulator's flags are the starting point, and the loop overwrites just those the model
  // defines. Bits the model has no entry for therefore always compare equal.
  O.Flags = Emulated.Flags;
  for (int F = 0; F < FlagCount; ++F) {
    if (!S.Flags[F]) continue;
    const bool Set = Truth(*S.Flags[F]).value_or(false);
    // For bit 6 with Set true, the mask ~0x40 clears the emulator's bit and 0x40 puts the model's
    // in. With Set false the bit stays clear.
    O.Flags = (O.Flags & ~(uint64_t{1} << FlagBit[F])) | (uint64_t{Set} << FlagBit[F]);
  }
  // The stores before each call, then those after the last; the frame a call keeps is none.
  std::vector<Store> Made;
  for (const Call& Earlier : S.Calls) Made.insert(Made.end(), Earlier.Stores.begin(), Earlier.Stores.end());
  Made.insert(Made.end(), S.Stores.begin(), S.Stores.end());
  for (const Store& St : Made) {
    if (St.Kept) continue;
    // Widened to 64 bits with zeros, as OnWrite reports values: a 4-byte store gains 64 - 32 = 32
    // bits, while an 8-byte one is taken unchanged.
    const z3::expr Value = St.Width < 8 ? z3::zext(St.Value, 64 - St.Width * 8) : St.Value;
    O.Stores.push_back({Numeral(St.Address).value_or(0xBAD), St.Width, Numeral(Value).value_or(0xBAD)});
  }
  return O;
}

// Values that sit on the edges the operations test, beside random ones.
uint64_t Pick(std::mt19937_64& Random) {
  // Neighbours of 0x40000, 0xC0000 and 0x100000, and the ends of the signed and unsigned 32-bit
  // and 64-bit ranges. 0xFFF40000 is 2^32 - 0xC0000, so adding 0xC0000 to it wraps to zero in 32
  // bits.
  static const uint64_t Edges[] = {0,          1,          0x3FFFF,    0x40000,    0x40001,
                                   0xBFFFF,    0xC0000,    0xC0001,    0xFFFFF,    0x100000,
                                   0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFFF40000, 0x100000000,
                                   0x8000000000000000, ~uint64_t{0}};
  // A third of the picks are full 64-bit values, a third lie below 2 MiB, where the range checks
  // are decided, and a third are edges. Uniform 64-bit values alone would hardly ever come near
  // the bounds.
  switch (Random() % 3) {
    case 0: return Random();
    case 1: return Random() % 0x200000;
    default: return Edges[Random() % std::size(Edges)];
  }
}

// ---------------------------------------------------------------------------------------------
// The operations of the real image, loaded at two bases with its relocations applied.

constexpr uint64_t StackPage = 0x7000000000, RecordPage = 0x7000010000, GranularityPage = 0x7000020000,
                   LandingPage = 0x7000030000, PageSize = 0x1000;
// In the page where Run stops, but clear of the landing addresses given to the record's slots,
// which start at 0x10 * Slot. The final rip thus tells a return from a jump, and one slot from
// another.
constexpr uint64_t ReturnAddress = LandingPage + 0x800;

// For each base and operation, 7 * 7 = 49 edge pairs and 40 random cases run on both sides. The
// first disagreement ends the test and prints both outcomes.
TEST(ProofModelGuard, OperationsOfTheImageRunAsTheEmulatorRunsThem) {
  std::string Error;
  const auto Img = pe_image::ParseImage(ReadFileBytes(BRIDGE_IMAGE), Error);
  ASSERT_TRUE(Img) << Error;
  const auto Map = ReadFileBytes(BRIDGE_MAP);
  const auto Layout = LocateOperations(*Img, pe_image::ParseLinkerMap(std::string(Map.begin(), Map.end())), Error);
  ASSERT_TRUE(Layout) << Error;
  std::vector<std::string> Problems;
  const std::vector<uint32_t> Relocations = pe_image::AddressRelocations(*Img, Problems);
  ASSERT_TRUE(Problems.empty());

  // A fixed seed gives the same inputs in each run, so a failure can be repeated.
  std::mt19937_64 Random(20261223);
  const uint64_t Starts[] = {0, 0xBFFFF, 0xC0000, 0xC0001, 0xFFFFF, 0x100000, 0xFFFFFFFF};
  const uint64_t Lengths[] = {0, 1, 0x3FFFF, 0x40000, 0x40001, 0xFFFFFFFF, 0xFFF40001};
  unsigned Runs = 0, Jumps = 0, Stores = 0;
  z3::context C;  // one for every run: a context is slow to tear down
  for (const uint64_t Base : {uint64_t{0x10000000}, uint64_t{0x7F1234560000}}) {
    Machine M;
    // Rounded up to whole pages, as Map needs: a size of 0x5001 becomes 0x6000.
    const uint64_t ImageSize = (Img->SizeOfImage + PageSize - 1) & ~(PageSize - 1);
    M.Map(Base, ImageSize);
    for (const uint64_t Page : {StackPage, RecordPage, GranularityPage, LandingPage}) M.Map(Page, PageSize);
    // Starts as zeros, so whatever part of a section has no bytes in the file reads as zero, as a
    // loader would leave it.
    std::vector<uint8_t> Loaded(ImageSize);
    for (const pe_image::Section& S : Img->Sections)
      if (const auto Raw = Img->Read(S.VirtualAddress, std::min(S.RawSize, S.VirtualSize)))
        std::copy(Raw->begin(), Raw->end(), Loaded.begin() + S.VirtualAddress);
    // Moves each absolute address in the image by the distance between the load base and the
    // preferred one. The sum is unsigned, so it comes out right even when Base is the lower of the
    // two, and memcpy allows sites that are not aligned.
    for (const uint32_t Site : Relocations) {
      uint64_t Value;
      std::memcpy(&Value, Loaded.data() + Site, 8);
      Value += Base - Img->ImageBase;
      std::memcpy(Loaded.data() + Site, &Value, 8);
    }
    M.PutCode(Base, Loaded);
    // The consumed record: each slot a landing address of its own; the reference to it.
    for (unsigned Slot = 0; Slot < 4; ++Slot) M.Put64(RecordPage + 8 * Slot, LandingPage + 0x10 * Slot);
    // Must come after PutCode, which covers the whole image and would overwrite the reference in
    // the emulator. Put also gives it to the executor, which gets no other bytes of the image as
    // memory.
    M.Put64(Base + Layout->ReferenceRva, RecordPage);

    for (size_t Op = 0; Op < OperationNames.size(); ++Op) {
      // The first 49 cases go through each pair of Starts and Lengths once: Case 9 takes Starts[2]
      // = 0xC0000 and Lengths[1] = 1. The 40 after them use Pick.
      for (unsigned Case = 0; Case < std::size(Starts) * std::size(Lengths) + 40; ++Case) {
        Registers Regs;
        for (uint64_t& R : Regs) R = Random();
        const bool Edge = Case < std::size(Starts) * std::size(Lengths);
        const uint64_t Start = Edge ? Starts[Case % std::size(Starts)] : Pick(Random);
        const uint64_t Length = Edge ? Lengths[Case / std::size(Starts)] : Pick(Random);
        // Start and Length are 32-bit arguments whose upper register halves are random, so an
        // operation that used the full register without clearing it would act on that noise.
        Regs[Rdx] = (Random() << 32) | (Start & 0xFFFFFFFF);
        Regs[R8] = (Random() << 32) | (Length & 0xFFFFFFFF);
        // Null in every third case. Otherwise a 4-byte aligned address from 0x100 to 0x4FC into
        // its page, so the store stays inside mapped memory.
        Regs[R9] = Case % 3 == 0 ? 0 : GranularityPage + 0x100 + 4 * (Random() % 0x100);
        // Steps of 8 give stacks both on and off a 16-byte boundary, with room in the page on
        // either side.
        Regs[Rsp] = StackPage + 0x800 - 8 * (Random() % 16);
        M.Put64(Regs[Rsp], ReturnAddress);
        // Fills the slots at 8 to 40 above rsp: the four of the home area and then the fifth
        // argument at 40. Through Put both sides see the same random values.
        for (uint64_t At = 8; At < 48; At += 8) M.Put64(Regs[Rsp] + At, Random());
        // The mask 0x8D5 randomizes the carry, parity, adjust, zero, sign and overflow flags. Bit
        // 1 is set because it always reads as one on x86, and the other bits start clear.
        const uint64_t Flags = 0x2 | (Random() & 0x8D5);

        const Outcome Emulated = M.Run(Base + Layout->OperationRvas[Op], Regs, Flags, LandingPage, LandingPage + PageSize);
        // Explore works from the parsed image by RVA, while the emulator runs the relocated copy;
        // Base in the state is what brings the two to the same absolute addresses.
        const Exploration X =
            Explore(Layout->Code, Layout->OperationRvas[Op], ConcreteState(C, M, Regs, Flags, Base), {});
        ASSERT_EQ(X.Stopped, Exploration::Stop::None) << X.Problem;
        ASSERT_EQ(X.Paths.size(), 1u) << "a concrete input takes one path";
        const Path& P = X.Paths[0];
        // A target that is not a number becomes 0, which lies outside the landing page and so
        // cannot pass for the emulator's rip.
        const Outcome Executed = Concrete(P.Final, Numeral(P.Target).value_or(0), Emulated);
        ASSERT_TRUE(Executed == Emulated) << OperationNames[Op] << " at base " << Hex(Base) << ", Start "
                                              << Hex(Start) << ", Length " << Hex(Length) << "\n  emulator: "
                                              << Describe(Emulated) << "\n  model:    " << Describe(Executed);
        EXPECT_EQ(P.Returns, Emulated.Rip == ReturnAddress);
        ++Runs;
        Jumps += !P.Returns;
        Stores += !Emulated.Stores.empty();
      }
    }
  }
  // The inputs reach every outcome: returns, tail jumps, and Decode's store.
  EXPECT_GT(Runs - Jumps, Runs / 2);
  // These floors keep the test from passing on inputs that all take one way through the code. If
  // the edge tables change, they show whether jumps and stores are still reached.
  EXPECT_GT(Jumps, 40u);
  EXPECT_GT(Stores, 10u);
}

// The IA32 image the same way, in 32-bit mode at two bases below 4 GiB. The consumed operations
// are called, not jumped to: in the emulator each slot holds a small callee of its own that sets
// the scratch registers and returns; in the model the callee's constants are given the same values.
constexpr uint32_t Stack32 = 0x20000000, Record32 = 0x20010000, Granularity32 = 0x20020000, Landing32 = 0x20030000,
                   Callee32 = 0x20040000;
constexpr uint32_t ReturnAddress32 = Landing32 + 0x800;
constexpr uint32_t CalleeEax = 0x11111111, CalleeEcx = 0x22222222, CalleeEdx = 0x33333333;
constexpr uint32_t CalleeOf(unsigned Slot) { return Callee32 + 0x20 * Slot; }

// After a call the model holds the scratch registers as unknowns named eax_call0, ecx_call0 and so
// on by call number. This puts in the values the emulated callee sets, so the state reduces to
// numbers that Concrete can read. The names must match the executor's exactly, or nothing is
// replaced.
MachineState WithCalleeValues(z3::context& C, const MachineState& S) {
  z3::expr_vector From(C), To(C);
  for (unsigned N = 0; N < S.Calls.size(); ++N) {
    const std::string Suffix = "_call" + std::to_string(N);
    for (const auto& [Name, Value] : {std::pair{"eax", CalleeEax}, {"ecx", CalleeEcx}, {"edx", CalleeEdx}}) {
      From.push_back(C.bv_const((Name + Suffix).c_str(), 32));
      To.push_back(C.bv_val(Value, 32));
    }
  }
  // Only the registers and the stores after the last call are rewritten; the calls, their earlier
  // stores and the flags are kept as they were.
  MachineState Out = S;
  for (z3::expr& R : Out.Regs) R = R.substitute(From, To).simplify();
  for (Store& St : Out.Stores) St.Value = St.Value.substitute(From, To).simplify();
  return Out;
}

TEST(ProofModelGuard, Ia32OperationsOfTheImageRunAsTheEmulatorRunsThem) {
  std::string Error;
  const auto Img = pe_image::ParseImage(ReadFileBytes(BRIDGE_IMAGE_IA32), Error);
  ASSERT_TRUE(Img) << Error;
  const auto Map = ReadFileBytes(BRIDGE_MAP_IA32);
  const auto Layout = LocateOperations(*Img, pe_image::ParseLinkerMap(std::string(Map.begin(), Map.end())), Error);
  ASSERT_TRUE(Layout) << Error;
  ASSERT_EQ(Layout->Code.Width, 32u);
  std::vector<std::string> Problems;
  const std::vector<uint32_t> Relocations = pe_image::AddressRelocations(*Img, Problems);
  ASSERT_TRUE(Problems.empty());

  std::mt19937_64 Random(20261225);
  const uint64_t Starts[] = {0, 0xBFFFF, 0xC0000, 0xC0001, 0xFFFFF, 0x100000, 0xFFFFFFFF};
  const uint64_t Lengths[] = {0, 1, 0x3FFFF, 0x40000, 0x40001, 0xFFFFFFFF, 0xFFF40001};
  unsigned Runs = 0;
  std::array<unsigned, 5> Calls{};  // per operation, the runs that called
  z3::context C;
  for (const uint32_t Base : {uint32_t{0x10000000}, uint32_t{0x7FF00000}}) {
    Machine M(32);
    const uint32_t ImageSize = (Img->SizeOfImage + PageSize - 1) & ~uint32_t(PageSize - 1);
    M.Map(Base, ImageSize);
    for (const uint32_t Page : {Stack32, Record32, Granularity32, Landing32, Callee32}) M.Map(Page, PageSize);
    std::vector<uint8_t> Loaded(ImageSize);
    for (const pe_image::Section& S : Img->Sections)
      if (const auto Raw = Img->Read(S.VirtualAddress, std::min(S.RawSize, S.VirtualSize)))
        std::copy(Raw->begin(), Raw->end(), Loaded.begin() + S.VirtualAddress);
    for (const uint32_t Site : Relocations) {
      uint32_t Value;
      std::memcpy(&Value, Loaded.data() + Site, 4);
      Value += Base - static_cast<uint32_t>(Img->ImageBase);
      std::memcpy(Loaded.data() + Site, &Value, 4);
    }
    M.PutCode(Base, Loaded);
    // The consumed record, each slot a callee at a place of its own:
    // movl $CalleeEax, %eax; movl $CalleeEcx, %ecx; movl $CalleeEdx, %edx; retl
    for (unsigned Slot = 0; Slot < 4; ++Slot) {
      M.PutCode(CalleeOf(Slot), {0xB8, 0x11, 0x11, 0x11, 0x11, 0xB9, 0x22, 0x22, 0x22, 0x22, 0xBA, 0x33, 0x33, 0x33,
                                 0x33, 0xC3});
      M.Put32(Record32 + 4 * Slot, CalleeOf(Slot));
    }
    M.Put32(Base + Layout->ReferenceRva, Record32);

    for (size_t Op = 0; Op < OperationNames.size(); ++Op) {
      for (unsigned Case = 0; Case < std::size(Starts) * std::size(Lengths) + 40; ++Case) {
        Registers Regs{};
        for (int R = 0; R < 8; ++R) Regs[R] = Random() & 0xFFFFFFFF;
        const bool Edge = Case < std::size(Starts) * std::size(Lengths);
        const uint32_t Start = static_cast<uint32_t>(Edge ? Starts[Case % std::size(Starts)] : Pick(Random));
        const uint32_t Length = static_cast<uint32_t>(Edge ? Lengths[Case / std::size(Starts)] : Pick(Random));
        const uint32_t Granularity = Case % 3 == 0 ? 0 : Granularity32 + 0x100 + 4 * (Random() % 0x100);
        Regs[Rsp] = Stack32 + 0x800 - 4 * (Random() % 16);
        M.Put32(static_cast<uint32_t>(Regs[Rsp]), ReturnAddress32);
        M.Put32(static_cast<uint32_t>(Regs[Rsp]) + 4, static_cast<uint32_t>(Random()));
        M.Put32(static_cast<uint32_t>(Regs[Rsp]) + 8, Start);
        M.Put32(static_cast<uint32_t>(Regs[Rsp]) + 12, Length);
        M.Put32(static_cast<uint32_t>(Regs[Rsp]) + 16, Granularity);
        M.Put32(static_cast<uint32_t>(Regs[Rsp]) + 20, static_cast<uint32_t>(Random()));
        const uint64_t Flags = 0x2 | (Random() & 0x8D5);

        const Outcome Emulated = M.Run(Base + Layout->OperationRvas[Op], Regs, Flags, Landing32, Landing32 + PageSize);
        MachineState Entry = ConcreteState(C, M, Regs, Flags, Base);
        Entry.PreferredBase = Img->ImageBase;
        const Exploration X = Explore(Layout->Code, Layout->OperationRvas[Op], Entry, {});
        ASSERT_EQ(X.Stopped, Exploration::Stop::None) << X.Problem;
        ASSERT_EQ(X.Paths.size(), 1u) << "a concrete input takes one path";
        const Path& P = X.Paths[0];
        const MachineState Final = WithCalleeValues(C, P.Final);
        const Outcome Executed = Concrete(Final, Numeral(P.Target).value_or(0), Emulated);
        ASSERT_TRUE(Executed == Emulated) << OperationNames[Op] << " at base " << Hex(Base) << ", Start "
                                              << Hex(Start) << ", Length " << Hex(Length) << "\n  emulator: "
                                              << Describe(Emulated) << "\n  model:    " << Describe(Executed);
        EXPECT_EQ(P.Returns, Emulated.Rip == ReturnAddress32);
        // Decode calls slot 0, Lock slot 1, UnLock slot 3.
        for (const Call& Made : P.Final.Calls) EXPECT_EQ(Numeral(Made.Target), CalleeOf(Op == 0 ? 0 : Op == 1 ? 1 : 3));
        ++Runs;
        Calls[Op] += !P.Final.Calls.empty();
        EXPECT_TRUE(P.Returns) << "IA32 code calls where x86-64 code jumps";
      }
    }
  }
  // The inputs reach every outcome: returns, and the calls of Decode, Lock and UnLock.
  EXPECT_GT(Runs - Calls[0] - Calls[1] - Calls[3], Runs / 2);
  for (const size_t Op : {0, 1, 3}) EXPECT_GT(Calls[Op], 10u) << OperationNames[Op];
  EXPECT_EQ(Calls[2] + Calls[4], 0u);
}

// ---------------------------------------------------------------------------------------------
// One instruction at a time: each kind the model handles, on random register values and flags.

constexpr uint64_t CodePage = 0x40000000, DataPage = CodePage + PageSize, Landing = CodePage + 2 * PageSize;

// A row of the instruction tables: the bytes, their expected text, and the registers or memory
// that need an address, because a random value there would fault in the emulator.
struct SingleInstruction {
  std::vector<uint8_t> Bytes;
  const char* Text;                       // as the model's decoder prints it
  // Stack instructions must list Rsp here, since they read or write through it without naming it
  // as an operand.
  std::vector<int> Addresses = {};        // registers that point into the data page
  // Written after the address registers are set, so each register named here must also be in
  // Addresses.
  std::vector<std::pair<int, int64_t>> LandingAt = {};  // memory at register + offset holds the landing address
  int LandingIn = -1;                     // a register that holds the landing address
  bool RipRelative = false;               // its displacement is set to reach the data page
};

// Rows are decoded at offset 0, so a branch's text gives its target from there: the two bytes of
// jb with displacement 2 end at 2 and reach 4.
const SingleInstruction Instructions[] = {
    {{0x4D, 0x85, 0xC9}, "testq %r9, %r9"},
    {{0x85, 0xC0}, "testl %eax, %eax"},
    {{0x81, 0xFA, 0x00, 0x00, 0x0C, 0x00}, "cmpl $0xc0000, %edx"},
    {{0x48, 0x81, 0xF9, 0x00, 0x00, 0x04, 0x00}, "cmpq $0x40000, %rcx"},
    {{0x48, 0x39, 0xC1}, "cmpq %rax, %rcx"},
    {{0x72, 0x02}, "jb 4"},
    {{0x77, 0x02}, "ja 4"},
    {{0x74, 0x02}, "je 4"},
    {{0x75, 0x02}, "jne 4"},
    {{0x73, 0x02}, "jae 4"},
    {{0x76, 0x02}, "jbe 4"},
    {{0x7F, 0x02}, "jg 4"},
    {{0x7E, 0x02}, "jle 4"},
    {{0x7C, 0x02}, "jl 4"},
    {{0x7D, 0x02}, "jge 4"},
    {{0x78, 0x02}, "js 4"},
    {{0x7A, 0x02}, "jp 4"},
    {{0x70, 0x02}, "jo 4"},
    {{0xEB, 0x02}, "jmp 4"},
    {{0x89, 0xD0}, "movl %edx, %eax"},
    {{0x44, 0x89, 0xC1}, "movl %r8d, %ecx"},
    {{0x4D, 0x89, 0xD1}, "movq %r10, %r9"},
    {{0x4C, 0x8B, 0x54, 0x24, 0x28}, "movq 0x28(%rsp), %r10", {Rsp}},
    {{0x48, 0x8B, 0x01}, "movq (%rcx), %rax", {Rcx}},
    {{0x48, 0x8B, 0x41, 0x18}, "movq 0x18(%rcx), %rax", {Rcx}},
    {{0x8B, 0x41, 0x04}, "movl 4(%rcx), %eax", {Rcx}},
    {{0x48, 0x8B, 0x0D, 0x79, 0x17, 0x00, 0x00}, "movq 0x1779(%rip), %rcx", {}, {}, -1, true},
    {{0x41, 0xC7, 0x01, 0x00, 0x00, 0x00, 0x00}, "movl $0, (%r9)", {R9}},
    {{0x41, 0xC7, 0x01, 0x01, 0x00, 0x00, 0x00}, "movl $1, (%r9)", {R9}},
    {{0x48, 0x89, 0x41, 0x08}, "movq %rax, 8(%rcx)", {Rcx}},
    {{0x88, 0x01}, "movb %al, (%rcx)", {Rcx}},
    {{0x48, 0xB8, 0x02, 0, 0, 0, 0, 0, 0, 0x80}, "movabsq $0x8000000000000002, %rax"},
    {{0x48, 0x01, 0xC1}, "addq %rax, %rcx"},
    {{0x01, 0xC1}, "addl %eax, %ecx"},
    {{0x81, 0xC2, 0x00, 0x00, 0xF4, 0xFF}, "addl $0xfff40000, %edx"},
    {{0x48, 0x83, 0xC0, 0xFF}, "addq $-1, %rax"},
    {{0x48, 0x83, 0xEC, 0x28}, "subq $0x28, %rsp"},
    {{0x29, 0xC8}, "subl %ecx, %eax"},
    {{0x31, 0xC0}, "xorl %eax, %eax"},
    {{0x48, 0x09, 0xC8}, "orq %rcx, %rax"},
    {{0x21, 0xD1}, "andl %edx, %ecx"},
    {{0x8D, 0x82, 0x00, 0x00, 0xF4, 0xFF}, "leal -0xc0000(%rdx), %eax"},
    {{0x48, 0x8D, 0x42, 0x01}, "leaq 1(%rdx), %rax"},
    {{0x48, 0x8D, 0x14, 0x88}, "leaq (%rax, %rcx, 4), %rdx"},
    {{0x48, 0x0F, 0x43, 0xC2}, "cmovaeq %rdx, %rax"},
    {{0x49, 0x0F, 0x42, 0xC0}, "cmovbq %r8, %rax"},
    {{0x48, 0x0F, 0x4D, 0xC2}, "cmovgeq %rdx, %rax"},
    {{0x0F, 0x44, 0xC1}, "cmovel %ecx, %eax"},
    {{0x0F, 0x92, 0xC0}, "setb %al"},
    {{0x0F, 0xB6, 0xC0}, "movzbl %al, %eax"},
    {{0x48, 0x63, 0xC1}, "movslq %ecx, %rax"},
    {{0x53}, "pushq %rbx", {Rsp}},
    {{0x5B}, "popq %rbx", {Rsp}},
    {{0x90}, "nop"},
    {{0x48, 0xFF, 0xE0}, "jmpq *%rax", {}, {}, Rax},
    {{0xFF, 0x61, 0x08}, "jmpq *8(%rcx)", {Rcx}, {{Rcx, 8}}},
    {{0xC3}, "retq", {Rsp}, {{Rsp, 0}}},
};

// The same for IA32 code, 32 bits wide: the stack, calls, the carry chains, byte conditions.
const SingleInstruction Instructions32[] = {
    {{0x53}, "pushl %ebx", {Rsp}},
    {{0x5B}, "popl %ebx", {Rsp}},
    {{0xFF, 0x74, 0x24, 0x1C}, "pushl 0x1c(%esp)", {Rsp}},
    {{0x8B, 0x44, 0x24, 0x14}, "movl 0x14(%esp), %eax", {Rsp}},
    {{0x89, 0x74, 0x24, 0x0C}, "movl %esi, 0xc(%esp)", {Rsp}},
    {{0xC7, 0x02, 0x00, 0x00, 0x00, 0x00}, "movl $0, (%edx)", {Rdx}},
    {{0x8D, 0x91, 0x00, 0x00, 0xF4, 0xFF}, "leal -0xc0000(%ecx), %edx"},
    {{0x01, 0xC2}, "addl %eax, %edx"},
    {{0x11, 0xC8}, "adcl %ecx, %eax"},
    {{0x19, 0xC8}, "sbbl %ecx, %eax"},
    {{0x83, 0xD8, 0x00}, "sbbl $0, %eax"},
    {{0x81, 0xFA, 0x01, 0x00, 0x04, 0x00}, "cmpl $0x40001, %edx"},
    {{0x39, 0xF5}, "cmpl %esi, %ebp"},
    {{0x83, 0xC4, 0x10}, "addl $0x10, %esp"},
    {{0x0F, 0x92, 0xC3}, "setb %bl"},
    {{0x0F, 0x93, 0xC0}, "setae %al"},
    {{0x84, 0xDB}, "testb %bl, %bl"},
    {{0x08, 0xC8}, "orb %cl, %al"},
    {{0x88, 0xC3}, "movb %al, %bl"},
    {{0x0F, 0xB6, 0xC0}, "movzbl %al, %eax"},
    {{0x35, 0x03, 0x00, 0x00, 0x80}, "xorl $0x80000003, %eax"},
    {{0x72, 0x02}, "jb 4"},
    {{0x73, 0x02}, "jae 4"},
    {{0x77, 0x02}, "ja 4"},
    {{0xFF, 0xE2}, "jmpl *%edx", {}, {}, Rdx},
    {{0xFF, 0x17}, "calll *(%edi)", {Rdi, Rsp}, {{Rdi, 0}}},
    {{0xFF, 0x51, 0x04}, "calll *4(%ecx)", {Rcx, Rsp}, {{Rcx, 4}}},
    {{0xC3}, "retl", {Rsp}, {{Rsp, 0}}},
};

// Decodes each row, checks its text, then runs it 40 times from random states with one step on
// each side and compares the outcomes. Both widths share it, as the code, data and landing pages
// all lie below 4 GiB.
void EachInstructionRunsAsTheEmulatorRunsIt(unsigned Width, std::span<const SingleInstruction> Table) {
  Machine M(Width);
  M.Map(CodePage, 3 * PageSize);
  // Each instruction at an address of its own: the emulator keeps what it translated.
  M.PutCode(CodePage, std::vector<uint8_t>(PageSize, 0x90));
  uint64_t Address = CodePage;
  std::mt19937_64 Random(7);
  // The data page: 256 random bytes where the address registers point, zero elsewhere.
  std::vector<uint8_t> Data(256);
  for (uint8_t& B : Data) B = static_cast<uint8_t>(Random());
  // Address registers later point from 0x740 to 0x778, so these bytes at 0x700 to 0x7FF cover the
  // pushes below them and the displacements above them.
  M.Put(DataPage + 0x700, Data);
  const Decoder D(Width);
  z3::context C;
  for (const SingleInstruction& T : Table) {
    std::string Error;
    const auto I = D.Decode(T.Bytes, 0, Error);
    ASSERT_TRUE(I) << T.Text << ": " << Error;
    EXPECT_EQ(I->Text, T.Text);
    ASSERT_EQ(I->Bytes.size(), T.Bytes.size()) << T.Text;
    std::vector<uint8_t> Bytes = T.Bytes;
    if (T.RipRelative) {
      // The displacement counts from the end of the instruction. For row 26 at CodePage + 0x680,
      // seven bytes long, it is 0x1780 - 0x687 = 0x10F9, which reaches DataPage + 0x780.
      const int32_t Disp = static_cast<int32_t>(DataPage + 0x780 - (Address + Bytes.size()));
      std::memcpy(Bytes.data() + I->Detail.encoding.disp_offset, &Disp, 4);
    }
    // Decoded again because the displacement may have changed since the text was checked. It stays
    // at offset 0, and the state's base supplies the real address.
    const auto Placed = D.Decode(Bytes, 0, Error);
    ASSERT_TRUE(Placed) << T.Text;
    M.PutCode(Address, Bytes);
    for (unsigned Case = 0; Case < 40; ++Case) {
      Registers Regs;
      for (uint64_t& R : Regs) R = Width == 32 ? Pick(Random) & 0xFFFFFFFF : Pick(Random);
      // Several registers may land close together. With ecx at 0x740 and esp at 0x748, calll
      // *4(%ecx) reads its target from 0x744, the very slot its push then overwrites, so the order
      // of the two is tested as well.
      for (const int R : T.Addresses) Regs[R] = DataPage + 0x740 + 8 * (Random() % 8);
      if (T.LandingIn >= 0) Regs[T.LandingIn] = Landing;
      for (const auto& [R, Offset] : T.LandingAt) {
        if (Width == 32) M.Put32(Regs[R] + Offset, Landing);
        else M.Put64(Regs[R] + Offset, Landing);
      }
      const uint64_t Flags = 0x2 | (Random() & 0x8D5);

      // The empty stop interval leaves the count of 1 to end the run, right after the instruction
      // under test.
      const Outcome Emulated = M.Run(Address, Regs, Flags, 0, 0, 1);
      MachineState S = ConcreteState(C, M, Regs, Flags, Address);
      // Offset 0 stands for Address, the base given to ConcreteState, in line with the offset
      // Placed was decoded at.
      S.Rip = 0;
      const Effect E = Execute(*Placed, S);
      ASSERT_NE(E.Kind, Effect::Kind::Unmodelled) << T.Text << ": " << E.Problem;
      // The fall-through case: Execute has moved S.Rip on. A branch gives offsets instead, which
      // need Address added, while returns, jumps and calls give an absolute target.
      uint64_t Rip = Address + S.Rip;
      if (E.Kind == Effect::Kind::Branch)
        Rip = Address + (Truth(*E.Condition).value() ? E.Taken : E.NotTaken);
      else if (E.Kind == Effect::Kind::Return || E.Kind == Effect::Kind::Jump || E.Kind == Effect::Kind::Call)
        Rip = Numeral(*E.Target).value();
      const Outcome Executed = Concrete(S, Rip, Emulated);
      EXPECT_TRUE(Executed == Emulated) << T.Text << "\n  emulator: " << Describe(Emulated)
                                            << "\n  model:    " << Describe(Executed);
      // The emulated stores changed the emulator's memory but not Shared, and the landing
      // addresses changed both. Writing the 256 bytes again makes the two equal before the next
      // case.
      M.Put(DataPage + 0x700, Data);  // undo the stores
    }
    Address += 0x40;
  }
  // With 0x40 bytes for each row the code page holds 64 rows. A longer table would run into the
  // data page and fails here.
  ASSERT_LE(Address, DataPage);
}

TEST(ProofModelGuard, EachInstructionKindRunsAsTheEmulatorRunsIt) { EachInstructionRunsAsTheEmulatorRunsIt(64, Instructions); }
TEST(ProofModelGuard, EachIa32InstructionKindRunsAsTheEmulatorRunsIt) {
  EachInstructionRunsAsTheEmulatorRunsIt(32, Instructions32);
}

}  // namespace
