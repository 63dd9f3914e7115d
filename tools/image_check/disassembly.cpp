/*
 * Decodes an image's machine code for two checks. CheckNoVectorCode goes through the executable
 * sections for instructions that use vector registers. OperationsCode decodes the functions a
 * record points to and finds each one's longest path, and CheckInstructionBudgets holds those
 * lengths against limits. The last two must be given the same Expectations, since they match code
 * to slots by index.
 */
#include "disassembly.h"

#include <algorithm>
#include <cstdio>
#include <set>

namespace image_check {
namespace {

std::string Hex(const char* Before, uint64_t Value) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%s0x%llx", Before, static_cast<unsigned long long>(Value));
  return Text;
}

// The bytes of [Start, End) (RVAs, within one section's bytes in the file).
std::optional<std::vector<uint8_t>> CodeBytes(const Image& Img, uint32_t Start, uint64_t End, std::string& Error) {
  // Also keeps the subtraction below from wrapping when End lies before Start.
  if (End <= Start) {
    Error = "no code";
    return std::nullopt;
  }
  auto Bytes = Img.Read(Start, static_cast<uint32_t>(End - Start));
  if (!Bytes) Error = "the code lies outside the file";
  return Bytes;
}

}  // namespace

x86_decoder::Mode DecoderMode(const Image& Img) {
  return Img.Machine == MachineIa32 ? x86_decoder::Mode::Ia32 : x86_decoder::Mode::X64;
}

// A section that can't be read is reported as a problem, so an empty result means each executable
// section was read.
std::vector<std::string> CheckNoVectorCode(const Image& Img) {
  std::vector<std::string> Problems;
  for (const Section& S : Img.Sections) {
    if (!(S.Characteristics & SectionExecute)) continue;
    std::string Error;
    const auto Bytes =
        CodeBytes(Img, S.VirtualAddress, uint64_t{S.VirtualAddress} + std::min(S.VirtualSize, S.RawSize), Error);
    if (!Bytes) {
      Problems.push_back("could not decode " + S.Name + ": " + Error);
      continue;
    }
    for (const Instruction& I : x86_decoder::VectorInstructions(DecoderMode(Img), *Bytes, S.VirtualAddress))
      if (I.UsesVectorRegisters) Problems.push_back(Hex("uses a vector register at ", Img.ImageBase + I.Address) + ": " + I.Text);
  }
  return Problems;
}

// Gives one entry per record slot, in slot order, and an empty one where the code can't be
// decoded. An empty vector means the record's targets could not be matched to its slots.
std::vector<std::optional<OperationCode>> OperationsCode(const Image& Img, const std::vector<Symbol>& Symbols,
                                                         const Expectations& Expect) {
  const std::vector<uint32_t> Targets = RecordTargets(Img, Symbols, Expect);
  if (Targets.size() != Expect.RecordSlots.size()) return {};
  // An operation ends where the next thing the map or the record names begins.
  std::set<uint32_t> Starts(Targets.begin(), Targets.end());
  for (const Symbol& S : Symbols) Starts.insert(S.Rva);
  Starts.insert(Img.EntryRva);
  std::vector<std::optional<OperationCode>> Code;
  for (const uint32_t Start : Targets) {
    const Section* S = Img.SectionAt(Start);
    if (S == nullptr || !(S->Characteristics & SectionExecute)) {
      Code.push_back(std::nullopt);
      continue;
    }
    uint64_t End = uint64_t{S->VirtualAddress} + std::min(S->VirtualSize, S->RawSize);
    // upper_bound skips Start itself, which is in the set and would give an empty range. With
    // Start 0x1000, a next symbol at 0x1040 and a section end of 0x1400, End becomes 0x1040.
    if (auto Next = Starts.upper_bound(Start); Next != Starts.end()) End = std::min<uint64_t>(End, *Next);
    std::string Error;
    const auto Bytes = CodeBytes(Img, Start, End, Error);
    auto Instructions =
        Bytes ? x86_decoder::DecodeReachable(DecoderMode(Img), *Bytes, Start, Error) : std::nullopt;
    if (!Instructions) {
      // The slot keeps its place with an empty entry; leaving it out would shift the later ones
      // onto the wrong operations.
      Code.push_back(std::nullopt);
      continue;
    }
    OperationCode Op;
    Op.Instructions = std::move(*Instructions);
    Op.LongestPath = x86_decoder::LongestPath(Op.Instructions, Op.PathProblem);
    Code.push_back(std::move(Op));
  }
  return Code;
}

std::vector<std::string> CheckInstructionBudgets(const std::vector<std::optional<OperationCode>>& Code,
                                                 const Expectations& Expect,
                                                 const std::vector<InstructionBudget>& Budgets) {
  std::vector<std::string> Problems;
  // Comes before the test of Code, so a record that can't be read is no problem when there are no
  // budgets.
  if (Budgets.empty()) return Problems;
  if (Code.empty()) {
    Problems.push_back("instruction budgets need the record " + Expect.RecordSymbol + ", which cannot be read");
    return Problems;
  }
  for (const InstructionBudget& B : Budgets) {
    const auto Slot = std::find(Expect.RecordSlots.begin(), Expect.RecordSlots.end(), B.Operation);
    if (Slot == Expect.RecordSlots.end()) {
      Problems.push_back("instruction budget for " + B.Operation + ", which is no slot of " + Expect.RecordSymbol);
      continue;
    }
    // The slot's position is the index into Code, which holds one entry per slot.
    const auto& Op = Code[static_cast<size_t>(Slot - Expect.RecordSlots.begin())];
    if (!Op) {
      Problems.push_back("the code of " + B.Operation + " cannot be decoded");
    } else if (!Op->LongestPath) {
      Problems.push_back("the instructions of " + B.Operation + " cannot be counted: " + Op->PathProblem);
    } else if (*Op->LongestPath > B.Limit) {
      Problems.push_back(B.Operation + " runs " + std::to_string(*Op->LongestPath) +
                         " instructions on its longest path, over its budget of " + std::to_string(B.Limit));
    }
  }
  return Problems;
}

}  // namespace image_check
