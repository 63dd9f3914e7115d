#include "x86_decoder.h"

#include <algorithm>
#include <cstdio>
#include <map>

#include "../hex_text/hex_text.h"
#include "x86_instruction.h"

namespace x86_decoder {
namespace {

using hex_text::Hex;

// The first range relies on Capstone numbering the XMM, YMM and ZMM registers consecutively, so
// YMM is covered without being named. The MMX and mask registers lie outside that run and need
// their own ranges.
bool IsVectorRegister(uint16_t Reg) {
  return (Reg >= X86_REG_XMM0 && Reg <= X86_REG_ZMM31) || (Reg >= X86_REG_MM0 && Reg <= X86_REG_MM7) ||
         (Reg >= X86_REG_K0 && Reg <= X86_REG_K7);
}

// Judges by the operands, apart from the four MXCSR loads and stores: their one operand is plain
// memory, so the loop would miss that they touch SSE state.
bool UsesVector(unsigned Id, const cs_x86& D) {
  switch (Id) {
    case X86_INS_LDMXCSR: case X86_INS_STMXCSR: case X86_INS_VLDMXCSR: case X86_INS_VSTMXCSR: return true;
    default: break;
  }
  for (int N = 0; N < D.op_count; ++N) {
    const cs_x86_op& Op = D.operands[N];
    if (Op.type == X86_OP_REG && IsVectorRegister(static_cast<uint16_t>(Op.reg))) return true;
    // Gather and scatter instructions carry a vector register as the index of a memory operand, so
    // the address parts are tested too.
    if (Op.type == X86_OP_MEM && (IsVectorRegister(static_cast<uint16_t>(Op.mem.base)) ||
                                  IsVectorRegister(static_cast<uint16_t>(Op.mem.index))))
      return true;
  }
  return false;
}

bool IsConditionalBranch(unsigned Id) {
  switch (Id) {
    case X86_INS_JO: case X86_INS_JNO: case X86_INS_JB: case X86_INS_JAE: case X86_INS_JE: case X86_INS_JNE:
    case X86_INS_JBE: case X86_INS_JA: case X86_INS_JS: case X86_INS_JNS: case X86_INS_JP: case X86_INS_JNP:
    case X86_INS_JL: case X86_INS_JGE: case X86_INS_JLE: case X86_INS_JG: case X86_INS_JCXZ: case X86_INS_JECXZ:
    case X86_INS_JRCXZ: case X86_INS_LOOP: case X86_INS_LOOPE: case X86_INS_LOOPNE: return true;
    default: return false;
  }
}

// The count matters: a far jump to an immediate segment and offset has two immediates, and neither
// alone is a flat target.
bool HasDirectTarget(const cs_x86& D) { return D.op_count == 1 && D.operands[0].type == X86_OP_IMM; }

// The narrow view, from the decoding library's; the operands may be in either syntax's order.
Instruction Summarize(unsigned Id, const cs_x86& D, uint64_t Address, size_t Size, std::string Text) {
  Instruction S;
  S.Address = Address;
  S.Size = static_cast<uint32_t>(Size);
  S.Text = std::move(Text);
  S.UsesVectorRegisters = UsesVector(Id, D);
  switch (Id) {
    case X86_INS_RET: case X86_INS_RETF: case X86_INS_RETFQ: case X86_INS_IRET: case X86_INS_IRETD:
    case X86_INS_IRETQ: S.Next = Instruction::Flow::Return; break;
    case X86_INS_JMP:
    case X86_INS_LJMP:
      // A far jump counts as indirect even with an immediate operand, so the walks below end a
      // path there instead of following it.
      S.Next = HasDirectTarget(D) && Id == X86_INS_JMP ? Instruction::Flow::Jump : Instruction::Flow::IndirectJump;
      break;
    case X86_INS_CALL:
    // A call's target is not recorded; the walks treat a call as an instruction that returns to
    // the one after it.
    case X86_INS_LCALL: S.Next = Instruction::Flow::Call; break;
    case X86_INS_INT3: case X86_INS_UD2: case X86_INS_HLT: S.Next = Instruction::Flow::Trap; break;
    default:
      if (IsConditionalBranch(Id)) S.Next = Instruction::Flow::Branch;
      break;
  }
  // Capstone has already added the displacement to the end of the instruction, so the immediate is
  // absolute, provided the decode was given the real address. Bytes EB 05 at 0x1000 end at 0x1002
  // and give Target 0x1007.
  if ((S.Next == Instruction::Flow::Jump || S.Next == Instruction::Flow::Branch) && HasDirectTarget(D))
    S.Target = static_cast<uint64_t>(D.operands[0].imm);
  return S;
}

// "mnemonic operands", as the decoding library spells them. Appended piece by piece: g++ 12 at -O3
// takes `" " + std::string(...)` for an overlapping copy (-Wrestrict) that cannot happen.
std::string InstructionText(const cs_insn& Insn) {
  std::string Text = Insn.mnemonic;
  if (Insn.op_str[0] != '\0') {
    Text += ' ';
    Text += Insn.op_str;
  }
  return Text;
}

// One handle in AT&T syntax with operand detail, for the narrow view: one decode an instruction.
// Opened once per mode for the life of the program; the tools decode on one thread.
class SummaryDecoder {
 public:
  explicit SummaryDecoder(Mode M) {
    // On failure Insn stays null, which is what Decode tests before using the handle.
    if (cs_open(CS_ARCH_X86, M == Mode::Ia32 ? CS_MODE_32 : CS_MODE_64, &Handle) != CS_ERR_OK) return;
    cs_option(Handle, CS_OPT_DETAIL, CS_OPT_ON);
    cs_option(Handle, CS_OPT_SYNTAX, CS_OPT_SYNTAX_ATT);
    // Must come after detail is switched on: cs_malloc reserves the detail block only then, and
    // Decode reads Insn->detail.
    Insn = cs_malloc(Handle);
  }
  ~SummaryDecoder() {
    if (Insn != nullptr) cs_free(Insn, 1);
    if (Handle != 0) cs_close(&Handle);
  }
  // A copy would free the same buffer and close the same handle twice.
  SummaryDecoder(const SummaryDecoder&) = delete;
  SummaryDecoder& operator=(const SummaryDecoder&) = delete;

