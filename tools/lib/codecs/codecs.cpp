#include "codecs.h"

#include <cstdio>
#include <cstring>

#include "efi_compression.h"

namespace codecs {
namespace {

std::optional<Bytes> DecodeLzma(ByteSpan, ByteSpan Stream, uint64_t MaxSize, std::string& Error) {
  return DecompressLzma(Stream, MaxSize, Error);
}

// The new stream takes its parameters from the old one where that has a readable header. Failing
// to read it is no error: the defaults stay, and the message is dropped.
LzmaHeader LikeHeader(ByteSpan Old) {
  LzmaHeader Like{0x5D, uint32_t{1} << 23, 0};  // lc 3, lp 0, pb 2, 8 MiB: what preset 6 uses
  std::string Ignored;
  if (const auto Header = ReadLzmaHeader(Old, Ignored)) Like = *Header;
  return Like;
}

std::optional<Bytes> EncodeLzma(ByteSpan Data, ByteSpan Old, unsigned Effort, std::string& Error) {
  return CompressLzma(Data, LikeHeader(Old), Error, Effort);
}

std::optional<Bytes> DecodeLzmaX86(ByteSpan, ByteSpan Stream, uint64_t MaxSize, std::string& Error) {
  return DecompressLzmaX86(Stream, MaxSize, Error);
}

std::optional<Bytes> EncodeLzmaX86(ByteSpan Data, ByteSpan Old, unsigned Effort, std::string& Error) {
  return CompressLzmaX86(Data, LikeHeader(Old), Error, Effort);
}

template <efi_compression::Width Kind>
std::optional<Bytes> DecodeEfi(ByteSpan, ByteSpan Stream, uint64_t MaxSize, std::string& Error) {
  // The header's original size is what the decoder allocates: check it first.
  if (Stream.size() >= efi_compression::HeaderSize) {
    // The original size is the second 32-bit field, at offset 4. A stream too short to hold a
    // header skips this check and goes to Decompress as it is.
    uint32_t Original;
    std::memcpy(&Original, Stream.data() + 4, sizeof Original);
    if (Original > MaxSize) {
      Error = "stream declares " + std::to_string(Original) + " bytes decompressed, more than the " +
              std::to_string(MaxSize) + " allowed";
      return std::nullopt;
    }
  }
  return efi_compression::Decompress(Stream, Kind, Error);
}

template <efi_compression::Width Kind>
std::optional<Bytes> EncodeEfi(ByteSpan Data, ByteSpan, unsigned, std::string& Error) {
  if (Data.size() > UINT32_MAX) {
    Error = "4 GiB or more, beyond the stream header's sizes";
    return std::nullopt;
  }
  return efi_compression::Compress(Data, Kind);
}

// The checksum comes from Fields, the bytes ahead of the data, and covers Stream alone. The data
// is stored as is, so its own size is what the limit applies to.
std::optional<Bytes> DecodeCrc32(ByteSpan Fields, ByteSpan Stream, uint64_t MaxSize, std::string& Error) {
  if (Fields.size() < sizeof(uint32_t)) {
    Error = "no room for the CRC32 before the data";
    return std::nullopt;
  }
  if (Stream.size() > MaxSize) {
    Error = "data of " + std::to_string(Stream.size()) + " bytes, more than the " + std::to_string(MaxSize) + " allowed";
    return std::nullopt;
  }
  uint32_t Stored;
  std::memcpy(&Stored, Fields.data(), sizeof Stored);
  if (const uint32_t Computed = Crc32(Stream); Computed != Stored) {
    char Text[64];
    std::snprintf(Text, sizeof Text, "CRC32 0x%08X of the data, the section says 0x%08X", Computed, Stored);
    Error = Text;
    return std::nullopt;
  }
  return Bytes(Stream.begin(), Stream.end());
}

// Puts the checksum in front of the data; the last value of the CRC32 row in Table is the size of
// that prefix.
std::optional<Bytes> EncodeCrc32(ByteSpan Data, ByteSpan, unsigned, std::string&) {
  Bytes Out(sizeof(uint32_t));
  const uint32_t Crc = Crc32(Data);
  std::memcpy(Out.data(), &Crc, sizeof Crc);
  Out.insert(Out.end(), Data.begin(), Data.end());
  return Out;
}

// Filler after the end of an LZMA stream: the decoder stops at the size its header gives.
bool LengthenLzma(Bytes& Encoded, uint64_t Extra) {
  Encoded.resize(Encoded.size() + Extra, 0);
  return true;
}

// Zero bits after the last code, counted in the header's compressed size: the decoder stops
// once it has the original size's bytes.
bool LengthenEfi(Bytes& Encoded, uint64_t Extra) {
  if (Encoded.size() < efi_compression::HeaderSize) return false;
  uint32_t Compressed;
  std::memcpy(&Compressed, Encoded.data(), sizeof Compressed);
  if (Extra > UINT32_MAX - Compressed) return false;
  Compressed += static_cast<uint32_t>(Extra);
  std::memcpy(Encoded.data(), &Compressed, sizeof Compressed);
  Encoded.resize(Encoded.size() + Extra, 0);
  return true;
}

// A codec that encodes one way only.
constexpr const char* OneSetting[] = {"its only setting"};

}  // namespace

const std::vector<Codec>& Table() {
  using efi_compression::Width;
  static const std::vector<Codec> Codecs = {
      {"LZMA", EFI_SECTION_GUID_DEFINED, LzmaSectionGuid, 0, DecodeLzma, EncodeLzma, LzmaEfforts, 0, LzmaSettings,
       LengthenLzma},
      {"LZMA x86", EFI_SECTION_GUID_DEFINED, LzmaX86SectionGuid, 0, DecodeLzmaX86, EncodeLzmaX86, LzmaEfforts, 0,
       LzmaSettings, LengthenLzma},
      {"EFI standard", EFI_SECTION_COMPRESSION, {}, EFI_STANDARD_COMPRESSION, DecodeEfi<Width::Standard>,
       EncodeEfi<Width::Standard>, 1, 0, OneSetting, LengthenEfi},
      // Some vendors store the wide-window stream under compression type 1: read where the
      // standard width fails, and written back as it was found.
      {"EFI wide-window, type 1", EFI_SECTION_COMPRESSION, {}, EFI_STANDARD_COMPRESSION, DecodeEfi<Width::WideWindow>,
       EncodeEfi<Width::WideWindow>, 1, 0, OneSetting, LengthenEfi},
      {"EFI wide-window", EFI_SECTION_GUID_DEFINED, WideWindowCompressionGuid, 0, DecodeEfi<Width::WideWindow>,
       EncodeEfi<Width::WideWindow>, 1, 0, OneSetting, LengthenEfi},
      {"CRC32", EFI_SECTION_GUID_DEFINED, Crc32SectionGuid, 0, DecodeCrc32, EncodeCrc32, 1, sizeof(uint32_t),
       OneSetting, nullptr, true},
  };
  return Codecs;
}

// The section type is tested too, because the EFI standard row is chosen by compression type and
// has no GUID of its own.
const Codec* ForGuid(const EFI_GUID& Guid) {
  for (const Codec& C : Table())
    if (C.SectionType == EFI_SECTION_GUID_DEFINED && EfiGuidEqual(C.Guid, Guid)) return &C;
  return nullptr;
}

std::vector<const Codec*> AllForCompressionType(uint8_t Type) {
  std::vector<const Codec*> Found;
  for (const Codec& C : Table())
    if (C.SectionType == EFI_SECTION_COMPRESSION && C.CompressionType == Type) Found.push_back(&C);
  return Found;
}

const Codec* ForCompressionType(uint8_t Type) {
  const auto Found = AllForCompressionType(Type);
  return Found.empty() ? nullptr : Found.front();
}

}  // namespace codecs
