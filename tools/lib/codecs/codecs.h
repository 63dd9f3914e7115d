// The codecs of encapsulation sections, in one table keyed by what names them in an image: the
// GUID of a GUID-defined section, or the compression type of a compression section. Adding a
// codec is adding one row.
#pragma once
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../../../firmware/pi_firmware_volume.h"

namespace codecs {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

struct Codec {
  const char* Name;
  uint8_t SectionType;    // EFI_SECTION_GUID_DEFINED or EFI_SECTION_COMPRESSION
  EFI_GUID Guid;          // of a GUID-defined section
  uint8_t CompressionType;  // of a compression section
  // Refuses a stream that yields more than MaxSize bytes, is corrupt or cut short.
  std::optional<Bytes> (*Decode)(ByteSpan Stream, uint64_t MaxSize, std::string& Error);
  // Encodes Data with settings like those of the stream Old where the codec can use them;
  // Effort 0 is the default setting, higher ones (up to Efforts - 1) try harder to be small.
  std::optional<Bytes> (*Encode)(ByteSpan Data, ByteSpan Old, unsigned Effort, std::string& Error);
  unsigned Efforts;
};

const std::vector<Codec>& Table();
const Codec* ForGuid(const EFI_GUID& Guid);
const Codec* ForCompressionType(uint8_t Type);

// EE4E5898-3914-4259-9D6E-DC7BD79403CF: a GUID-defined section whose data is an LZMA stream.
inline constexpr EFI_GUID LzmaSectionGuid = {0xEE4E5898, 0x3914, 0x4259,
                                             {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

// An LZMA stream starts with 13 bytes: the properties byte (lc, lp, pb), the dictionary size and
// the uncompressed size, all ones when it is left to an end marker.
inline constexpr size_t LzmaHeaderSize = 13;
inline constexpr uint64_t LzmaUnknownSize = ~uint64_t{0};
struct LzmaHeader {
  uint8_t Properties = 0;
  uint32_t DictionarySize = 0;
  uint64_t UncompressedSize = 0;
};
std::optional<LzmaHeader> ReadLzmaHeader(ByteSpan Stream, std::string& Error);
// Refuses a stream that declares or yields more than MaxSize bytes, yields other than the size
// it declares, or is cut short or corrupt. Bytes after the end of the stream are ignored, as the
// platform's decoder ignores them.
std::optional<Bytes> DecompressLzma(ByteSpan Stream, uint64_t MaxSize, std::string& Error);
// With the properties and dictionary size of Like where liblzma can use them (else those of its
// preset), and the real uncompressed size in the header. Effort 0 is preset 6, 1 preset 9, 2
// preset 9 extreme.
inline constexpr unsigned LzmaEfforts = 3;
std::optional<Bytes> CompressLzma(ByteSpan Data, const LzmaHeader& Like, std::string& Error, unsigned Effort = 0);

}  // namespace codecs
