// The full face of the shared decoder: each instruction with the decoding library's own operand
// detail, for the proof's instruction semantics.
#pragma once
#include <capstone/capstone.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "x86_decoder.h"

namespace x86_decoder {

struct DetailedInstruction {
  uint64_t Rva = 0;  // the decoder is given RVAs, so direct branch targets are RVAs too
  std::vector<uint8_t> Bytes;
  unsigned Id = X86_INS_INVALID;
  std::string Text;  // AT&T syntax
  cs_x86 Detail{};   // operands in Intel order: destination first
  // The loader adds the load base's distance from the preferred one to the 32-bit displacement or
  // immediate (a HIGHLOW relocation): such an operand is an address relative to the load base.
  // The decoder leaves both false; the reader of the relocations sets them.
  bool RelocatedDisplacement = false, RelocatedImmediate = false;
  uint64_t End() const { return Rva + Bytes.size(); }
};

class Decoder {
 public:
  explicit Decoder(unsigned Width = 64);  // 64: x86-64 code; 32: IA32 code
  ~Decoder();
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  // The instruction that starts at Bytes[0], placed at Rva; nullopt and Error when there is none.
  std::optional<DetailedInstruction> Decode(std::span<const uint8_t> Bytes, uint64_t Rva, std::string& Error) const;

 private:
  csh Intel = 0, Att = 0;
  bool Open = false;
  unsigned Width;
};

// The narrow view of a decoded instruction.
Instruction Summary(const DetailedInstruction& I);

}  // namespace x86_decoder
