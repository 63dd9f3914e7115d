// The reader of compressed encapsulation sections on arbitrary section streams, and its writer:
// the sections found inside, written again in each kind, read back as they were.
#include <cstdint>
#include <string>
#include <vector>

#include "compressed_sections.h"
#include "pi_reader.h"
#include "fuzz_check.h"

using namespace pi_image;

// Treats the input as a section stream, opens each encapsulation section in it, and passes the
// sections found inside through the writer and back once per kind. Input that the reader refuses
// is skipped; what the writer makes must be readable.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  std::string Error;
  const auto Sections = ReadSections(ByteSpan(Data, Size), Error);
  if (!Sections) return 0;
  for (const ParsedSection& S : *Sections) {
    if (S.Type != EFI_SECTION_COMPRESSION && S.Type != EFI_SECTION_GUID_DEFINED) continue;
    // The subspan covers the whole section, header included, because the header says how the
    // contents are encoded.
    const auto Stream = SectionsInside(ByteSpan(Data, Size).subspan(S.Offset, S.Size), Error);
    if (!Stream) {
      FUZZ_CHECK(!Error.empty());
      continue;
    }
    const auto Inner = ReadSections(*Stream, Error);
    // Contents can decode and still not be a section stream, which is no failure.
    if (!Inner) continue;
    std::vector<Bytes> Written;
    // Only type and payload are carried over, so the comparison below is by those two and not by
    // raw bytes.
    for (const ParsedSection& I : *Inner) Written.push_back(Section(I.Type, I.Payload));
    for (const auto Kind : {SectionCompression::NotCompressed, SectionCompression::Standard,
                            SectionCompression::WideWindow, SectionCompression::Lzma}) {
      const auto Again = CompressedSections(Written, Kind, Error);
      FUZZ_CHECK(Again.has_value());
      const auto Read = ReadSections(*Again, Error);
      // However many sections went in, one encapsulation section must hold them all.
      FUZZ_CHECK(Read && Read->size() == 1);
      const auto Back = SectionsInside(*Again, Error);
      FUZZ_CHECK(Back.has_value());
      const auto BackSections = ReadSections(*Back, Error);
      FUZZ_CHECK(BackSections && BackSections->size() == Inner->size());
      for (size_t K = 0; K < Inner->size(); ++K) {
        FUZZ_CHECK((*BackSections)[K].Type == (*Inner)[K].Type);
        FUZZ_CHECK((*BackSections)[K].Payload == (*Inner)[K].Payload);
      }
    }
  }
  return 0;
}
