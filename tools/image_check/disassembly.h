// The image check's instruction-level checks, on the shared decoder (tools/lib/x86_decoder): no
// vector code, and each operation of the record within its instruction budget.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe_image.h"
#include "x86_decoder.h"

namespace image_check {

using namespace pe_image;  // the reader this tool checks with

using Instruction = x86_decoder::Instruction;

// The decoder's mode for the image's machine.
x86_decoder::Mode DecoderMode(const Image& Img);

// Firmware may hand over with SSE disabled (CR4.OSFXSR clear): one problem per instruction of
// the image's code that uses a vector register, or one per section that cannot be read. Each
// executable section is decoded from its start to the end of its bytes in the file, as a
// disassembler lists it (x86_decoder::VectorInstructions).
std::vector<std::string> CheckNoVectorCode(const Image& Img);

// The code of one operation: the instructions control reaches from its start, addresses RVAs,
// and the most of them one call runs (x86_decoder::LongestPath), or why that cannot be counted.
struct OperationCode {
  std::vector<Instruction> Instructions;
  std::optional<size_t> LongestPath;
  std::string PathProblem;
};

// The code of each slot of Expect's record, in slot order: the instructions reachable from where
// the slot points, within the bytes up to the next symbol, operation start or entry point in its
// section (or the section's end). nullopt for a slot whose code cannot be read or decoded, or
// whose paths leave those bytes; empty when the record itself cannot be read.
std::vector<std::optional<OperationCode>> OperationsCode(const Image& Img, const std::vector<Symbol>& Symbols,
                                                         const Expectations& Expect);

// The most instructions one call of an operation of the record may run: its longest path.
struct InstructionBudget {
  std::string Operation;  // a slot name of the record
  size_t Limit = 0;
};

// One problem per operation over its budget, per budget naming no slot of the record, and per
// operation whose code cannot be counted; Code is what OperationsCode gave.
std::vector<std::string> CheckInstructionBudgets(const std::vector<std::optional<OperationCode>>& Code,
                                                 const Expectations& Expect,
                                                 const std::vector<InstructionBudget>& Budgets);

}  // namespace image_check
