// x86-64 instructions decoded with capstone and executed over z3 bit-vectors: registers,
// arithmetic flags and a byte-addressed memory. Only the instructions listed in Execute are
// modelled; any other one is reported, never skipped.
#pragma once
#include <capstone/capstone.h>
#include <z3++.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace image_proof {

// General-purpose registers in their encoding order.
enum Register : int { Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15 };
inline constexpr int RegisterCount = 16;
const char* RegisterName(int Index);  // "rax" ... "r15"

// The arithmetic flags, with their bit in RFLAGS.
enum Flag : int { CF, PF, AF, ZF, SF, OF };
inline constexpr int FlagCount = 6;
inline constexpr unsigned FlagBit[FlagCount] = {0, 2, 4, 6, 7, 11};

struct Instruction {
  uint64_t Rva = 0;  // the decoder is given RVAs, so direct branch targets are RVAs too
  std::vector<uint8_t> Bytes;
  unsigned Id = X86_INS_INVALID;
  std::string Text;  // AT&T syntax, as llvm-objdump prints it
  cs_x86 Detail{};   // operands in Intel order: destination first
  uint64_t End() const { return Rva + Bytes.size(); }
};

class Decoder {
 public:
  Decoder();
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // The instruction that starts at Bytes[0], placed at Rva; nullopt and Error when there is none.
  std::optional<Instruction> Decode(std::span<const uint8_t> Bytes, uint64_t Rva, std::string& Error) const;

 private:
  csh Intel = 0, Att = 0;
  bool Open = false;
};

struct Store {
  z3::expr Address;
  unsigned Width;  // bytes
  z3::expr Value;  // Width * 8 bits
};

// A machine state. Code addresses are kept as RVAs; the absolute address of RVA r is Base + r.
// Memory is the memory at entry, only ever read; what was stored since is in Stores, and a load
// takes each byte from the latest store that covers it.
struct MachineState {
  std::vector<z3::expr> Regs;                            // RegisterCount, 64 bits each
  std::array<std::optional<z3::expr>, FlagCount> Flags;  // Boolean; empty where undefined
  z3::expr Memory;                                       // (Array (_ BitVec 64) (_ BitVec 8))
  z3::expr Base;                                         // load base, 64 bits
  std::vector<Store> Stores;                             // in program order
  // No store so far overlapped an instruction run after it.
  z3::expr CodeIntact;
  uint64_t Rip = 0;  // RVA of the next instruction

  MachineState(z3::context& Ctx, z3::expr Memory, z3::expr Base);
  z3::context& Ctx() const { return Memory.ctx(); }
  z3::expr Load(const z3::expr& Address, unsigned Width) const;  // little-endian, Width bytes
  void Write(const z3::expr& Address, const z3::expr& Value);
};

// A fresh state: every register, flag and byte of memory its own unconstrained constant
// (named rax0 ... r15, cf0 ..., mem0), the load base "base".
MachineState SymbolicEntryState(z3::context& Ctx);

// Width bytes of Memory (an array of bytes) at Address, little-endian.
z3::expr Load(const z3::expr& Memory, const z3::expr& Address, unsigned Width);
// [A, A + AWidth) and [B, B + BWidth) share a byte, modulo 2^64.
z3::expr Overlaps(const z3::expr& A, uint64_t AWidth, const z3::expr& B, uint64_t BWidth);

struct Effect {
  enum class Kind {
    Continue,    // State.Rip is the next instruction
    Branch,      // to Taken when Condition holds, else to NotTaken; State.Rip is left alone
    Return,      // ret: State has popped Target
    Jump,        // an indirect jmp to Target
    Unmodelled,  // Problem says why
  } Kind = Kind::Continue;
  std::optional<z3::expr> Condition, Target;
  uint64_t Taken = 0, NotTaken = 0;
  std::string Problem;
};

// Executes I on State (I.Rva must be State.Rip).
Effect Execute(const Instruction& I, MachineState& State);

// A concrete 64-bit value, or nullopt when E does not simplify to a numeral.
std::optional<uint64_t> Numeral(const z3::expr& E);
std::optional<bool> Truth(const z3::expr& E);

}  // namespace image_proof
