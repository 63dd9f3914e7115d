/*
 * Turns one decoded x86 instruction into z3 expressions over a MachineState. Execute hands it to
 * ExecuteModelled, which reads the operands, builds the result and flags, writes them back and
 * returns an Effect telling the caller where control goes. A helper that meets something outside
 * the model throws NotModelled, which Execute turns into an Unmodelled effect. Memory stays
 * untouched by stores: they are appended to Stores, and loads look through that list. After a Call
 * effect, ReturnFromCall can stand in for the callee, provided the stack pointer still points at
 * the pushed return address.
 */
#include "x86_semantics.h"

namespace image_proof {
namespace {

// Indexed by the Register enum, so the order here and there must stay the same; the 32-bit table
// below follows it too.
const char* const RegisterNames[RegisterCount] = {"rax", "rcx", "rdx", "rbx", "rsp", "rbp", "rsi", "rdi",
                                                  "r8",  "r9",  "r10", "r11", "r12", "r13", "r14", "r15"};
const char* const RegisterNames32[RegisterCount] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi",
                                                    "r8d", "r9d", "r10d", "r11d", "r12d", "r13d", "r14d", "r15d"};
const char* const FlagNames[FlagCount] = {"CF", "PF", "AF", "ZF", "SF", "OF"};

// Bits [Shift, Shift + Bits) of general-purpose register Index.
struct Slice {
  // Position in MachineState::Regs, which holds full-width values only; narrower registers are
  // views of these.
  int Index;
  unsigned Bits;
  // Nonzero only for AH, CH, DH and BH, which sit in bits 8 to 15.
  unsigned Shift = 0;
};

// Gives nullopt for whatever is not a general-purpose register, such as RIP, segment or vector
// registers. Callers turn that into NotModelled, so a register left out here is refused and not
// misread.
std::optional<Slice> SliceOf(unsigned Reg) {
  switch (Reg) {
    case X86_REG_RAX: return Slice{Rax, 64};
    case X86_REG_RCX: return Slice{Rcx, 64};
    case X86_REG_RDX: return Slice{Rdx, 64};
    case X86_REG_RBX: return Slice{Rbx, 64};
    case X86_REG_RSP: return Slice{Rsp, 64};
    case X86_REG_RBP: return Slice{Rbp, 64};
    case X86_REG_RSI: return Slice{Rsi, 64};
    case X86_REG_RDI: return Slice{Rdi, 64};
    case X86_REG_R8: return Slice{R8, 64};
    case X86_REG_R9: return Slice{R9, 64};
    case X86_REG_R10: return Slice{R10, 64};
    case X86_REG_R11: return Slice{R11, 64};
    case X86_REG_R12: return Slice{R12, 64};
    case X86_REG_R13: return Slice{R13, 64};
    case X86_REG_R14: return Slice{R14, 64};
    case X86_REG_R15: return Slice{R15, 64};
    case X86_REG_EAX: return Slice{Rax, 32};
    case X86_REG_ECX: return Slice{Rcx, 32};
    case X86_REG_EDX: return Slice{Rdx, 32};
    case X86_REG_EBX: return Slice{Rbx, 32};
    case X86_REG_ESP: return Slice{Rsp, 32};
    case X86_REG_EBP: return Slice{Rbp, 32};
    case X86_REG_ESI: return Slice{Rsi, 32};
    case X86_REG_EDI: return Slice{Rdi, 32};
    case X86_REG_R8D: return Slice{R8, 32};
    case X86_REG_R9D: return Slice{R9, 32};
    case X86_REG_R10D: return Slice{R10, 32};
    case X86_REG_R11D: return Slice{R11, 32};
    case X86_REG_R12D: return Slice{R12, 32};
    case X86_REG_R13D: return Slice{R13, 32};
    case X86_REG_R14D: return Slice{R14, 32};
    case X86_REG_R15D: return Slice{R15, 32};
    case X86_REG_AX: return Slice{Rax, 16};
    case X86_REG_CX: return Slice{Rcx, 16};
    case X86_REG_DX: return Slice{Rdx, 16};
    case X86_REG_BX: return Slice{Rbx, 16};
    case X86_REG_SP: return Slice{Rsp, 16};
    case X86_REG_BP: return Slice{Rbp, 16};
    case X86_REG_SI: return Slice{Rsi, 16};
    case X86_REG_DI: return Slice{Rdi, 16};
    case X86_REG_R8W: return Slice{R8, 16};
    case X86_REG_R9W: return Slice{R9, 16};
    case X86_REG_R10W: return Slice{R10, 16};
    case X86_REG_R11W: return Slice{R11, 16};
    case X86_REG_R12W: return Slice{R12, 16};
    case X86_REG_R13W: return Slice{R13, 16};
    case X86_REG_R14W: return Slice{R14, 16};
    case X86_REG_R15W: return Slice{R15, 16};
    case X86_REG_AL: return Slice{Rax, 8};
    case X86_REG_CL: return Slice{Rcx, 8};
    case X86_REG_DL: return Slice{Rdx, 8};
    case X86_REG_BL: return Slice{Rbx, 8};
    case X86_REG_SPL: return Slice{Rsp, 8};
    case X86_REG_BPL: return Slice{Rbp, 8};
    case X86_REG_SIL: return Slice{Rsi, 8};
    case X86_REG_DIL: return Slice{Rdi, 8};
    case X86_REG_R8B: return Slice{R8, 8};
    case X86_REG_R9B: return Slice{R9, 8};
    case X86_REG_R10B: return Slice{R10, 8};
    case X86_REG_R11B: return Slice{R11, 8};
    case X86_REG_R12B: return Slice{R12, 8};
    case X86_REG_R13B: return Slice{R13, 8};
    case X86_REG_R14B: return Slice{R14, 8};
    case X86_REG_R15B: return Slice{R15, 8};
    case X86_REG_AH: return Slice{Rax, 8, 8};
    case X86_REG_CH: return Slice{Rcx, 8, 8};
    case X86_REG_DH: return Slice{Rdx, 8, 8};
    case X86_REG_BH: return Slice{Rbx, 8, 8};
    default: return std::nullopt;
  }
}

// Thrown inside Execute for what it does not model; turned into an Unmodelled effect there.
struct NotModelled {
  std::string Why;
};

// A value of Bits bits, given as a 64-bit one.
z3::expr Word(z3::context& C, uint64_t Value, unsigned Bits) {
  // Shifting a 64-bit one by 64 is undefined in C++, hence the separate case for full words.
  // Narrower values are cut: -1 in 8 bits becomes 0xFF.
  return C.bv_val(Bits >= 64 ? Value : Value & ((uint64_t{1} << Bits) - 1), Bits);
}

// The result is as wide as the register named, not as the machine's word.
z3::expr ReadRegister(const MachineState& S, unsigned Reg) {
  const auto R = SliceOf(Reg);
  if (!R) throw NotModelled{"register operand other than a general-purpose register"};
  if (R->Bits > S.Width) throw NotModelled{"a 64-bit register in 32-bit code"};
  if (R->Bits == S.Width) return S.Regs[R->Index];
  // Both bounds of extract are inclusive: AH, with Shift 8 and Bits 8, gives bits 15 down to 8.
  return S.Regs[R->Index].extract(R->Shift + R->Bits - 1, R->Shift);
}

// Value must be exactly as wide as the register named; the full register in S.Regs is then rebuilt
// from it, so its width never changes.
void WriteRegister(MachineState& S, unsigned Reg, const z3::expr& Value) {
  const auto R = SliceOf(Reg);
  if (!R) throw NotModelled{"register operand other than a general-purpose register"};
  if (R->Bits > S.Width) throw NotModelled{"a 64-bit register in 32-bit code"};
  z3::expr& Full = S.Regs[R->Index];
  // Full width is tested first because on a 32-bit machine eax is the whole register and must not
  // be extended to 64 bits.
  if (R->Bits == S.Width) Full = Value;
  else if (R->Bits == 32) Full = z3::zext(Value, 32);  // a 32-bit write clears the upper half
  else {
    // An 8- or 16-bit write keeps the other bits.
    const unsigned Top = R->Shift + R->Bits;
    // Built from the low end up, as concat puts its first argument on top. Writing AH in 64-bit
    // code joins old bits 63 to 16, the new byte and old bits 7 to 0.
    z3::expr Merged = Value;
    if (R->Shift > 0) Merged = z3::concat(Merged, Full.extract(R->Shift - 1, 0));
    Merged = z3::concat(Full.extract(S.Width - 1, Top), Merged);
    Full = Merged;
  }
}

// Yields an absolute address of S.Width bits; sums wrap at that width as the processor's do. It
// uses the registers as they are now, so callers must compute it before changing one that the
// operand names.
z3::expr EffectiveAddress(const Instruction& I, const cs_x86_op& Op, const MachineState& S) {
  const x86_op_mem& M = Op.mem;
  if (M.segment != X86_REG_INVALID) throw NotModelled{"segment override"};
  if (I.Detail.addr_size * 8u != S.Width) throw NotModelled{"address size other than the machine's word"};
  z3::context& C = S.Ctx();
  // The displacement is signed, and cutting its two's complement keeps the meaning: -8 becomes
  // 0xFFFFFFF8 in 32-bit code.
  z3::expr Address = Word(C, static_cast<uint64_t>(M.disp), S.Width);
  // A relocated displacement is an address for the preferred base. Swapping bases turns 0x401000
  // with a preferred base of 0x400000 into Base + 0x1000.
  if (I.RelocatedDisplacement) Address = Address - S.Word(S.PreferredBase) + S.Base;
  // RIP-relative operands count from the end of the instruction, which is an RVA here and needs
  // Base. An instruction ending at 0x1007 with displacement 0x20 addresses Base + 0x1027.
  if (M.base == X86_REG_RIP && S.Width == 64) {
    Address = Address + S.Base + C.bv_val(I.End(), 64);
  } else if (M.base != X86_REG_INVALID) {
    const auto B = SliceOf(M.base);
    if (!B || B->Bits != S.Width) throw NotModelled{"address base other than a full-width register"};
    Address = Address + S.Regs[B->Index];
  }
  // RIZ and EIZ are capstone's names for an absent index, so they add nothing to the address.
  if (M.index != X86_REG_INVALID && M.index != X86_REG_RIZ && M.index != X86_REG_EIZ) {
    const auto X = SliceOf(M.index);
    if (!X || X->Bits != S.Width) throw NotModelled{"address index other than a full-width register"};
    Address = Address + S.Regs[X->Index] * S.Word(static_cast<uint64_t>(M.scale));
  }
  return Address;
}

// Capstone gives operand sizes in bytes, while the expressions here are measured in bits.
unsigned Bits(const cs_x86_op& Op) { return Op.size * 8u; }

// The reference points into I, so it must not outlive the instruction. Entries past op_count do
// not describe operands, hence the check.
const cs_x86_op& Operand(const Instruction& I, int N) {
  if (I.Detail.op_count <= N) throw NotModelled{"fewer operands than expected"};
  return I.Detail.operands[N];
}

// The operand's value, Width bits wide; immediates are sign-extended or cut to it.
z3::expr Read(const Instruction& I, const cs_x86_op& Op, MachineState& S, unsigned Width) {
  z3::context& C = S.Ctx();
  switch (Op.type) {
    case X86_OP_REG: {
      z3::expr V = ReadRegister(S, Op.reg);
      // z3 needs equal widths on both sides of an operation. A mismatch is refused, since choosing
      // zero or sign extension here would be a guess; movzx and movsx read at the source's own
      // width and extend afterwards.
      if (V.get_sort().bv_size() != Width) throw NotModelled{"operands of different widths"};
      return V;
    }
    case X86_OP_IMM: {
      if (!I.RelocatedImmediate) return Word(C, static_cast<uint64_t>(Op.imm), Width);
      // Rebasing makes sense only for a complete address: the low bits alone would not be one.
      if (Width != S.Width) throw NotModelled{"a relocated immediate narrower than an address"};
      return Word(C, static_cast<uint64_t>(Op.imm), Width) - S.Word(S.PreferredBase) + S.Base;
    }
    case X86_OP_MEM: return S.Load(EffectiveAddress(I, Op, S), Width / 8);
    default: throw NotModelled{"operand of unknown type"};
  }
}

// For memory, the number of bytes stored comes from the width of Value and not from the operand,
// so callers must pass a value of the operand's size.
void Write(const Instruction& I, const cs_x86_op& Op, MachineState& S, const z3::expr& Value) {
  if (Op.type == X86_OP_REG) {
    WriteRegister(S, Op.reg, Value);
  } else if (Op.type == X86_OP_MEM) {
    S.Write(EffectiveAddress(I, Op, S), Value);
  } else {
    throw NotModelled{"write to an operand that is neither register nor memory"};
  }
}

// A Boolean, not a one-bit vector, because the flags are kept as Booleans.
z3::expr Bit(const z3::expr& V, unsigned N) { return V.extract(N, N) == V.ctx().bv_val(1, 1); }

// The parity flag looks at the low eight bits whatever the operand size: 0x0103 has two bits set
// in its low byte, so the answer is true.
z3::expr EvenParity(const z3::expr& Result) {
  z3::expr Parity = Result.extract(0, 0);
  for (unsigned I = 1; I < 8; ++I) Parity = Parity ^ Result.extract(I, I);
  return Parity == Result.ctx().bv_val(0, 1);
}

// Covers the three flags that depend on the result alone. CF, OF and AF also depend on the
// operands or the operation, so Arithmetic sets them itself.
void SetResultFlags(MachineState& S, const z3::expr& Result) {
  const unsigned W = Result.get_sort().bv_size();
  S.Flags[ZF] = Result == S.Ctx().bv_val(0, W);
  S.Flags[SF] = Bit(Result, W - 1);
  S.Flags[PF] = EvenParity(Result);
}

// An empty flag stops the instruction, so no result ever rests on a value that the processor
// leaves undefined.
z3::expr FlagValue(const MachineState& S, Flag F) {
  if (!S.Flags[F]) throw NotModelled{std::string("reads ") + FlagNames[F] + ", which is undefined here"};
  return *S.Flags[F];
}

// Replaces all six flags and returns the result without storing it, which lets CMP share the SUB
// case. A and B must be equally wide. Any Id without a case of its own is taken as OR, XOR or else
// AND, so callers must pass only the arithmetic and logical instructions.
z3::expr Arithmetic(MachineState& S, unsigned Id, const z3::expr& A, const z3::expr& B) {
  const unsigned W = A.get_sort().bv_size();
  z3::context& C = S.Ctx();
  switch (Id) {
    case X86_INS_ADD: {
      const z3::expr R = A + B;
      // An unsigned sum wrapped exactly when it is below an operand: in 8 bits, 0xF0 + 0x20 gives
      // 0x10, and 0x10 < 0xF0.
      S.Flags[CF] = z3::ult(R, A);
      // Signed overflow needs operands of one sign and a result of the other, as in 0x7F + 0x01 =
      // 0x80.
      S.Flags[OF] = Bit(A, W - 1) == Bit(B, W - 1) && Bit(R, W - 1) != Bit(A, W - 1);
      // The xor at bit 4 is the carry out of the low four bits: for 0x0F + 0x01 = 0x10 it is 0x1E,
      // with bit 4 set.
      S.Flags[AF] = Bit(A ^ B ^ R, 4);
      SetResultFlags(S, R);
      return R;
    }
    // Comparing the result with A, as ADD does, would miss a carry here: 0x05 + 0xFF + 1 gives
    // 0x05 in 8 bits, which is not below 0x05. The old CF has to be read before it is replaced.
    case X86_INS_ADC: {
      // In one bit more, so the carry out is the top bit of the sum.
      const z3::expr Carry = z3::ite(FlagValue(S, CF), C.bv_val(1, W + 1), C.bv_val(0, W + 1));
      const z3::expr Wide = z3::zext(A, 1) + z3::zext(B, 1) + Carry;
      const z3::expr R = Wide.extract(W - 1, 0);
      S.Flags[CF] = Bit(Wide, W);
      S.Flags[OF] = Bit(A, W - 1) == Bit(B, W - 1) && Bit(R, W - 1) != Bit(A, W - 1);
      S.Flags[AF] = Bit(A ^ B ^ R, 4);
      SetResultFlags(S, R);
      return R;
    }
    case X86_INS_SBB: {
      const z3::expr Borrow = z3::ite(FlagValue(S, CF), C.bv_val(1, W + 1), C.bv_val(0, W + 1));
      const z3::expr R = A - B - Borrow.extract(W - 1, 0);
      // The extra bit keeps B plus the borrow from wrapping: with B = 0xFF and a borrow the sum is
      // 0x100, and A = 0x05 is correctly below it, where 8 bits would compare with 0.
      S.Flags[CF] = z3::ult(z3::zext(A, 1), z3::zext(B, 1) + Borrow);
      S.Flags[OF] = Bit(A, W - 1) != Bit(B, W - 1) && Bit(R, W - 1) != Bit(A, W - 1);
      S.Flags[AF] = Bit(A ^ B ^ R, 4);
      SetResultFlags(S, R);
      return R;
    }
    case X86_INS_SUB:
    case X86_INS_CMP: {
      const z3::expr R = A - B;
      S.Flags[CF] = z3::ult(A, B);
      // A subtraction overflows only when the operands' signs differ and the result leaves A's
      // sign, as in 0x80 - 0x01 = 0x7F.
      S.Flags[OF] = Bit(A, W - 1) != Bit(B, W - 1) && Bit(R, W - 1) != Bit(A, W - 1);
      S.Flags[AF] = Bit(A ^ B ^ R, 4);
      SetResultFlags(S, R);
      return R;
    }
    default: {
      const z3::expr R = Id == X86_INS_OR ? (A | B) : Id == X86_INS_XOR ? (A ^ B) : (A & B);
      S.Flags[CF] = C.bool_val(false);
      S.Flags[OF] = C.bool_val(false);
      S.Flags[AF].reset();  // left undefined by the logical instructions
      SetResultFlags(S, R);
      return R;
    }
  }
}

// The condition of a jcc, cmovcc or setcc; nullopt when Id is none of them.
std::optional<z3::expr> ConditionOf(unsigned Id, const MachineState& S) {
  // Flags are read only in the case chosen, so an undefined flag matters only to conditions that
  // use it. The z3 operators || and && do not short-circuit: every flag named in a case must be
  // defined.
  const auto F = [&](Flag Which) { return FlagValue(S, Which); };
  switch (Id) {
    case X86_INS_JO: case X86_INS_CMOVO: case X86_INS_SETO: return F(OF);
    case X86_INS_JNO: case X86_INS_CMOVNO: case X86_INS_SETNO: return !F(OF);
    case X86_INS_JB: case X86_INS_CMOVB: case X86_INS_SETB: return F(CF);
    case X86_INS_JAE: case X86_INS_CMOVAE: case X86_INS_SETAE: return !F(CF);
    case X86_INS_JE: case X86_INS_CMOVE: case X86_INS_SETE: return F(ZF);
    case X86_INS_JNE: case X86_INS_CMOVNE: case X86_INS_SETNE: return !F(ZF);
    case X86_INS_JBE: case X86_INS_CMOVBE: case X86_INS_SETBE: return F(CF) || F(ZF);
    case X86_INS_JA: case X86_INS_CMOVA: case X86_INS_SETA: return !F(CF) && !F(ZF);
    case X86_INS_JS: case X86_INS_CMOVS: case X86_INS_SETS: return F(SF);
    case X86_INS_JNS: case X86_INS_CMOVNS: case X86_INS_SETNS: return !F(SF);
    case X86_INS_JP: case X86_INS_CMOVP: case X86_INS_SETP: return F(PF);
    case X86_INS_JNP: case X86_INS_CMOVNP: case X86_INS_SETNP: return !F(PF);
    // SF alone is wrong after an overflow. Comparing 0x80 with 0x01 in 8 bits gives 0x7F: SF is
    // clear and OF set, they differ, and -128 is indeed less than 1.
    case X86_INS_JL: case X86_INS_CMOVL: case X86_INS_SETL: return F(SF) != F(OF);
    case X86_INS_JGE: case X86_INS_CMOVGE: case X86_INS_SETGE: return F(SF) == F(OF);
    case X86_INS_JLE: case X86_INS_CMOVLE: case X86_INS_SETLE: return F(ZF) || F(SF) != F(OF);
    case X86_INS_JG: case X86_INS_CMOVG: case X86_INS_SETG: return !F(ZF) && F(SF) == F(OF);
    default: return std::nullopt;
  }
}

// This list and the two below must match the cases of ConditionOf. An entry known here but not
// there would give a Branch without a Condition, and for cmovcc and setcc an empty optional would
// be dereferenced.
bool IsJcc(unsigned Id) {
  switch (Id) {
    case X86_INS_JO: case X86_INS_JNO: case X86_INS_JB: case X86_INS_JAE: case X86_INS_JE: case X86_INS_JNE:
    case X86_INS_JBE: case X86_INS_JA: case X86_INS_JS: case X86_INS_JNS: case X86_INS_JP: case X86_INS_JNP:
    case X86_INS_JL: case X86_INS_JGE: case X86_INS_JLE: case X86_INS_JG: return true;
    default: return false;
  }
}

bool IsCmov(unsigned Id) {
  switch (Id) {
    case X86_INS_CMOVO: case X86_INS_CMOVNO: case X86_INS_CMOVB: case X86_INS_CMOVAE: case X86_INS_CMOVE:
    case X86_INS_CMOVNE: case X86_INS_CMOVBE: case X86_INS_CMOVA: case X86_INS_CMOVS: case X86_INS_CMOVNS:
    case X86_INS_CMOVP: case X86_INS_CMOVNP: case X86_INS_CMOVL: case X86_INS_CMOVGE: case X86_INS_CMOVLE:
    case X86_INS_CMOVG: return true;
    default: return false;
  }
}

bool IsSetcc(unsigned Id) {
  switch (Id) {
    case X86_INS_SETO: case X86_INS_SETNO: case X86_INS_SETB: case X86_INS_SETAE: case X86_INS_SETE:
    case X86_INS_SETNE: case X86_INS_SETBE: case X86_INS_SETA: case X86_INS_SETS: case X86_INS_SETNS:
    case X86_INS_SETP: case X86_INS_SETNP: case X86_INS_SETL: case X86_INS_SETGE: case X86_INS_SETLE:
    case X86_INS_SETG: return true;
    default: return false;
  }
}

// The default Effect already has the kind Continue, so moving Rip is all that is needed.
Effect Continue(MachineState& S, uint64_t Next) {
  S.Rip = Next;
  return {};
}

// May throw NotModelled after part of S has changed. Rip moves for straight-line code, direct
// jumps and calls; for Branch, Jump and Return it stays, and the caller picks the next address
// from the Effect.
Effect ExecuteModelled(const Instruction& I, MachineState& S) {
  const cs_x86& D = I.Detail;
  z3::context& C = S.Ctx();
  // A LOCK or REP prefix changes what the instruction does; none is modelled.
  if (D.prefix[0] != 0) throw NotModelled{"LOCK or REP prefix"};
  const unsigned Id = I.Id;

  if (IsJcc(Id)) {
    const cs_x86_op& Target = Operand(I, 0);
    if (Target.type != X86_OP_IMM) throw NotModelled{"conditional branch without a direct target"};
    Effect E;
    E.Kind = Effect::Kind::Branch;
    E.Condition = ConditionOf(Id, S);
    // Capstone reports the branch's destination, not its offset. Like I.End(), it is an RVA and
    // needs no Base.
    E.Taken = static_cast<uint64_t>(Target.imm);
    E.NotTaken = I.End();
    return E;
  }
  if (IsCmov(Id)) {
    const cs_x86_op& Dst = Operand(I, 0);
    const unsigned W = Bits(Dst);
    const z3::expr Old = Read(I, Dst, S, W);
    const z3::expr New = Read(I, Operand(I, 1), S, W);
    // The write happens whichever way the condition goes: in 64-bit code a cmov with a 32-bit
    // destination clears the upper half even when nothing is moved.
    Write(I, Dst, S, z3::ite(*ConditionOf(Id, S), New, Old));
    return Continue(S, I.End());
  }
  if (IsSetcc(Id)) {
    const cs_x86_op& Dst = Operand(I, 0);
    if (Bits(Dst) != 8) throw NotModelled{"setcc of other than a byte"};
    Write(I, Dst, S, z3::ite(*ConditionOf(Id, S), C.bv_val(1, 8), C.bv_val(0, 8)));
    return Continue(S, I.End());
  }

  switch (Id) {
    case X86_INS_NOP: return Continue(S, I.End());
    case X86_INS_MOV:
    case X86_INS_MOVABS: {
      const cs_x86_op& Dst = Operand(I, 0);
      // Reading at the destination's width is what extends an immediate that was encoded shorter
      // than the operand.
      Write(I, Dst, S, Read(I, Operand(I, 1), S, Bits(Dst)));
      return Continue(S, I.End());
    }
    case X86_INS_MOVZX:
    case X86_INS_MOVSX:
    case X86_INS_MOVSXD: {
      const cs_x86_op& Dst = Operand(I, 0);
      const cs_x86_op& Src = Operand(I, 1);
      const z3::expr V = Read(I, Src, S, Bits(Src));
      // How many bits to add: movzx eax, al grows 8 by 24 to 32. It is zero for a movsxd between
      // equal sizes, which then just copies.
      const unsigned Grow = Bits(Dst) - Bits(Src);
      Write(I, Dst, S, Grow == 0 ? V : Id == X86_INS_MOVZX ? z3::zext(V, Grow) : z3::sext(V, Grow));
      return Continue(S, I.End());
    }
    case X86_INS_LEA: {
      const cs_x86_op& Dst = Operand(I, 0);
      const cs_x86_op& Src = Operand(I, 1);
      if (Src.type != X86_OP_MEM) throw NotModelled{"lea without a memory operand"};
      // Only the address is computed, with no load, and a destination narrower than the word takes
      // its low bits.
      Write(I, Dst, S, EffectiveAddress(I, Src, S).extract(Bits(Dst) - 1, 0));
      return Continue(S, I.End());
    }
    case X86_INS_ADD:
    case X86_INS_ADC:
    case X86_INS_SUB:
    case X86_INS_SBB:
    case X86_INS_AND:
    case X86_INS_OR:
    case X86_INS_XOR:
    case X86_INS_CMP:
    case X86_INS_TEST: {
      const cs_x86_op& Dst = Operand(I, 0);
      const unsigned W = Bits(Dst);
      const z3::expr A = Read(I, Dst, S, W);
      const z3::expr B = Read(I, Operand(I, 1), S, W);
      // Both operands are read before anything is written, so sub eax, eax sees the old value
      // twice. TEST is an AND whose result is dropped.
      const z3::expr R = Arithmetic(S, Id == X86_INS_TEST ? unsigned{X86_INS_AND} : Id, A, B);
      if (Id != X86_INS_CMP && Id != X86_INS_TEST) Write(I, Dst, S, R);
      return Continue(S, I.End());
    }
    case X86_INS_PUSH: {
      const cs_x86_op& Src = Operand(I, 0);
      // An immediate is exempt because Read widens it to a whole word, whatever size it was
      // encoded with.
      if (Src.type != X86_OP_IMM && Bits(Src) != S.Width) throw NotModelled{"push of other than a word"};
      // Read before the stack pointer moves: push rsp must store the old value, and an operand
      // such as [rsp + 8] must use the old address.
      const z3::expr V = Read(I, Src, S, S.Width);
      S.Regs[Rsp] = S.Regs[Rsp] - S.Word(S.Width / 8);
      S.Write(S.Regs[Rsp], V);
      return Continue(S, I.End());
    }
    case X86_INS_POP: {
      const cs_x86_op& Dst = Operand(I, 0);
      if (Bits(Dst) != S.Width || Dst.type != X86_OP_REG) throw NotModelled{"pop into other than a full register"};
      const z3::expr V = S.Load(S.Regs[Rsp], S.Width / 8);
      // The stack pointer is raised before the destination is written, so pop rsp ends with the
      // loaded value and not with that value plus a word.
      S.Regs[Rsp] = S.Regs[Rsp] + S.Word(S.Width / 8);
      Write(I, Dst, S, V);
      return Continue(S, I.End());
    }
    case X86_INS_JMP: {
      const cs_x86_op& Target = Operand(I, 0);
      // A direct target is an RVA and simply becomes the next Rip. An indirect one is an absolute
      // address, possibly symbolic, and is left to the caller.
      if (Target.type == X86_OP_IMM) return Continue(S, static_cast<uint64_t>(Target.imm));
      Effect E;
      E.Kind = Effect::Kind::Jump;
      E.Target = Read(I, Target, S, S.Width);
      return E;
    }
    case X86_INS_CALL: {
      Effect E;
      E.Kind = Effect::Kind::Call;
      const cs_x86_op& Target = Operand(I, 0);
      // Target is absolute in both forms: a direct one is an RVA and gets Base added, an indirect
      // one already holds an address. It is read before the push, as it may be addressed through
      // the stack pointer.
      E.Target = Target.type == X86_OP_IMM ? S.Base + S.Word(static_cast<uint64_t>(Target.imm))
                                           : Read(I, Target, S, S.Width);
      S.Regs[Rsp] = S.Regs[Rsp] - S.Word(S.Width / 8);
      S.Write(S.Regs[Rsp], S.Base + S.Word(I.End()));
      S.Rip = I.End();
      return E;
    }
    case X86_INS_RET: {
      if (D.op_count != 0) throw NotModelled{"ret that releases stack"};
      Effect E;
      E.Kind = Effect::Kind::Return;
      E.Target = S.Load(S.Regs[Rsp], S.Width / 8);
      S.Regs[Rsp] = S.Regs[Rsp] + S.Word(S.Width / 8);
      return E;
    }
    default: throw NotModelled{"instruction not modelled"};
  }
}

}  // namespace

