// Encapsulation sections that hold a section stream compressed: EFI_SECTION_COMPRESSION (not
// compressed, or EFI standard compression), and the GUID-defined sections of the wide-window
// variant of EFI compression and of LZMA. Written by make_firmware_file; read back by it and
// the tests.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "pi_format.h"

namespace pi_image {

// A31280AD-481E-41B6-95E8-127F4C984779: a GUID-defined section whose data is EFI compression's
// wide-window variant.
inline constexpr EFI_GUID WideWindowCompressionGuid = {0xA31280AD, 0x481E, 0x41B6,
                                                       {0x95, 0xE8, 0x12, 0x7F, 0x4C, 0x98, 0x47, 0x79}};

enum class SectionCompression {
  NotCompressed,  // EFI_SECTION_COMPRESSION, EFI_NOT_COMPRESSED
  Standard,       // EFI_SECTION_COMPRESSION, EFI_STANDARD_COMPRESSION
  WideWindow,     // GUID-defined, WideWindowCompressionGuid
  Lzma,           // GUID-defined, the LZMA section GUID, a 13-byte LZMA header then the stream
};

// The sections, laid out as a file's (each on a 4-byte boundary), in one encapsulation section.
std::optional<Bytes> CompressedSections(const std::vector<Bytes>& Sections, SectionCompression Kind, std::string& Error);

// The section stream inside an encapsulation section of one of the kinds above, checked against
// the length the section gives; other sections are refused, saying what they are.
std::optional<Bytes> SectionsInside(const ParsedSection& Section, std::string& Error);

}  // namespace pi_image
