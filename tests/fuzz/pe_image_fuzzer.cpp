// The PE reader and every check image_check makes, on arbitrary bytes: parse, the image checks
// against the driver's symbols, the relocations, the record, the instruction checks on the
// shared decoder (vector code, each operation's code and longest path), and the signature
// container against the bytes before it.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "disassembly.h"
#include "fuzz_check.h"
#include "pe_image.h"

using namespace pe_image;
using namespace image_check;

namespace {

// The symbols of the driver as lld-link lays it out, so that the checks that look symbols up
// reach the sections of a mutated image.
const std::vector<Symbol> DriverSymbols = {
    {"DriverEntry", 0x10F0},
    {"?ProducedLegacyRegion2@@3UEFI_LEGACY_REGION2_PROTOCOL@@B", 0x2000},
    {"?EFI_LEGACY_REGION2_PROTOCOL_GUID@@3UEFI_GUID@@B", 0x2028},
    {"?EFI_LEGACY_REGION_PROTOCOL_GUID@@3UEFI_GUID@@B", 0x2038},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string Error;
  const auto Img = ParseImage(std::vector<uint8_t>(Data, Data + Size), Error);
  if (!Img) {
    FUZZ_CHECK(!Error.empty());
    return 0;
  }
  FUZZ_CHECK(Img->Bytes.size() == Size);
  FUZZ_CHECK(Img->Directories.size() >= 16);

  // Whatever the headers say, a read is either refused or exactly as long as asked, from the
  // file bytes of the section that holds the address (sections may overlap: the first wins).
  for (const Section& S : Img->Sections) {
    const uint32_t Want = S.RawSize < 64 ? S.RawSize : 64;
    if (const auto Bytes = Img->Read(S.VirtualAddress, Want)) {
      FUZZ_CHECK(Bytes->size() == Want);
      const Section* Holder = Img->SectionAt(S.VirtualAddress);
      FUZZ_CHECK(Holder != nullptr);
      const uint64_t From = uint64_t{Holder->RawOffset} + (S.VirtualAddress - Holder->VirtualAddress);
      FUZZ_CHECK(From + Want <= Size);
      FUZZ_CHECK(std::equal(Bytes->begin(), Bytes->end(), Data + From));
    }
  }

  Expectations Expect;
  Expect.Machine = Img->Machine == MachineIa32 ? MachineIa32 : MachineX64;
  Expect.Subsystem = 11;
  Expect.EntrySymbol = "DriverEntry";
  Expect.ReadOnlySymbols = {"EFI_LEGACY_REGION2_PROTOCOL_GUID", "EFI_LEGACY_REGION_PROTOCOL_GUID"};
  Expect.RecordSymbol = "ProducedLegacyRegion2";
  Expect.RecordSlots = {"Decode", "Lock", "BootLock", "UnLock", "GetInfo"};
  (void)CheckImage(*Img, DriverSymbols, Expect);
  std::vector<std::string> Problems;
  (void)AddressRelocations(*Img, Problems);
  const std::vector<uint32_t> Targets = RecordTargets(*Img, DriverSymbols, Expect);
  FUZZ_CHECK(Targets.empty() || Targets.size() == Expect.RecordSlots.size());

  (void)CheckNoVectorCode(*Img);
  const auto Code = OperationsCode(*Img, DriverSymbols, Expect);
  FUZZ_CHECK(Code.size() == Targets.size());
  for (const auto& Op : Code) {
    if (!Op) continue;
    // A path runs each instruction at most once: no longer than the code.
    FUZZ_CHECK(!Op->LongestPath || (*Op->LongestPath >= 1 && *Op->LongestPath <= Op->Instructions.size()));
    FUZZ_CHECK(Op->LongestPath.has_value() == Op->PathProblem.empty());
    // In address order, no two sharing a byte.
    for (size_t I = 1; I < Op->Instructions.size(); ++I)
      FUZZ_CHECK(Op->Instructions[I].Address >= Op->Instructions[I - 1].End());
  }
  (void)CheckInstructionBudgets(Code, Expect, {{"Lock", 1}, {"Lookup", 1}});

  // A signed image is checked against the image it was signed from: here, the bytes before its
  // certificate table, when those parse.
  (void)CheckSignature(*Img, *Img);
  const Directory& Certs = Img->Directories[DirCertificate];
  if (Certs.Rva != 0 && Certs.Rva < Size) {
    std::string UnsignedError;
    if (const auto Unsigned = ParseImage(std::vector<uint8_t>(Data, Data + Certs.Rva), UnsignedError))
      (void)CheckSignature(*Img, *Unsigned);
  }
  return 0;
}
