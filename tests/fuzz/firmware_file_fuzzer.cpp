// The firmware-file, section, volume and dependency-expression readers on arbitrary bytes, and
// the writer behind them: what the reader accepts, written again by the writer, reads back the
// same.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "pi_reader.h"
#include "fuzz_check.h"

using namespace pi_image;

namespace {

void CheckSectionsInside(const std::vector<ParsedSection>& Sections, uint64_t Start, uint64_t End) {
  for (const ParsedSection& S : Sections) {
    FUZZ_CHECK(S.Offset >= Start && S.Size >= S.HeaderSize && S.Offset + S.Size <= End);
    FUZZ_CHECK(S.Payload.size() == S.Size - S.HeaderSize);
    // The dependency expressions of real files, as the dispatcher would read them.
    std::string Error;
    if (S.Type == EFI_SECTION_DXE_DEPEX) (void)ReadDependencyExpression(S.Payload, Error);
  }
}

// The sections of a file, rewritten by the writer, come back as they were.
void RoundTripFile(const ParsedFile& File) {
  if (!HoldsSections(File.Type) || File.Sections.empty()) return;
  std::vector<Bytes> Sections;
  for (const ParsedSection& S : File.Sections) Sections.push_back(Section(S.Type, S.Payload));
  const Bytes Written = FirmwareFile(File.Name, File.Type, Sections);
  std::string Error;
  const auto Again = ReadFirmwareFile(Written, false, Error);
  FUZZ_CHECK(Again.has_value());
  FUZZ_CHECK(EfiGuidEqual(Again->Name, File.Name) && Again->Type == File.Type);
  FUZZ_CHECK(Again->Size == Written.size());
  FUZZ_CHECK(Again->Sections.size() == File.Sections.size());
  for (size_t I = 0; I < File.Sections.size(); ++I) {
    FUZZ_CHECK(Again->Sections[I].Type == File.Sections[I].Type);
    FUZZ_CHECK(Again->Sections[I].Payload == File.Sections[I].Payload);
  }
  const Bytes Volume = FirmwareVolume({Written}, 0x1000);
  const auto InVolume = ReadFirmwareVolume(Volume, Error);
  FUZZ_CHECK(InVolume.has_value());
  FUZZ_CHECK(InVolume->Files.size() == 1);
  FUZZ_CHECK(InVolume->Files[0].Sections.size() == File.Sections.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  const ByteSpan Input(Data, Size);
  std::string Error;

  if (const auto Volume = ReadFirmwareVolume(Input, Error)) {
    FUZZ_CHECK(Volume->Length <= Size);
    FUZZ_CHECK(Volume->HeaderLength <= Volume->Length);
    FUZZ_CHECK(Volume->FreeOffset <= Volume->Length);
    for (const ParsedFile& F : Volume->Files) {
      FUZZ_CHECK(F.Offset + F.Size <= Volume->Length);
      CheckSectionsInside(F.Sections, F.HeaderSize, F.Size);
      RoundTripFile(F);
    }
  }
  for (const bool ErasePolarity : {false, true})
    if (const auto File = ReadFirmwareFile(Input, ErasePolarity, Error)) {
      FUZZ_CHECK(File->Size <= Size && File->HeaderSize <= File->Size);
      CheckSectionsInside(File->Sections, File->HeaderSize, File->Size);
      RoundTripFile(*File);
    }
  if (const auto Sections = ReadSections(Input, Error)) CheckSectionsInside(*Sections, 0, Size);

  // A dependency expression the reader accepts is exactly its instructions, END last, and the
  // ones the writer makes are accepted.
  if (const auto Depex = ReadDependencyExpression(Input, Error)) {
    Bytes Encoded;
    for (const DepexInstruction& I : *Depex) {
      FUZZ_CHECK(I.Offset == Encoded.size());
      Encoded.push_back(I.Opcode);
      if (I.Guid) {
        const auto* Guid = reinterpret_cast<const uint8_t*>(&*I.Guid);
        Encoded.insert(Encoded.end(), Guid, Guid + sizeof(EFI_GUID));
      }
    }
    FUZZ_CHECK(Encoded == Bytes(Input.begin(), Input.end()));
    FUZZ_CHECK(Depex->back().Opcode == EFI_DEP_END);
  } else {
    FUZZ_CHECK(!Error.empty());
  }
  if (Size >= sizeof(EFI_GUID)) {
    EFI_GUID Guid;
    std::memcpy(&Guid, Data, sizeof Guid);
    FUZZ_CHECK(ReadDependencyExpression(DependencyOnProtocol(Guid), Error).has_value());
  }
  return 0;
}
