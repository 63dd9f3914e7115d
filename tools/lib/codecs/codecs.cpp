#include "codecs.h"

namespace codecs {
namespace {

std::optional<Bytes> DecodeLzma(ByteSpan Stream, uint64_t MaxSize, std::string& Error) {
  return DecompressLzma(Stream, MaxSize, Error);
}

std::optional<Bytes> EncodeLzma(ByteSpan Data, ByteSpan Old, unsigned Effort, std::string& Error) {
  LzmaHeader Like{0x5D, uint32_t{1} << 23, 0};  // lc 3, lp 0, pb 2, 8 MiB: what preset 6 uses
  std::string Ignored;
  if (const auto Header = ReadLzmaHeader(Old, Ignored)) Like = *Header;
  return CompressLzma(Data, Like, Error, Effort);
}

}  // namespace

const std::vector<Codec>& Table() {
  static const std::vector<Codec> Codecs = {
      {"LZMA", EFI_SECTION_GUID_DEFINED, LzmaSectionGuid, 0, DecodeLzma, EncodeLzma, LzmaEfforts},
  };
  return Codecs;
}

const Codec* ForGuid(const EFI_GUID& Guid) {
  for (const Codec& C : Table())
    if (C.SectionType == EFI_SECTION_GUID_DEFINED && EfiGuidEqual(C.Guid, Guid)) return &C;
  return nullptr;
}

const Codec* ForCompressionType(uint8_t Type) {
  for (const Codec& C : Table())
    if (C.SectionType == EFI_SECTION_COMPRESSION && C.CompressionType == Type) return &C;
  return nullptr;
}

}  // namespace codecs
