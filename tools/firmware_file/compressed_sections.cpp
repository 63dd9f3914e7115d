#include "compressed_sections.h"

#include <cstring>

#include "codecs.h"
#include "efi_compression.h"

namespace pi_image {
namespace {

constexpr uint64_t MaxInflatedSize = uint64_t{64} << 20;  // as the image walk allows one stream

Bytes SectionStream(const std::vector<Bytes>& Sections) {
  Bytes Stream;
  for (const Bytes& S : Sections) {
    Stream.resize(AlignUp(Stream.size(), 4), 0);
    Stream.insert(Stream.end(), S.begin(), S.end());
  }
  return Stream;
}

// A GUID-defined section whose data starts right after its header, whichever size that is.
Bytes GuidDefined(const EFI_GUID& Guid, ByteSpan Data) {
  const uint16_t Fields = sizeof(EFI_GUID_DEFINED_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
  const bool Extended = Data.size() + sizeof(EFI_GUID_DEFINED_SECTION) >= MaxSize24;
  const uint16_t DataOffset = Extended ? sizeof(EFI_GUID_DEFINED_SECTION2) : sizeof(EFI_GUID_DEFINED_SECTION);
  Bytes Payload(Fields);
  std::memcpy(Payload.data(), &Guid, sizeof Guid);
  std::memcpy(Payload.data() + 16, &DataOffset, 2);
  const uint16_t Attributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  std::memcpy(Payload.data() + 18, &Attributes, 2);
  Payload.insert(Payload.end(), Data.begin(), Data.end());
  return Section(EFI_SECTION_GUID_DEFINED, Payload);
}

}  // namespace

std::optional<Bytes> CompressedSections(const std::vector<Bytes>& Sections, SectionCompression Kind, std::string& Error) {
  const Bytes Stream = SectionStream(Sections);
  if (Stream.size() > 0xFFFFFFFF) {
    Error = "the sections are 4 GiB or more, beyond a compression section's length field";
    return std::nullopt;
  }
  switch (Kind) {
    case SectionCompression::NotCompressed:
    case SectionCompression::Standard: {
      const Bytes Data = Kind == SectionCompression::Standard
                             ? efi_compression::Compress(Stream, efi_compression::Width::Standard)
                             : Stream;
      Bytes Payload(sizeof(EFI_COMPRESSION_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER));
      const auto Length = static_cast<uint32_t>(Stream.size());
      std::memcpy(Payload.data(), &Length, 4);
      Payload[4] = Kind == SectionCompression::Standard ? EFI_STANDARD_COMPRESSION : EFI_NOT_COMPRESSED;
      Payload.insert(Payload.end(), Data.begin(), Data.end());
      return Section(EFI_SECTION_COMPRESSION, Payload);
    }
    case SectionCompression::WideWindow:
      return GuidDefined(WideWindowCompressionGuid, efi_compression::Compress(Stream, efi_compression::Width::WideWindow));
    case SectionCompression::Lzma: {
      // lc 3, lp 0, pb 2 and the preset's dictionary: the form PI firmware's LZMA sections take.
      const auto Data = codecs::CompressLzma(Stream, {0x5D, 0, 0}, Error);
      if (!Data) return std::nullopt;
      return GuidDefined(codecs::LzmaSectionGuid, *Data);
    }
  }
  return std::nullopt;
}

std::optional<Bytes> SectionsInside(const ParsedSection& S, std::string& Error) {
  const ByteSpan Payload = S.Payload;
  if (S.Type == EFI_SECTION_COMPRESSION) {
    const size_t Fields = sizeof(EFI_COMPRESSION_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
    if (Payload.size() < Fields) {
      Error = "a compression section shorter than its header";
      return std::nullopt;
    }
    const uint32_t Length = Load<uint32_t>(Payload, 0);
    const uint8_t Type = Payload[4];
    const ByteSpan Data = Payload.subspan(Fields);
    std::optional<Bytes> Stream;
    if (Type == EFI_NOT_COMPRESSED) {
      if (Data.size() < Length) {
        Error = "an uncompressed compression section holds " + std::to_string(Data.size()) + " bytes, not the " +
                std::to_string(Length) + " it gives";
        return std::nullopt;
      }
      return Bytes(Data.begin(), Data.begin() + Length);
    }
    if (Type != EFI_STANDARD_COMPRESSION) {
      Error = "a compression section of unknown compression type " + std::to_string(Type);
      return std::nullopt;
    }
    Stream = efi_compression::Decompress(Data, efi_compression::Width::Standard, Error);
    if (!Stream) {
      Error = "a compression section that does not decompress: " + Error;
      return std::nullopt;
    }
    if (Stream->size() != Length) {
      Error = "a compression section that decompresses to " + std::to_string(Stream->size()) + " bytes, not the " +
              std::to_string(Length) + " it gives";
      return std::nullopt;
    }
    return Stream;
  }
  if (S.Type != EFI_SECTION_GUID_DEFINED) {
    Error = "section type " + Hex(S.Type) + " is no encapsulation";
    return std::nullopt;
  }
  const size_t Fields = sizeof(EFI_GUID_DEFINED_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
  if (Payload.size() < Fields) {
    Error = "a GUID-defined section shorter than its header";
    return std::nullopt;
  }
  const EFI_GUID Guid = Load<EFI_GUID>(Payload, 0);
  const uint16_t DataOffset = Load<uint16_t>(Payload, 16);
  if (DataOffset < S.HeaderSize + Fields || DataOffset > S.Size) {
    Error = "a GUID-defined section whose data offset " + Hex(DataOffset) + " is outside it";
    return std::nullopt;
  }
  const ByteSpan Data = Payload.subspan(DataOffset - S.HeaderSize);
  std::optional<Bytes> Stream;
  if (EfiGuidEqual(Guid, WideWindowCompressionGuid)) {
    Stream = efi_compression::Decompress(Data, efi_compression::Width::WideWindow, Error);
  } else if (EfiGuidEqual(Guid, codecs::LzmaSectionGuid)) {
    Stream = codecs::DecompressLzma(Data, MaxInflatedSize, Error);
  } else {
    Error = "a GUID-defined section of " + GuidText(Guid) + ", not one this reads";
    return std::nullopt;
  }
  if (!Stream) Error = "a GUID-defined section of " + GuidText(Guid) + " that does not decompress: " + Error;
  return Stream;
}

}  // namespace pi_image
