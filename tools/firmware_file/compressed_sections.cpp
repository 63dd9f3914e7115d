#include "compressed_sections.h"

#include <cstring>

#include "codecs.h"
#include "pi_reader.h"

namespace pi_image {
namespace {

Bytes SectionStream(const std::vector<Bytes>& Sections) {
  Bytes Stream;
  for (const Bytes& S : Sections) {
    // Padding goes before a section, not after it, so the stream ends with the last section's own
    // last byte. Sections of 5 and 8 bytes give a stream of 16, the second starting at 8.
    Stream.resize(AlignUp(Stream.size(), 4), 0);
    Stream.insert(Stream.end(), S.begin(), S.end());
  }
  return Stream;
}

// A GUID-defined section whose data (after the codec's own fields) starts right after its
// header, whichever size that is.
Bytes GuidDefined(const codecs::Codec& Codec, ByteSpan Encoded) {
  const uint16_t Fields = sizeof(EFI_GUID_DEFINED_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER);
  // The same test that Section makes on the finished payload, written in terms of the encoded
  // data. The two must agree, or DataOffset would be computed for the wrong header size.
  const bool Extended = Encoded.size() + sizeof(EFI_GUID_DEFINED_SECTION) >= MaxSize24;
  const auto DataOffset = static_cast<uint16_t>(
      (Extended ? sizeof(EFI_GUID_DEFINED_SECTION2) : sizeof(EFI_GUID_DEFINED_SECTION)) + Codec.FieldsSize);
  Bytes Payload(Fields);
  std::memcpy(Payload.data(), &Codec.Guid, sizeof Codec.Guid);
  // Offsets here are within the payload, after the common header that Section adds: 16 bytes of
  // GUID, then DataOffset, then Attributes at 18.
  std::memcpy(Payload.data() + 16, &DataOffset, 2);
  const uint16_t Attributes = EFI_GUIDED_SECTION_PROCESSING_REQUIRED;
  std::memcpy(Payload.data() + 18, &Attributes, 2);
  Payload.insert(Payload.end(), Encoded.begin(), Encoded.end());
  return Section(EFI_SECTION_GUID_DEFINED, Payload);
}

}  // namespace

std::optional<Bytes> CompressedSections(const std::vector<Bytes>& Sections, SectionCompression Kind, std::string& Error) {
  // NotCompressed gives a null codec, which EncapsulatedSections takes to mean that the stream is
  // stored as it is.
  const codecs::Codec* Codec = Kind == SectionCompression::Standard     ? codecs::ForCompressionType(EFI_STANDARD_COMPRESSION)
                               : Kind == SectionCompression::WideWindow ? codecs::ForGuid(codecs::WideWindowCompressionGuid)
                               : Kind == SectionCompression::Lzma       ? codecs::ForGuid(codecs::LzmaSectionGuid)
                                                                        : nullptr;
  return EncapsulatedSections(Sections, Codec, Error);
}

std::optional<Bytes> EncapsulatedSections(const std::vector<Bytes>& Sections, const codecs::Codec* Codec,
                                          std::string& Error) {
  const Bytes Stream = SectionStream(Sections);
  if (Stream.size() > 0xFFFFFFFF) {
    Error = "the sections are 4 GiB or more, beyond a compression section's length field";
    return std::nullopt;
  }
  std::optional<Bytes> Data = Stream;
  if (Codec) Data = Codec->Encode(Stream, {}, 0, Error);
  if (!Data) return std::nullopt;
  if (Codec && Codec->SectionType == EFI_SECTION_GUID_DEFINED) return GuidDefined(*Codec, *Data);
  Bytes Payload(sizeof(EFI_COMPRESSION_SECTION) - sizeof(EFI_COMMON_SECTION_HEADER));
  // The length field holds the size before compression, not that of the encoded data that follows
  // it.
  const auto Length = static_cast<uint32_t>(Stream.size());
  std::memcpy(Payload.data(), &Length, 4);
  Payload[4] = Codec ? Codec->CompressionType : EFI_NOT_COMPRESSED;
  Payload.insert(Payload.end(), Data->begin(), Data->end());
  return Section(EFI_SECTION_COMPRESSION, Payload);
}

std::optional<Bytes> SectionsInside(ByteSpan SectionBytes, std::string& Error) {
  const Node Stream = ReadSectionStream(SectionBytes, Limits{});
  if (!Stream.Problem.empty() || Stream.Children.size() != 1) {
    Error = Stream.Problem.empty() ? "not one section" : Stream.Problem;
    return std::nullopt;
  }
  const Node& S = Stream.Children.front();
  const SectionFields& Fields = S.Section();
  if (Fields.Type != EFI_SECTION_COMPRESSION && Fields.Type != EFI_SECTION_GUID_DEFINED) {
    Error = "section type " + Hex(Fields.Type) + " is no encapsulation";
    return std::nullopt;
  }
  if (!S.Problem.empty() || !S.Notes.empty()) {
    Error = !S.Problem.empty() ? S.Problem : S.Notes.front();
    return std::nullopt;
  }
  const ByteSpan Inside = S.ChildBytes().subspan(Fields.Codec ? 0 : Fields.ContentOffset);
  return Bytes(Inside.begin(), Inside.end());
}

}  // namespace pi_image
