// The decoder of a build without capstone: nothing is decoded, and what asks for code says why.
#include "x86_decoder.h"

namespace x86_decoder {
namespace {
constexpr const char* Missing = "this build has no instruction decoder (capstone)";
}

bool Available() { return false; }

std::vector<Instruction> DecodeSweep(Mode, std::span<const uint8_t>, uint64_t) { return {}; }

std::vector<Instruction> VectorInstructions(Mode, std::span<const uint8_t>, uint64_t) { return {}; }

std::optional<std::vector<Instruction>> DecodeReachable(Mode, std::span<const uint8_t>, uint64_t, std::string& Error) {
  Error = Missing;
  return std::nullopt;
}

std::optional<size_t> LongestPath(const std::vector<Instruction>&, std::string& Error) {
  Error = Missing;
  return std::nullopt;
}

}  // namespace x86_decoder