  static SummaryDecoder& For(Mode M) {
    // The first call opens both modes, whichever was asked for.
    static SummaryDecoder X64(Mode::X64), Ia32(Mode::Ia32);
    return M == Mode::Ia32 ? Ia32 : X64;
  }

  // The instruction at the start of Bytes, placed at Address; nullopt and Error when there is none.
  // Without Text, only an instruction that uses vector registers gets its text.
  std::optional<Instruction> Decode(std::span<const uint8_t> Bytes, uint64_t Address, std::string& Error,
                                    bool Text = true) {
    if (Insn == nullptr) {
      Error = "capstone could not be opened";
      return std::nullopt;
    }
    const uint8_t* Code = Bytes.data();
    size_t Size = std::min<size_t>(Bytes.size(), 15);
    uint64_t At = Address;
    if (Size == 0 || !cs_disasm_iter(Handle, &Code, &Size, &At, Insn)) {
      Error = "no valid instruction";
      return std::nullopt;
    }
    Instruction S = Summarize(Insn->id, Insn->detail->x86, Address, Insn->size, {});
    if (Text || S.UsesVectorRegisters)
      S.Text = InstructionText(*Insn);
    return S;
  }

 private:
  csh Handle = 0;
  cs_insn* Insn = nullptr;
};

}  // namespace

// A width of 32 selects IA32 and any other value 64-bit mode. Two handles are kept because operand
// detail is taken in Intel order while the text is AT&T; Open is set only once both exist.
Decoder::Decoder(unsigned W) : Width(W) {
  const cs_mode Mode = Width == 32 ? CS_MODE_32 : CS_MODE_64;
  if (cs_open(CS_ARCH_X86, Mode, &Intel) != CS_ERR_OK) return;
  if (cs_open(CS_ARCH_X86, Mode, &Att) != CS_ERR_OK) {
    cs_close(&Intel);
    return;
  }
  cs_option(Intel, CS_OPT_DETAIL, CS_OPT_ON);
  cs_option(Att, CS_OPT_SYNTAX, CS_OPT_SYNTAX_ATT);
  Open = true;
}

Decoder::~Decoder() {
  if (!Open) return;
  cs_close(&Intel);
  cs_close(&Att);
}

std::optional<DetailedInstruction> Decoder::Decode(std::span<const uint8_t> Bytes, uint64_t Rva,
                                                   std::string& Error) const {
  if (!Open) {
    Error = Width == 32 ? "capstone could not be opened for IA32" : "capstone could not be opened for x86-64";
    return std::nullopt;
  }
  cs_insn* Insn = nullptr;
  if (Bytes.empty() || cs_disasm(Intel, Bytes.data(), Bytes.size(), Rva, 1, &Insn) != 1) {
    Error = "no valid instruction";
    return std::nullopt;
  }
  DetailedInstruction I;
  I.Rva = Rva;
  I.Bytes.assign(Insn->bytes, Insn->bytes + Insn->size);
  I.Id = Insn->id;
  I.Detail = Insn->detail->x86;
  cs_free(Insn, 1);
  cs_insn* Text = nullptr;
  if (cs_disasm(Att, I.Bytes.data(), I.Bytes.size(), Rva, 1, &Text) == 1) {
    I.Text = InstructionText(*Text);
    cs_free(Text, 1);
  }
  return I;
}

Instruction Summary(const DetailedInstruction& I) { return Summarize(I.Id, I.Detail, I.Rva, I.Bytes.size(), I.Text); }

bool Available() { return true; }

// After a failure the sweep retries one byte later and drops the error. In 64-bit mode, 06 C3 at
// 0x1000 yields just a ret at 0x1001.
std::vector<Instruction> DecodeSweep(Mode M, std::span<const uint8_t> Bytes, uint64_t Address) {
  SummaryDecoder& D = SummaryDecoder::For(M);
  std::vector<Instruction> Code;
  for (size_t At = 0; At < Bytes.size();) {
    std::string Error;
    auto I = D.Decode(Bytes.subspan(At), Address + At, Error);
    if (!I) {
      ++At;
      continue;
    }
    At += I->Size;
    Code.push_back(std::move(*I));
  }
  return Code;
}

// Walks as DecodeSweep does, but skips building text for the instructions it discards.
std::vector<Instruction> VectorInstructions(Mode M, std::span<const uint8_t> Bytes, uint64_t Address) {
  SummaryDecoder& D = SummaryDecoder::For(M);
  std::vector<Instruction> Found;
  for (size_t At = 0; At < Bytes.size();) {
    std::string Error;
    auto I = D.Decode(Bytes.subspan(At), Address + At, Error, false);
    if (!I) {
      ++At;
      continue;
    }
    At += I->Size;
    if (I->UsesVectorRegisters) Found.push_back(std::move(*I));
  }
  return Found;
}

// Follows control flow from Address with a work list, and returns nothing at all if one path
// leaves Bytes, fails to decode or lands inside another instruction.
std::optional<std::vector<Instruction>> DecodeReachable(Mode M, std::span<const uint8_t> Bytes, uint64_t Address,
                                                        std::string& Error) {
  SummaryDecoder& D = SummaryDecoder::For(M);
  std::map<uint64_t, Instruction> Found;
  std::vector<uint64_t> Work = {Address};
  while (!Work.empty()) {
    const uint64_t At = Work.back();
    Work.pop_back();
    // Already decoded addresses are dropped, so loops and joining branches terminate.
    if (Found.count(At)) continue;
    // The lower bound is tested first because the subtraction would wrap for an address below it.
    if (At < Address || At - Address >= Bytes.size()) {
      Error = "a path leaves the code at " + Hex(At);
      return std::nullopt;
    }
    const size_t Offset = static_cast<size_t>(At - Address);
    const auto I = D.Decode(Bytes.subspan(Offset), At, Error);
    if (!I) {
      Error += " at " + Hex(At);
      return std::nullopt;
    }
    const Instruction& S = *I;
    // No two instructions may share a byte: the one before must end by At, the one after begin
    // at or past S's end.
    if (auto After = Found.lower_bound(At); After != Found.end() && After->first < S.End()) {
      Error = "instructions overlap at " + Hex(After->first);
      return std::nullopt;
    }
    // Instructions in Found never overlap, so checking the nearest neighbour on each side is
    // enough. With a 5-byte instruction at 0x1000, a jump to 0x1003 fails here because 0x1005 is
    // past 0x1003.
    if (auto After = Found.lower_bound(At); After != Found.begin() && std::prev(After)->second.End() > At) {
      Error = "instructions overlap at " + Hex(At);
      return std::nullopt;
    }
    switch (S.Next) {
      case Instruction::Flow::Next:
      case Instruction::Flow::Call: Work.push_back(S.End()); break;
      // Targets are queued unchecked; the range test happens when they are taken off.
      case Instruction::Flow::Branch: Work.push_back(S.End()); Work.push_back(S.Target); break;
      case Instruction::Flow::Jump: Work.push_back(S.Target); break;
      case Instruction::Flow::Return:
      case Instruction::Flow::IndirectJump:
      case Instruction::Flow::Trap: break;
    }
    Found.emplace(At, S);
  }
  std::vector<Instruction> Code;
  for (auto& [At, I] : Found) Code.push_back(std::move(I));
  return Code;
}

// Counts instructions on the longest path from Code[0], a call counting as one. For je over a nop
// to a ret, the paths are 2 and 3 long, so the result is 3. A loop, a trap or a successor not in
// Code fails the whole count.
std::optional<size_t> LongestPath(const std::vector<Instruction>& Code, std::string& Error) {
  if (Code.empty()) {
    Error = "no instructions";
    return std::nullopt;
  }
  std::map<uint64_t, size_t> Index;
  for (size_t I = 0; I < Code.size(); ++I) Index.emplace(Code[I].Address, I);
  // Longest[i]: instructions from i to the end of its longest path; Visiting marks the current
  // path, so a branch back into it is a loop. The code is short; the recursion is as deep as it.
  std::vector<std::optional<size_t>> Longest(Code.size());
  std::vector<bool> Visiting(Code.size());
  bool Failed = false;
  // The lambda receives itself as Self in order to recurse. Results are memoized in Longest, so
  // code shared by several paths is measured once.
  const auto From = [&](auto& Self, size_t I) -> size_t {
    if (Longest[I]) return *Longest[I];
    if (Visiting[I]) {
      Error = "a path loops back to " + Hex(Code[I].Address);
      Failed = true;
      return 0;
    }
    Visiting[I] = true;
    const Instruction& In = Code[I];
    std::vector<uint64_t> Successors;
    switch (In.Next) {
      case Instruction::Flow::Next:
      case Instruction::Flow::Call: Successors = {In.End()}; break;
      case Instruction::Flow::Branch: Successors = {In.Target, In.End()}; break;
      case Instruction::Flow::Jump: Successors = {In.Target}; break;
      case Instruction::Flow::Return:
      case Instruction::Flow::IndirectJump: break;
      // Unlike DecodeReachable, which accepts a trap as the end of a path, this treats reaching
      // one as failure.
      case Instruction::Flow::Trap:
        Error = "a path runs into " + In.Text + " at " + Hex(In.Address);
        Failed = true;
        break;
    }
    size_t Most = 0;
    for (const uint64_t Next : Successors) {
      const auto Hit = Index.find(Next);
      if (Hit == Index.end()) {
        Error = "a path leaves the code at " + Hex(Next) + " after " + In.Text;
        Failed = true;
        break;
      }
      Most = std::max(Most, Self(Self, Hit->second));
      // Stops at once so that a later successor cannot overwrite the first error; the lengths
      // stored while unwinding are discarded with the result.
      if (Failed) break;
    }
    Visiting[I] = false;
    Longest[I] = 1 + Most;
    return *Longest[I];
  };
  const size_t Length = From(From, 0);
  if (Failed) return std::nullopt;
  return Length;
}

}  // namespace x86_decoder
