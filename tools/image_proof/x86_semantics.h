// x86-64 and IA32 instructions decoded with capstone and executed over z3 bit-vectors:
// registers, arithmetic flags and a byte-addressed memory, all as wide as the machine's word (64
// or 32 bits). Only the instructions listed in Execute are modelled; any other one is reported,
// never skipped.
#pragma once
#include <z3++.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "x86_instruction.h"

namespace image_proof {

// General-purpose registers in their encoding order.
enum Register : int { Rax, Rcx, Rdx, Rbx, Rsp, Rbp, Rsi, Rdi, R8, R9, R10, R11, R12, R13, R14, R15 };
inline constexpr int RegisterCount = 16;
const char* RegisterName(int Index, unsigned Width = 64);  // "rax" ... "r15"; "eax" ... "edi" for 32

// The arithmetic flags, with their bit in RFLAGS.
enum Flag : int { CF, PF, AF, ZF, SF, OF };
inline constexpr int FlagCount = 6;
inline constexpr unsigned FlagBit[FlagCount] = {0, 2, 4, 6, 7, 11};

// The shared decoder's instructions, with the decoding library's operand detail.
using Instruction = x86_decoder::DetailedInstruction;
using x86_decoder::Decoder;

struct Store {
  z3::expr Address;
  unsigned Width;  // bytes
  z3::expr Value;  // Width * 8 bits
  bool Kept = false;  // not a store of the code: the caller's frame as it was before a call
};

// A call the code made, as the calling convention models the callee: it returns to the
// instruction after the call with the stack pointer past the return address; it may change the
// scratch registers (eax, ecx, edx), the flags and any memory but the caller's frame; it keeps
// the other registers. Recorded as the machine was at the call.
struct Call {
  z3::expr Target;                   // where the call went
  z3::expr StackPointer;             // at the callee's entry, pointing at the return address
  z3::expr Memory;                   // the memory at entry of the code, and
  std::vector<Store> Stores;         // the code's stores before the call
  z3::expr Result;                   // eax as the callee returns it: its own constant
};

// A machine state. Code addresses are kept as RVAs; the absolute address of RVA r is Base + r.
// Memory is the memory at entry, only ever read; what was stored since is in Stores, and a load
// takes each byte from the latest store that covers it.
struct MachineState {
  unsigned Width = 64;                                   // of registers and addresses
  std::vector<z3::expr> Regs;                            // RegisterCount, Width bits each
  std::array<std::optional<z3::expr>, FlagCount> Flags;  // Boolean; empty where undefined
  z3::expr Memory;                                       // (Array (_ BitVec Width) (_ BitVec 8))
  z3::expr Base;                                         // load base, Width bits
  uint64_t PreferredBase = 0;                            // the image's, which relocations start from
  std::vector<Store> Stores;                             // in program order
  std::vector<Call> Calls;                               // in program order
  // No store so far overlapped an instruction run after it.
  z3::expr CodeIntact;
  uint64_t Rip = 0;  // RVA of the next instruction

  MachineState(z3::context& Ctx, z3::expr Memory, z3::expr Base, unsigned Width = 64);
  z3::expr Word(uint64_t Value) const { return Memory.ctx().bv_val(Value, Width); }
  z3::context& Ctx() const { return Memory.ctx(); }
  z3::expr Load(const z3::expr& Address, unsigned Width) const;  // little-endian, Width bytes
  void Write(const z3::expr& Address, const z3::expr& Value);
};

// A fresh state: every register, flag and byte of memory its own unconstrained constant
// (named rax0 ... r15, cf0 ..., mem0; eax0 ... edi0 for 32 bits), the load base "base".
MachineState SymbolicEntryState(z3::context& Ctx, unsigned Width = 64);

// Width bytes of Memory (an array of bytes) at Address, little-endian.
z3::expr Load(const z3::expr& Memory, const z3::expr& Address, unsigned Width);
// The same through Stores made over Memory: each byte from the latest store that covers it.
z3::expr Load(const z3::expr& Memory, const std::vector<Store>& Stores, const z3::expr& Address, unsigned Width);
// [A, A + AWidth) and [B, B + BWidth) share a byte, modulo 2^(address width).
z3::expr Overlaps(const z3::expr& A, uint64_t AWidth, const z3::expr& B, uint64_t BWidth);

struct Effect {
  enum class Kind {
    Continue,    // State.Rip is the next instruction
    Branch,      // to Taken when Condition holds, else to NotTaken; State.Rip is left alone
    Return,      // ret: State has popped Target
    Jump,        // an indirect jmp to Target
    Call,        // a call to Target: the return address is pushed, State.Rip is the next instruction
    Unmodelled,  // Problem says why
  } Kind = Kind::Continue;
  std::optional<z3::expr> Condition, Target;
  uint64_t Taken = 0, NotTaken = 0;
  std::string Problem;
};

// Executes I on State (I.Rva must be State.Rip).
Effect Execute(const Instruction& I, MachineState& State);

// The callee of the call Execute just made returns, as Call describes; the caller's frame is the
// FrameBytes from FrameLow (a concrete distance from the stack pointer). Index names the
// callee's constants (eax_call<Index>, ...).
void ReturnFromCall(MachineState& State, const z3::expr& Target, const z3::expr& FrameLow, unsigned FrameBytes,
                    unsigned Index);

// A concrete value of at most 64 bits, or nullopt when E does not simplify to a numeral.
std::optional<uint64_t> Numeral(const z3::expr& E);
std::optional<bool> Truth(const z3::expr& E);

}  // namespace image_proof