// Any width but 32 gets the 64-bit names, and an index out of range gives "?" instead of reading
// past the table.
const char* RegisterName(int Index, unsigned Width) {
  if (Index < 0 || Index >= RegisterCount) return "?";
  return Width == 32 ? RegisterNames32[Index] : RegisterNames[Index];
}

MachineState::MachineState(z3::context& Ctx, z3::expr M, z3::expr B, unsigned W)
    : Width(W), Memory(std::move(M)), Base(std::move(B)), CodeIntact(Ctx.bool_val(true)) {
  // Registers start at zero and flags stay empty, that is undefined, until someone sets them. They
  // are pushed one by one because z3::expr has no default constructor.
  for (int I = 0; I < RegisterCount; ++I) Regs.push_back(Ctx.bv_val(0, Width));
}

// z3 identifies a constant by name and sort, so two entry states of the same Width in one context
// share their unknowns and start out equal. PreferredBase and Rip remain 0 for the caller to set.
MachineState SymbolicEntryState(z3::context& Ctx, unsigned Width) {
  const z3::sort Addresses = Ctx.bv_sort(Width);
  MachineState S(Ctx, Ctx.constant("mem0", Ctx.array_sort(Addresses, Ctx.bv_sort(8))), Ctx.bv_const("base", Width),
                 Width);
  for (int I = 0; I < RegisterCount; ++I)
    S.Regs[I] = Ctx.bv_const((std::string(RegisterName(I, Width)) + "0").c_str(), Width);
  for (int F = 0; F < FlagCount; ++F) S.Flags[F] = Ctx.bool_const((std::string(FlagNames[F]) + "0").c_str());
  return S;
}

