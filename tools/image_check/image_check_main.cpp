// image_check: refuses a linked image that firmware could not load or that breaks the
// project's hardening rules, and with --report prints what the image is made of.
//
//   image_check --image F.efi --map F.map [--machine x64|ia32] --subsystem N --entry SYMBOL
//               [--read-only SYMBOL]... [--record SYMBOL --slots NAME,NAME,...]
//               [--budget NAME=N]... [--unsigned F.efi] [--report]
// --machine defaults to x64 (a PE32+ image for x86-64); ia32 wants a PE32 image for IA32.
// With --unsigned, F is the image signed from that unsigned one and its signature container is
// checked too. Each --budget is the most instructions one call of the record's operation NAME may
// run, its longest path as the report counts it; an operation over its budget fails the check.
// The code is decoded with the decoder the proof executes (tools/lib/x86_decoder).
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <sstream>

#include "command_line.h"
#include "disassembly.h"
#include "pe_image.h"

using namespace image_check;
using namespace pe_image;

namespace {

std::vector<std::string> SplitCommas(const std::string& Text) {
  std::vector<std::string> Parts;
  std::istringstream In(Text);
  for (std::string Part; std::getline(In, Part, ',');) Parts.push_back(Part);
  return Parts;
}

const command_line::Tool Face = {
    "image_check",
    "checks a linked UEFI image against the rules firmware loads it by and the hardening rules of modern "
    "firmware; with --report, shows what it is made of.",
    "usage: image_check --image F --map F [--machine x64|ia32] --subsystem N --entry SYMBOL\n"
    "                   [--read-only SYMBOL]... [--record SYMBOL --slots A,B,...]\n"
    "                   [--budget NAME=N]... [--unsigned F] [--report]\n"
    "       image_check --help | --version\n"};

constexpr command_line::Option Options[] = {
    {"--image", "F.efi"},        {"--map", "F.map"},       {"--machine", "x64|ia32"},
    {"--subsystem", "N"},        {"--entry", "SYMBOL"},    {"--read-only", "SYMBOL", true},
    {"--record", "SYMBOL"},      {"--slots", "A,B,..."},   {"--budget", "NAME=N", true},
    {"--unsigned", "F.efi"},     {"--report"}};

int Usage(const std::string& Why) { return command_line::Refuse(Face, Why); }

// A decimal number of at most 16 bits; nullopt for anything else.
std::optional<uint16_t> ParseNumber16(const std::string& Text) {
  if (Text.empty() || Text.size() > 5 || Text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long Value = std::stoul(Text);
  if (Value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(Value);
}

// NAME=N with a non-empty NAME and N a decimal number from 1 to 9999; nullopt for anything else.
std::optional<InstructionBudget> ParseBudget(const std::string& Text) {
  const size_t Equals = Text.find('=');
  if (Equals == 0 || Equals == std::string::npos) return std::nullopt;
  const std::string Count = Text.substr(Equals + 1);
  if (Count.empty() || Count.size() > 4 || Count.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long Limit = std::stoul(Count);
  if (Limit == 0) return std::nullopt;
  return InstructionBudget{Text.substr(0, Equals), Limit};
}

}  // namespace

int main(int Argc, char** Argv) {
  std::string ImagePath, MapPath, UnsignedPath;
  Expectations Expect;
  std::vector<InstructionBudget> Budgets;
  bool Report = false;
  int Exit = 0;
  const auto A = command_line::OptionsOnly(Face, Argc, Argv, Options, Exit);
  if (!A) return Exit;
  ImagePath = A->Value("--image");
  MapPath = A->Value("--map");
  UnsignedPath = A->Value("--unsigned");
  Report = A->Has("--report");
  Expect.EntrySymbol = A->Value("--entry");
  Expect.RecordSymbol = A->Value("--record");
  Expect.ReadOnlySymbols = A->Values("--read-only");
  if (A->Has("--slots")) Expect.RecordSlots = SplitCommas(A->Value("--slots"));
  if (A->Has("--subsystem")) {
    const auto Number = ParseNumber16(A->Value("--subsystem"));
    if (!Number) return Usage("--subsystem " + A->Value("--subsystem") + ": not a number from 0 to 65535 (11 for a boot-service driver)");
    Expect.Subsystem = *Number;
  }
  if (A->Has("--machine")) {
    const std::string Machine = A->Value("--machine");
    if (Machine == "x64") Expect.Machine = MachineX64;
    else if (Machine == "ia32") Expect.Machine = MachineIa32;
    else return Usage("--machine " + Machine + ": not x64 or ia32");
  }
  for (const std::string& Text : A->Values("--budget")) {
    const auto Budget = ParseBudget(Text);
    if (!Budget) return Usage("--budget " + Text + ": not NAME=N, with N from 1 to 9999");
    Budgets.push_back(*Budget);
  }
  if (ImagePath.empty()) return Usage("needs --image F.efi, the image to check");
  if (MapPath.empty()) return Usage("needs --map F.map, the linker map of the image");
  if (Expect.EntrySymbol.empty()) return Usage("needs --entry SYMBOL, the image's entry point");

  const auto ImageBytes = ReadWholeFile(ImagePath);
  const auto MapText = ReadWholeFile(MapPath);
  if (!ImageBytes || !MapText) {
    std::cerr << "image_check: " << (ImageBytes ? MapPath : ImagePath) << ": cannot be read\n";
    return 1;
  }
  std::string Error;
  const auto Img = ParseImage(std::vector<uint8_t>(ImageBytes->begin(), ImageBytes->end()), Error);
  if (!Img) {
    std::cerr << "image_check: " << ImagePath << ": " << Error << "\n";
    return 1;
  }
  const std::vector<Symbol> Symbols = ParseLinkerMap(*MapText);
  std::vector<std::string> Problems = CheckImage(*Img, Symbols, Expect);
  std::string SignatureLine;
  if (!UnsignedPath.empty()) {
    const auto UnsignedBytes = ReadWholeFile(UnsignedPath);
    const auto Unsigned =
        UnsignedBytes ? ParseImage(std::vector<uint8_t>(UnsignedBytes->begin(), UnsignedBytes->end()), Error)
                      : std::nullopt;
    if (!Unsigned) {
      std::cerr << "image_check: " << UnsignedPath << ": the unsigned image cannot be read" << (Error.empty() ? "" : ": " + Error) << "\n";
      return 1;
    }
    const std::vector<std::string> Signature = CheckSignature(*Img, *Unsigned);
    Problems.insert(Problems.end(), Signature.begin(), Signature.end());
    if (Signature.empty())
      SignatureLine = "signature  certificate table of " + std::to_string(Img->Directories[DirCertificate].Size) +
                      " bytes ending the file; the " + std::to_string(Unsigned->Bytes.size()) +
                      " bytes before it are the unsigned image\n";
  }

  // Each operation's instructions, decoded once for the budgets and the report. A build without
  // the decoder cannot count them: it says so, and refuses to judge a budget.
  if (!x86_decoder::Available()) {
    std::cerr << "image_check: this build has no instruction decoder (capstone): the vector-register check, "
                 "the budgets and the instruction listing are left out\n";
    if (!Budgets.empty()) return 2;
  }
  const std::vector<std::string> Vector = CheckNoVectorCode(*Img);
  Problems.insert(Problems.end(), Vector.begin(), Vector.end());
  std::vector<std::optional<OperationCode>> Code;
  if (!Budgets.empty() || Report) Code = OperationsCode(*Img, Symbols, Expect);
  const std::vector<std::string> OverBudget = CheckInstructionBudgets(Code, Expect, Budgets);
  Problems.insert(Problems.end(), OverBudget.begin(), OverBudget.end());

  if (Report) {
    std::printf("image      %s\n", ImagePath.c_str());
    std::printf("file size  %zu bytes\n", Img->Bytes.size());
    std::printf("subsystem  %u, entry RVA 0x%X, image size 0x%X, DllCharacteristics 0x%04X\n", Img->Subsystem,
                Img->EntryRva, Img->SizeOfImage, Img->DllCharacteristics);
    std::printf("%s", SignatureLine.c_str());
    std::printf("%-8s %8s %8s %8s %s %s\n", "section", "RVA", "virtual", "on disk", "RWX", "characteristics");
    for (const Section& S : Img->Sections)
      std::printf("%-8s %8X %8X %8X %s 0x%08X\n", S.Name.c_str(), S.VirtualAddress, S.VirtualSize, S.RawSize,
                  SectionFlags(S.Characteristics).c_str(), S.Characteristics);
    const std::vector<uint32_t> Targets = RecordTargets(*Img, Symbols, Expect);
    for (size_t I = 0; I < Code.size(); ++I) {
      if (!Code[I]) continue;
      std::string Budget;
      for (const InstructionBudget& B : Budgets)
        if (B.Operation == Expect.RecordSlots[I]) Budget = ", budget " + std::to_string(B.Limit);
      const std::string Path =
          Code[I]->LongestPath ? std::to_string(*Code[I]->LongestPath) + " on its longest path" : Code[I]->PathProblem;
      std::printf("\n%s: %zu instructions, %s, at RVA 0x%X%s\n", Expect.RecordSlots[I].c_str(),
                  Code[I]->Instructions.size(), Path.c_str(), Targets[I], Budget.c_str());
      for (const Instruction& Insn : Code[I]->Instructions) std::printf("  %s\n", Insn.Text.c_str());
    }
    std::printf("\n");
  }

  for (const std::string& P : Problems) std::fprintf(stderr, "image_check: %s: %s\n", ImagePath.c_str(), P.c_str());
  if (!Problems.empty()) return 1;
  std::printf("image_check: %s passes\n", ImagePath.c_str());
  return 0;
}
