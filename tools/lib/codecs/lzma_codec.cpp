#include <lzma.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "codecs.h"

namespace codecs {
namespace {

std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "0x%llX", static_cast<unsigned long long>(Value));
  return Text;
}

template <typename T>
T Load(ByteSpan Bytes, uint64_t At) {
  T Value;
  std::memcpy(&Value, Bytes.data() + At, sizeof Value);
  return Value;
}

std::string LzmaError(lzma_ret Code) {
  switch (Code) {
    case LZMA_MEM_ERROR: return "out of memory";
    case LZMA_MEMLIMIT_ERROR: return "needs more memory than allowed";
    case LZMA_FORMAT_ERROR: return "not an LZMA stream";
    case LZMA_OPTIONS_ERROR: return "unsupported LZMA properties";
    case LZMA_DATA_ERROR: return "corrupt LZMA data";
    case LZMA_BUF_ERROR: return "LZMA stream cut short";
    default: return "liblzma error " + std::to_string(static_cast<int>(Code));
  }
}

}  // namespace

std::optional<LzmaHeader> ReadLzmaHeader(ByteSpan Stream, std::string& Error) {
  if (Stream.size() < LzmaHeaderSize) {
    Error = "LZMA stream of " + Hex(Stream.size()) + " bytes, shorter than its 13-byte header";
    return std::nullopt;
  }
  LzmaHeader Header{Stream[0], Load<uint32_t>(Stream, 1), Load<uint64_t>(Stream, 5)};
  if (Header.Properties >= 9 * 5 * 5) {
    Error = "LZMA properties byte " + Hex(Header.Properties) + " is out of range";
    return std::nullopt;
  }
  return Header;
}

std::optional<Bytes> DecompressLzma(ByteSpan Stream, uint64_t MaxSize, std::string& Error) {
  const auto Header = ReadLzmaHeader(Stream, Error);
  if (!Header) return std::nullopt;
  const bool Known = Header->UncompressedSize != LzmaUnknownSize;
  if (Known && Header->UncompressedSize > MaxSize) {
    Error = "LZMA stream declares " + Hex(Header->UncompressedSize) + " bytes uncompressed, more than the " +
            Hex(MaxSize) + " allowed";
    return std::nullopt;
  }
  const uint64_t Limit = Known ? Header->UncompressedSize : MaxSize;
  // The decoder allocates the dictionary the header names, but never needs one larger than the
  // output can be: a small stream must not make it allocate much.
  uint8_t Patched[LzmaHeaderSize];
  std::memcpy(Patched, Stream.data(), LzmaHeaderSize);
  uint32_t Dictionary = LZMA_DICT_SIZE_MIN;
  while (Dictionary < std::min<uint64_t>(Limit, Header->DictionarySize) && Dictionary < (uint32_t{1} << 31))
    Dictionary <<= 1;
  std::memcpy(Patched + 1, &Dictionary, sizeof Dictionary);

  lzma_stream Decoder = LZMA_STREAM_INIT;
  if (const lzma_ret Code = lzma_alone_decoder(&Decoder, UINT64_MAX); Code != LZMA_OK) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  // One byte more than allowed tells a stream that goes on from one that ends there.
  const uint64_t Capacity = Limit + 1;
  Bytes Out(std::min<uint64_t>(Capacity, std::max<uint64_t>(uint64_t{1} << 16, Stream.size() * 4)));
  Decoder.next_out = Out.data();
  Decoder.avail_out = Out.size();
  Decoder.next_in = Patched;
  Decoder.avail_in = LzmaHeaderSize;
  bool HeaderFed = false;
  lzma_ret Code = LZMA_OK;
  for (;;) {
    if (Decoder.avail_in == 0 && !HeaderFed) {
      HeaderFed = true;
      Decoder.next_in = Stream.data() + LzmaHeaderSize;
      Decoder.avail_in = Stream.size() - LzmaHeaderSize;
    }
    if (Decoder.avail_out == 0) {
      if (Out.size() >= Capacity) break;
      const size_t Used = Out.size();
      Out.resize(std::min<uint64_t>(Capacity, Used * 2));
      Decoder.next_out = Out.data() + Used;
      Decoder.avail_out = Out.size() - Used;
    }
    Code = lzma_code(&Decoder, HeaderFed ? LZMA_FINISH : LZMA_RUN);
    if (Code != LZMA_OK) break;
  }
  const uint64_t Produced = Decoder.total_out;
  lzma_end(&Decoder);
  if (Produced > Limit) {
    Error = "LZMA stream decompresses to more than " + Hex(Limit) + " bytes";
    return std::nullopt;
  }
  if (Code != LZMA_STREAM_END) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  if (Known && Produced != Header->UncompressedSize) {
    Error = "LZMA stream decompresses to " + Hex(Produced) + " bytes, its header says " +
            Hex(Header->UncompressedSize);
    return std::nullopt;
  }
  Out.resize(Produced);
  return Out;
}

std::optional<Bytes> CompressLzma(ByteSpan Data, const LzmaHeader& Like, std::string& Error, unsigned Effort) {
  static constexpr uint32_t Presets[LzmaEfforts] = {6, 9, 9 | LZMA_PRESET_EXTREME};
  lzma_options_lzma Options;
  if (Effort >= LzmaEfforts || lzma_lzma_preset(&Options, Presets[Effort])) {
    Error = "liblzma has no preset for effort " + std::to_string(Effort);
    return std::nullopt;
  }
  const uint32_t Lc = Like.Properties % 9, Lp = Like.Properties / 9 % 5, Pb = Like.Properties / 45;
  if (Like.Properties < 9 * 5 * 5 && Lc + Lp <= LZMA_LCLP_MAX && Pb <= LZMA_PB_MAX) {
    Options.lc = Lc;
    Options.lp = Lp;
    Options.pb = Pb;
  }
  if (Like.DictionarySize >= LZMA_DICT_SIZE_MIN && Like.DictionarySize <= uint32_t{64} << 20)
    Options.dict_size = Like.DictionarySize;

  lzma_stream Encoder = LZMA_STREAM_INIT;
  if (const lzma_ret Code = lzma_alone_encoder(&Encoder, &Options); Code != LZMA_OK) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  Bytes Out(Data.size() / 2 + (uint64_t{1} << 16));
  Encoder.next_in = Data.data();
  Encoder.avail_in = Data.size();
  Encoder.next_out = Out.data();
  Encoder.avail_out = Out.size();
  lzma_ret Code = LZMA_OK;
  while (Code == LZMA_OK) {
    if (Encoder.avail_out == 0) {
      const size_t Used = Out.size();
      Out.resize(Used * 2);
      Encoder.next_out = Out.data() + Used;
      Encoder.avail_out = Out.size() - Used;
    }
    Code = lzma_code(&Encoder, LZMA_FINISH);
  }
  const uint64_t Produced = Encoder.total_out;
  lzma_end(&Encoder);
  if (Code != LZMA_STREAM_END || Produced < LzmaHeaderSize) {
    Error = "LZMA compression failed: " + LzmaError(Code);
    return std::nullopt;
  }
  Out.resize(Produced);
  // The encoder leaves the size unknown (all ones) for an end marker to close the stream; the
  // platform's decoder reads the size from the header and hangs without it.
  const uint64_t Size = Data.size();
  std::memcpy(Out.data() + 5, &Size, sizeof Size);
  return Out;
}

}  // namespace codecs