// Each further byte is put above those before it, so the bytes 34 12 read as 0x1234. The first
// byte is read unconditionally: Width must be at least 1.
z3::expr Load(const z3::expr& Memory, const z3::expr& Address, unsigned Width) {
  z3::context& C = Memory.ctx();
  const unsigned Bits = Address.get_sort().bv_size();
  z3::expr Value = z3::select(Memory, Address);
  for (unsigned I = 1; I < Width; ++I) Value = z3::concat(z3::select(Memory, Address + C.bv_val(I, Bits)), Value);
  return Value;
}

// One range must start inside the other, and a wrapping unsigned difference tests that in a single
// comparison. With 32-bit addresses, 4 bytes at 0xFFFFFFFE overlap a range at 0, since B - A is 2,
// below 4.
z3::expr Overlaps(const z3::expr& A, uint64_t AWidth, const z3::expr& B, uint64_t BWidth) {
  z3::context& C = A.ctx();
  const unsigned Bits = A.get_sort().bv_size();
  return z3::ult(A - B, Word(C, BWidth, Bits)) || z3::ult(B - A, Word(C, AWidth, Bits));
}

z3::expr MachineState::Load(const z3::expr& Address, unsigned Width) const {
  return image_proof::Load(Memory, Stores, Address, Width);
}

