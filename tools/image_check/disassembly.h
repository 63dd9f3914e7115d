// Disassembly of an image's code through llvm-objdump, run directly (no shell).
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace image_check {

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

struct Image;
// Firmware may hand over with SSE disabled (CR4.OSFXSR clear): one problem per instruction of
// the image's code that uses a vector register, or one if the code cannot be disassembled.
std::vector<std::string> CheckNoVectorCode(const Image& Img, const std::string& Objdump, const std::string& ImagePath);

}  // namespace image_check
