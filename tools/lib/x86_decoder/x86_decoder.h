// The one decoder of x86 machine code (x86-64 and IA32) the tools share: what the image check
// counts and refuses, the proof executes. This header is its narrow face, plain values only, so
// that what needs no more than instruction boundaries, control flow and register classes does
// not see the decoding library behind it (x86_instruction.h is the full face, for the proof).
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace x86_decoder {

enum class Mode { X64, Ia32 };

// Whether this build has the decoder: without capstone the tools build all the same, and every
// function below finds nothing (the image check says so and leaves its instruction checks out).
bool Available();

struct Instruction {
  uint64_t Address = 0;
  uint32_t Size = 0;
  std::string Text;  // mnemonic and operands, AT&T syntax
  // Where control goes after it: the next instruction; a conditional branch to Target or on; a
  // direct jump to Target; an indirect jump or a return (the code ends here); a call, which comes
  // back to the next instruction; a trap (int3, ud2, hlt), after which nothing runs.
  enum class Flow { Next, Branch, Jump, IndirectJump, Return, Call, Trap } Next = Flow::Next;
  uint64_t Target = 0;
  bool UsesVectorRegisters = false;  // names an SSE/AVX/MMX/mask register, or loads or stores MXCSR
  uint64_t End() const { return Address + Size; }
};

// The instructions of Bytes placed at Address, one after another to the end, as a disassembler
// lists them: a byte that starts no instruction (a jump table among the code, say) is passed over.
std::vector<Instruction> DecodeSweep(Mode M, std::span<const uint8_t> Bytes, uint64_t Address);
// Of those, the ones that use vector registers (a whole section is swept faster so).
std::vector<Instruction> VectorInstructions(Mode M, std::span<const uint8_t> Bytes, uint64_t Address);

// The instructions control can reach from Address, the first byte of Bytes, in address order:
// each followed on to the next, a branch both ways, a direct jump to its target, a call back to
// the next instruction; a return, an indirect jump or a trap ends a path. nullopt and Error
// when a path leaves Bytes, runs into bytes that are no instruction, or lands inside another
// instruction.
std::optional<std::vector<Instruction>> DecodeReachable(Mode M, std::span<const uint8_t> Bytes, uint64_t Address,
                                                        std::string& Error);

// The most instructions one run from Code's first instruction executes before it leaves by a
// return or an indirect jump, each branch followed both ways; nullopt and Error when a path
// loops, runs into a trap, or leaves Code other than by those two.
std::optional<size_t> LongestPath(const std::vector<Instruction>& Code, std::string& Error);

}  // namespace x86_decoder