z3::expr Load(const z3::expr& Memory, const std::vector<Store>& Stores, const z3::expr& Address, unsigned Width) {
  z3::context& C = Memory.ctx();
  const unsigned Bits = Address.get_sort().bv_size();
  // Byte I of the load is byte B of a store exactly when Address - Store.Address == B - I, so
  // one difference per store decides every byte.
  std::vector<z3::expr> Distances;
  // Simplifying cancels a common base: two addresses off the same rsp leave a plain number, so the
  // choices built from it below can fold away.
  for (const Store& S : Stores) Distances.push_back((Address - S.Address).simplify());
  std::optional<z3::expr> Value;
  for (unsigned I = 0; I < Width; ++I) {
    z3::expr Byte = z3::select(Memory, I == 0 ? Address : Address + C.bv_val(I, Bits));
    // Later stores wrap the choice made for earlier ones, so the latest match wins. For a load at
    // 0x1000 and a store at 0x1002 the distance is -2, and byte 2 of the load matches byte 0 of
    // the store, as 0 - 2 is -2 too once cut to the address width.
    for (size_t N = 0; N < Stores.size(); ++N)
      for (unsigned B = 0; B < Stores[N].Width; ++B)
        Byte = z3::ite(Distances[N] == Word(C, static_cast<uint64_t>(B) - I, Bits),
                       Stores[N].Value.extract(B * 8 + 7, B * 8), Byte);
    Value = Value ? z3::concat(Byte, *Value) : Byte;
  }
  // Value is set by the first pass of the loop, so Width must be at least 1 here as well.
  return Value->simplify();
}

