// image_check: refuses a linked image that firmware could not load or that breaks the
// project's hardening rules, and with --report prints what the image is made of.
//
//   image_check --image F.efi --map F.map [--machine x64|ia32] --subsystem N --entry SYMBOL
//               [--read-only SYMBOL]... [--record SYMBOL --slots NAME,NAME,...]
//               [--objdump PATH] [--unsigned F.efi] [--report]
// --machine defaults to x64 (a PE32+ image for x86-64); ia32 wants a PE32 image for IA32.
// With --unsigned, F is the image signed from that unsigned one and its signature container is
// checked too.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

#include "disassembly.h"
#include "pe_image.h"

using namespace image_check;

namespace {

std::optional<std::string> Slurp(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return std::nullopt;
  std::ostringstream Out;
  Out << In.rdbuf();
  return Out.str();
}

std::vector<std::string> SplitCommas(const std::string& Text) {
  std::vector<std::string> Parts;
  std::istringstream In(Text);
  for (std::string Part; std::getline(In, Part, ',');) Parts.push_back(Part);
  return Parts;
}

// Code ends at the next symbol or operation start in the same section, or at the section's end.
uint32_t EndOfCode(const Image& Img, const std::set<uint32_t>& Starts, uint32_t Start) {
  const Section* S = Img.SectionAt(Start);
  uint32_t End = S->VirtualAddress + S->VirtualSize;
  if (auto Next = Starts.upper_bound(Start); Next != Starts.end()) End = std::min(End, *Next);
  return End;
}

int Usage() {
  std::cerr << "usage: image_check --image F --map F [--machine x64|ia32] --subsystem N --entry SYMBOL\n"
               "                   [--read-only SYMBOL]... [--record SYMBOL --slots A,B,...] [--objdump PATH]\n"
               "                   [--unsigned F] [--report]\n";
  return 2;
}

// A decimal number of at most 16 bits; nullopt for anything else.
std::optional<uint16_t> ParseNumber16(const std::string& Text) {
  if (Text.empty() || Text.size() > 5 || Text.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  const unsigned long Value = std::stoul(Text);
  if (Value > 0xFFFF) return std::nullopt;
  return static_cast<uint16_t>(Value);
}

}  // namespace

int main(int Argc, char** Argv) {
  std::string ImagePath, MapPath, Objdump, UnsignedPath;
  Expectations Expect;
  bool Report = false;
  for (int I = 1; I < Argc; ++I) {
    const std::string Arg = Argv[I];
    const bool HasValue = I + 1 < Argc;
    if (Arg == "--report") Report = true;
    else if (!HasValue) return Usage();
    else if (Arg == "--image") ImagePath = Argv[++I];
    else if (Arg == "--map") MapPath = Argv[++I];
    else if (Arg == "--subsystem") {
      const auto Number = ParseNumber16(Argv[++I]);
      if (!Number) return Usage();
      Expect.Subsystem = *Number;
    } else if (Arg == "--machine") {
      const std::string Machine = Argv[++I];
      if (Machine == "x64") Expect.Machine = MachineX64;
      else if (Machine == "ia32") Expect.Machine = MachineIa32;
      else return Usage();
    }
    else if (Arg == "--entry") Expect.EntrySymbol = Argv[++I];
    else if (Arg == "--read-only") Expect.ReadOnlySymbols.push_back(Argv[++I]);
    else if (Arg == "--record") Expect.RecordSymbol = Argv[++I];
    else if (Arg == "--slots") Expect.RecordSlots = SplitCommas(Argv[++I]);
    else if (Arg == "--objdump") Objdump = Argv[++I];
    else if (Arg == "--unsigned") UnsignedPath = Argv[++I];
    else return Usage();
  }
  if (ImagePath.empty() || MapPath.empty() || Expect.EntrySymbol.empty()) return Usage();

  const auto ImageBytes = Slurp(ImagePath);
  const auto MapText = Slurp(MapPath);
  if (!ImageBytes || !MapText) {
    std::cerr << "image_check: cannot read " << (ImageBytes ? MapPath : ImagePath) << "\n";
    return 2;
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
    const auto UnsignedBytes = Slurp(UnsignedPath);
    const auto Unsigned =
        UnsignedBytes ? ParseImage(std::vector<uint8_t>(UnsignedBytes->begin(), UnsignedBytes->end()), Error)
                      : std::nullopt;
    if (!Unsigned) {
      std::cerr << "image_check: cannot read the unsigned image " << UnsignedPath << "\n";
      return 2;
    }
    const std::vector<std::string> Signature = CheckSignature(*Img, *Unsigned);
    Problems.insert(Problems.end(), Signature.begin(), Signature.end());
    if (Signature.empty())
      SignatureLine = "signature  certificate table of " + std::to_string(Img->Directories[DirCertificate].Size) +
                      " bytes ending the file; the " + std::to_string(Unsigned->Bytes.size()) +
                      " bytes before it are the unsigned image\n";
  }

  if (!Objdump.empty()) {
    const std::vector<std::string> Vector = CheckNoVectorCode(*Img, Objdump, ImagePath);
    Problems.insert(Problems.end(), Vector.begin(), Vector.end());
  }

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
    if (!Objdump.empty() && Targets.size() == Expect.RecordSlots.size()) {
      std::set<uint32_t> Starts(Targets.begin(), Targets.end());
      for (const Symbol& S : Symbols) Starts.insert(S.Rva);
      Starts.insert(Img->EntryRva);
      for (size_t I = 0; I < Targets.size(); ++I) {
        if (Img->SectionAt(Targets[I]) == nullptr) continue;
        const auto Code = Disassemble(Objdump, ImagePath, Img->ImageBase + Targets[I],
                                      Img->ImageBase + EndOfCode(*Img, Starts, Targets[I]));
        if (!Code) continue;
        std::printf("\n%s: %zu instructions at RVA 0x%X\n", Expect.RecordSlots[I].c_str(), Code->size(), Targets[I]);
        for (const Instruction& Insn : *Code) std::printf("  %s\n", Insn.Text.c_str());
      }
    }
    std::printf("\n");
  }

  for (const std::string& P : Problems) std::fprintf(stderr, "image_check: %s: %s\n", ImagePath.c_str(), P.c_str());
  if (!Problems.empty()) return 1;
  std::printf("image_check: %s passes\n", ImagePath.c_str());
  return 0;
}
