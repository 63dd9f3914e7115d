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
  // Refuses a stream that yields more than MaxSize bytes, is corrupt or cut short. Fields are
  // the bytes of a GUID-defined section between its GUID-defined header and its data (empty for
  // a compression section).
  std::optional<Bytes> (*Decode)(ByteSpan Fields, ByteSpan Stream, uint64_t MaxSize, std::string& Error);
  // Encodes Data with settings like those of the stream Old where the codec can use them;
  // Effort 0 is the default setting, higher ones (up to Efforts - 1) try harder to be small.
  // What it returns starts with the FieldsSize bytes of fields that go before the data.
  std::optional<Bytes> (*Encode)(ByteSpan Data, ByteSpan Old, unsigned Effort, std::string& Error);
  unsigned Efforts;
  uint16_t FieldsSize = 0;
  // What each effort is, in a codec's own terms ("preset 9"), for messages; Efforts of them.
  const char* const* Settings = nullptr;
  // Makes an encoded stream (as Encode returns it) Extra bytes longer with filler its decoder
  // and the platform's ignore, so that a rebuilt section can keep its old size; null for a codec
  // that has no such filler.
  bool (*Lengthen)(Bytes& Encoded, uint64_t Extra) = nullptr;
  // The codec checks what it decodes against what the section carries (a CRC32), and writes
  // that again: a section of its GUID marked EFI_GUIDED_SECTION_AUTH_STATUS_VALID stays sound
  // when its content is rewritten.
  bool Verifies = false;
};

const std::vector<Codec>& Table();
const Codec* ForGuid(const EFI_GUID& Guid);
// The first of the rows for a compression type; the others (a vendor's variant of the same
// type) follow it in the table.
const Codec* ForCompressionType(uint8_t Type);
std::vector<const Codec*> AllForCompressionType(uint8_t Type);

// EE4E5898-3914-4259-9D6E-DC7BD79403CF: a GUID-defined section whose data is an LZMA stream.
inline constexpr EFI_GUID LzmaSectionGuid = {0xEE4E5898, 0x3914, 0x4259,
                                             {0x9D, 0x6E, 0xDC, 0x7B, 0xD7, 0x94, 0x03, 0xCF}};

// D42AE6BD-1352-4BFB-909A-CA72A6EAE889: an LZMA stream (the same 13-byte header) of data first
// run through the x86 branch filter.
inline constexpr EFI_GUID LzmaX86SectionGuid = {0xD42AE6BD, 0x1352, 0x4BFB,
                                                {0x90, 0x9A, 0xCA, 0x72, 0xA6, 0xEA, 0xE8, 0x89}};

// A31280AD-481E-41B6-95E8-127F4C984779: EFI compression's wide-window variant.
inline constexpr EFI_GUID WideWindowCompressionGuid = {0xA31280AD, 0x481E, 0x41B6,
                                                       {0x95, 0xE8, 0x12, 0x7F, 0x4C, 0x98, 0x47, 0x79}};

// FC1BCDB0-7D31-49AA-936A-A4600D9DD083: a plain section stream, its CRC32 in the 4 bytes after
// the GUID-defined header.
inline constexpr EFI_GUID Crc32SectionGuid = {0xFC1BCDB0, 0x7D31, 0x49AA,
                                              {0x93, 0x6A, 0xA4, 0x60, 0x0D, 0x9D, 0xD0, 0x83}};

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
inline constexpr const char* LzmaSettings[LzmaEfforts] = {"preset 6", "preset 9", "preset 9 extreme"};
std::optional<Bytes> CompressLzma(ByteSpan Data, const LzmaHeader& Like, std::string& Error, unsigned Effort = 0);
// The same, with the x86 branch filter before LZMA (raw LZMA1 behind the same 13-byte header).
std::optional<Bytes> DecompressLzmaX86(ByteSpan Stream, uint64_t MaxSize, std::string& Error);
std::optional<Bytes> CompressLzmaX86(ByteSpan Data, const LzmaHeader& Like, std::string& Error, unsigned Effort = 0);

// The CRC32 of the UEFI boot service CalculateCrc32.
uint32_t Crc32(ByteSpan Data);

}  // namespace codecs
