// Disassembly of an image's code through llvm-objdump, run directly (no shell).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe_image.h"

namespace image_check {

using namespace pe_image;  // the reader this tool checks with

struct Instruction {
  uint64_t Address = 0;
  std::string Text;  // mnemonic and operands, AT&T syntax
};

// Instructions of [Start, Stop) (virtual addresses), without the int3 padding that follows the
// last one; nullopt when llvm-objdump could not be run.
std::optional<std::vector<Instruction>> Disassemble(const std::string& Objdump, const std::string& ImagePath,
                                                    uint64_t Start, uint64_t Stop);

// An instruction that names an SSE/AVX/MMX register or the SSE control register.
bool UsesVectorRegisters(const Instruction& I);

// Firmware may hand over with SSE disabled (CR4.OSFXSR clear): one problem per instruction of
// the image's code that uses a vector register, or one if the code cannot be disassembled.
std::vector<std::string> CheckNoVectorCode(const Image& Img, const std::string& Objdump, const std::string& ImagePath);

// The code of each slot of Expect's record, in slot order: the instructions from where the slot
// points to the next symbol, operation start or entry point in its section (or the section's
// end), without the int3 padding after them. nullopt for a slot whose code cannot be read or
// disassembled; empty when the record itself cannot be read.
std::vector<std::optional<std::vector<Instruction>>> OperationCode(const Image& Img, const std::vector<Symbol>& Symbols,
                                                                   const Expectations& Expect,
                                                                   const std::string& Objdump,
                                                                   const std::string& ImagePath);

// The most instructions an operation of the record may have, counted as OperationCode counts.
struct InstructionBudget {
  std::string Operation;  // a slot name of the record
  size_t Limit = 0;
};

// One problem per operation over its budget, per budget naming no slot of the record, and per
// operation whose code cannot be counted; Code is what OperationCode gave (with Objdump).
std::vector<std::string> CheckInstructionBudgets(const std::vector<std::optional<std::vector<Instruction>>>& Code,
                                                 const Expectations& Expect, const std::string& Objdump,
                                                 const std::vector<InstructionBudget>& Budgets);

}  // namespace image_check
