// Encapsulation sections that hold a section stream compressed: EFI_SECTION_COMPRESSION (not
// compressed, or EFI standard compression), and the GUID-defined sections of the wide-window
// variant of EFI compression and of LZMA. Written by make_firmware_file through the codec table;
// read back through the image tree.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "codecs.h"
#include "pi_format.h"

namespace pi_image {

enum class SectionCompression {
  NotCompressed,  // EFI_SECTION_COMPRESSION, EFI_NOT_COMPRESSED
  Standard,       // EFI_SECTION_COMPRESSION, EFI_STANDARD_COMPRESSION
  WideWindow,     // GUID-defined, the wide-window GUID
  Lzma,           // GUID-defined, the LZMA section GUID, a 13-byte LZMA header then the stream
};

// The sections, laid out as a file's (each on a 4-byte boundary), in one encapsulation section.
std::optional<Bytes> CompressedSections(const std::vector<Bytes>& Sections, SectionCompression Kind, std::string& Error);
// The same in the section of any row of the codec table; without one, EFI_NOT_COMPRESSED.
std::optional<Bytes> EncapsulatedSections(const std::vector<Bytes>& Sections, const codecs::Codec* Codec,
                                          std::string& Error);

// The section stream inside the one encapsulation section that is Section, as the image tree
// opens it; refused with the tree's reason when it cannot be opened, when what it holds differs
// from the length it gives, or when it is no encapsulation.
std::optional<Bytes> SectionsInside(ByteSpan Section, std::string& Error);

}  // namespace pi_image