// Overlaps with earlier stores are not resolved here but at each load, so Stores must keep program
// order. Value has to be a whole number of bytes.
void MachineState::Write(const z3::expr& Address, const z3::expr& Value) {
  Stores.push_back({Address, Value.get_sort().bv_size() / 8, Value});
}

void ReturnFromCall(MachineState& S, const z3::expr& Target, const z3::expr& FrameLow, unsigned FrameBytes,
                    unsigned Index) {
  z3::context& C = S.Ctx();
  const std::string Suffix = "_call" + std::to_string(Index);
  // Taken before anything below changes S, so the record shows the machine as the callee finds it.
  // Index must differ between calls, or z3 would treat the results of two calls as the same
  // constant.
  Call Made{Target, S.Regs[Rsp], S.Memory, S.Stores, C.bv_const(("eax" + Suffix).c_str(), S.Width)};
  // The frame has to be read through the old memory and stores, which are both replaced next.
  const z3::expr Frame = S.Load(FrameLow, FrameBytes);
  S.Memory = C.constant(("mem" + Suffix).c_str(), S.Memory.get_sort());
  // The kept frame becomes the only store over the fresh memory: loads inside it still find the
  // old bytes, and anything else the callee may have changed is unconstrained.
  S.Stores = {Store{FrameLow, FrameBytes, Frame, true}};
  S.Regs[Rax] = Made.Result;
  S.Regs[Rcx] = C.bv_const(("ecx" + Suffix).c_str(), S.Width);
  S.Regs[Rdx] = C.bv_const(("edx" + Suffix).c_str(), S.Width);
  // Flags that were undefined before the call become defined but unknown, so reading one
  // afterwards is no longer refused.
  for (int F = 0; F < FlagCount; ++F) S.Flags[F] = C.bool_const((FlagNames[F] + Suffix).c_str());
  S.Regs[Rsp] = S.Regs[Rsp] + S.Word(S.Width / 8);
  S.Calls.push_back(std::move(Made));
}

// Only NotModelled is caught; errors thrown by z3 itself pass through. After an Unmodelled effect
// the State may be partly updated and should not be executed further.
Effect Execute(const Instruction& I, MachineState& State) {
  try {
    return ExecuteModelled(I, State);
  } catch (const NotModelled& Why) {
    Effect E;
    E.Kind = Effect::Kind::Unmodelled;
    E.Problem = Why.Why;
    return E;
  }
}

std::optional<uint64_t> Numeral(const z3::expr& E) {
  const z3::expr S = E.simplify();
  uint64_t Value = 0;
  // A numeral that needs more than 64 bits also gives nullopt, never a cut value.
  if (!S.is_numeral() || !S.is_numeral_u64(Value)) return std::nullopt;
  return Value;
}

// Only simplifies and asks no solver: nullopt means undecided, and the formula may still be valid
// or unsatisfiable.
std::optional<bool> Truth(const z3::expr& E) {
  const z3::expr S = E.simplify();
  if (S.is_true()) return true;
  if (S.is_false()) return false;
  return std::nullopt;
}

}  // namespace image_proof
