#include "disassembly.h"

#include "pe_image.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <regex>
#include <set>
#include <sstream>

namespace image_check {
namespace {

std::optional<std::string> RunCapture(const std::vector<std::string>& Argv) {
  int Pipe[2];
  if (pipe(Pipe) != 0) return std::nullopt;
  const pid_t Child = fork();
  if (Child < 0) return std::nullopt;
  if (Child == 0) {
    dup2(Pipe[1], STDOUT_FILENO);
    close(Pipe[0]);
    close(Pipe[1]);
    std::vector<char*> Args;
    for (const std::string& A : Argv) Args.push_back(const_cast<char*>(A.c_str()));
    Args.push_back(nullptr);
    execvp(Args[0], Args.data());
    _exit(127);
  }
  close(Pipe[1]);
  std::string Output;
  char Buffer[4096];
  for (ssize_t N; (N = read(Pipe[0], Buffer, sizeof Buffer)) > 0;) Output.append(Buffer, static_cast<size_t>(N));
  close(Pipe[0]);
  int Status = 0;
  waitpid(Child, &Status, 0);
  if (!WIFEXITED(Status) || WEXITSTATUS(Status) != 0) return std::nullopt;
  return Output;
}

std::string HexArg(const char* Option, uint64_t Value) {
  char Text[64];
  std::snprintf(Text, sizeof Text, "%s0x%llx", Option, static_cast<unsigned long long>(Value));
  return Text;
}

}  // namespace

std::optional<std::vector<Instruction>> Disassemble(const std::string& Objdump, const std::string& ImagePath,
                                                    uint64_t Start, uint64_t Stop) {
  const auto Output = RunCapture({Objdump, "-d", "--no-show-raw-insn",
                                  HexArg("--start-address=", Start), HexArg("--stop-address=", Stop), ImagePath});
  if (!Output) return std::nullopt;
  static const std::regex Line(R"(^\s*([0-9a-f]+):\s+(\S.*?)\s*$)");
  std::vector<Instruction> Code;
  std::istringstream In(*Output);
  std::string Text;
  while (std::getline(In, Text)) {
    std::smatch M;
    if (!std::regex_match(Text, M, Line)) continue;
    std::string Insn = M[2].str();
    for (char& C : Insn)
      if (C == '\t') C = ' ';
    Code.push_back({std::stoull(M[1].str(), nullptr, 16), Insn});
  }
  while (!Code.empty() && Code.back().Text == "int3") Code.pop_back();
  return Code;
}

bool UsesVectorRegisters(const Instruction& I) {
  static const std::regex Vector(R"(%(x|y|z)mm[0-9]|%mm[0-7]|mxcsr|%k[0-7]\b)");
  return std::regex_search(I.Text, Vector);
}

std::vector<std::string> CheckNoVectorCode(const Image& Img, const std::string& Objdump, const std::string& ImagePath) {
  std::vector<std::string> Problems;
  for (const Section& S : Img.Sections) {
    if (!(S.Characteristics & SectionExecute)) continue;
    const auto Code = Disassemble(Objdump, ImagePath, Img.ImageBase + S.VirtualAddress,
                                  Img.ImageBase + S.VirtualAddress + S.VirtualSize);
    if (!Code) {
      Problems.push_back("could not disassemble " + S.Name + " with " + Objdump);
      continue;
    }
    for (const Instruction& I : *Code)
      if (UsesVectorRegisters(I))
        Problems.push_back(HexArg("uses a vector register at ", I.Address) + ": " + I.Text);
  }
  return Problems;
}

std::vector<std::optional<std::vector<Instruction>>> OperationCode(const Image& Img, const std::vector<Symbol>& Symbols,
                                                                   const Expectations& Expect,
                                                                   const std::string& Objdump,
                                                                   const std::string& ImagePath) {
  const std::vector<uint32_t> Targets = RecordTargets(Img, Symbols, Expect);
  if (Targets.size() != Expect.RecordSlots.size()) return {};
  // An operation ends where the next thing the map or the record names begins.
  std::set<uint32_t> Starts(Targets.begin(), Targets.end());
  for (const Symbol& S : Symbols) Starts.insert(S.Rva);
  Starts.insert(Img.EntryRva);
  std::vector<std::optional<std::vector<Instruction>>> Code;
  for (const uint32_t Start : Targets) {
    const Section* S = Img.SectionAt(Start);
    if (S == nullptr || !(S->Characteristics & SectionExecute)) {
      Code.push_back(std::nullopt);
      continue;
    }
    uint64_t End = uint64_t{S->VirtualAddress} + S->VirtualSize;
    if (auto Next = Starts.upper_bound(Start); Next != Starts.end()) End = std::min<uint64_t>(End, *Next);
    Code.push_back(Disassemble(Objdump, ImagePath, Img.ImageBase + Start, Img.ImageBase + End));
  }
  return Code;
}

std::vector<std::string> CheckInstructionBudgets(const std::vector<std::optional<std::vector<Instruction>>>& Code,
                                                 const Expectations& Expect, const std::string& Objdump,
                                                 const std::vector<InstructionBudget>& Budgets) {
  std::vector<std::string> Problems;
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
    const auto& Instructions = Code[static_cast<size_t>(Slot - Expect.RecordSlots.begin())];
    if (!Instructions) {
      Problems.push_back("the code of " + B.Operation + " cannot be disassembled with " + Objdump);
    } else if (Instructions->size() > B.Limit) {
      Problems.push_back(B.Operation + " has " + std::to_string(Instructions->size()) +
                         " instructions, over its budget of " + std::to_string(B.Limit));
    }
  }
  return Problems;
}

}  // namespace image_check
