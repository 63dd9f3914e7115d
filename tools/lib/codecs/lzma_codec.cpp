#include <lzma.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "codecs.h"
#include "../hex_text/hex_text.h"

namespace codecs {
namespace {

using hex_text::Hex;

template <typename T>
T Load(ByteSpan Bytes, uint64_t At) {
  T Value;
  std::memcpy(&Value, Bytes.data() + At, sizeof Value);
  return Value;
}

// Buffers of megabytes (liblzma's dictionary and match finder, a stream's decoded bytes) are
// each touched once through; in 4 KiB pages their page faults cost a quarter as much again as
// decoding OVMF's 13 MiB volume. They go into 2 MiB pages where the kernel gives them on request.
constexpr size_t LargePage = size_t{2} << 20;

void AdviseLargePages(void* Start, size_t Size) {
#ifdef MADV_HUGEPAGE
  const uintptr_t From = (reinterpret_cast<uintptr_t>(Start) + LargePage - 1) & ~(LargePage - 1);
  const uintptr_t To = (reinterpret_cast<uintptr_t>(Start) + Size) & ~(LargePage - 1);
  if (To > From) madvise(reinterpret_cast<void*>(From), To - From, MADV_HUGEPAGE);
#else
  (void)Start;
  (void)Size;
#endif
}

void* AllocateForLzma(void*, size_t Count, size_t Size) {
  if (Size != 0 && Count > SIZE_MAX / Size) return nullptr;
  const size_t Bytes = Count * Size;
  if (Bytes < LargePage) return std::malloc(Bytes);
  void* Block = std::aligned_alloc(LargePage, (Bytes + LargePage - 1) & ~(LargePage - 1));
  if (Block != nullptr) AdviseLargePages(Block, Bytes);
  return Block;
}
void FreeForLzma(void*, void* Block) { std::free(Block); }
const lzma_allocator LargePagesAllocator = {AllocateForLzma, FreeForLzma, nullptr};

// A coder whose large buffers go into large pages.
lzma_stream NewCoder() {
  lzma_stream Coder = LZMA_STREAM_INIT;
  Coder.allocator = &LargePagesAllocator;
  return Coder;
}

// Out sized to Size bytes, in large pages where it is large.
void SizeLarge(Bytes& Out, size_t Size) {
  Out.reserve(Size);
  AdviseLargePages(Out.data(), Size);
  Out.resize(Size);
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

// liblzma's preset for Effort, with the properties and dictionary size of Like where LZMA1
// allows them.
bool PresetLike(const LzmaHeader& Like, unsigned Effort, lzma_options_lzma& Options, std::string& Error) {
  static constexpr uint32_t Presets[LzmaEfforts] = {6, 9, 9 | LZMA_PRESET_EXTREME};
  if (Effort >= LzmaEfforts || lzma_lzma_preset(&Options, Presets[Effort])) {
    Error = "liblzma has no preset for effort " + std::to_string(Effort);
    return false;
  }
  const uint32_t Lc = Like.Properties % 9, Lp = Like.Properties / 9 % 5, Pb = Like.Properties / 45;
  if (Like.Properties < 9 * 5 * 5 && Lc + Lp <= LZMA_LCLP_MAX && Pb <= LZMA_PB_MAX) {
    Options.lc = Lc;
    Options.lp = Lp;
    Options.pb = Pb;
  }
  if (Like.DictionarySize >= LZMA_DICT_SIZE_MIN && Like.DictionarySize <= uint32_t{64} << 20)
    Options.dict_size = Like.DictionarySize;
  return true;
}

// The filter chain of the x86 LZMA section: the branch filter, then raw LZMA1 with the header's
// properties, told the uncompressed size so that it ends there with or without an end marker.
bool X86Filters(const LzmaHeader& Header, lzma_options_lzma& Options, lzma_filter (&Filters)[3], std::string& Error) {
  const uint32_t Lc = Header.Properties % 9, Lp = Header.Properties / 9 % 5, Pb = Header.Properties / 45;
  if (Lc + Lp > LZMA_LCLP_MAX) {
    Error = "LZMA properties lc " + std::to_string(Lc) + " and lp " + std::to_string(Lp) + " exceed what LZMA1 allows";
    return false;
  }
  Options.lc = Lc;
  Options.lp = Lp;
  Options.pb = Pb;
  Filters[0] = {LZMA_FILTER_X86, nullptr};
  Filters[1] = {LZMA_FILTER_LZMA1EXT, &Options};
  Filters[2] = {LZMA_VLI_UNKNOWN, nullptr};
  return true;
}

// When the coder has filled Out, makes it larger (twice, up to Capacity) and points the coder
// at the new room; false when it is at Capacity already.
bool Grow(lzma_stream& Coder, Bytes& Out, uint64_t Capacity) {
  if (Coder.avail_out != 0) return true;
  if (Out.size() >= Capacity) return false;
  const size_t Used = Out.size();
  Out.resize(std::min<uint64_t>(Capacity, std::max<uint64_t>(Used * 2, 1)));
  Coder.next_out = Out.data() + Used;
  Coder.avail_out = Out.size() - Used;
  return true;
}

// Coder run over In to its end, writing after the first Start bytes of Out, which grows up to
// Capacity.
lzma_ret RunToEnd(lzma_stream& Coder, ByteSpan In, Bytes& Out, size_t Start, uint64_t Capacity) {
  Coder.next_in = In.data();
  Coder.avail_in = In.size();
  Coder.next_out = Out.data() + Start;
  Coder.avail_out = Out.size() - Start;
  lzma_ret Code = LZMA_OK;
  while (Code == LZMA_OK) {
    Grow(Coder, Out, Capacity);
    Code = lzma_code(&Coder, LZMA_FINISH);
  }
  return Code;
}

// All of Data through Encoder, written after the first Start bytes of what it returns.
std::optional<Bytes> Encode(lzma_stream& Encoder, ByteSpan Data, size_t Start, std::string& Error) {
  Bytes Out(Start + Data.size() / 2 + (uint64_t{1} << 16));
  const lzma_ret Code = RunToEnd(Encoder, Data, Out, Start, UINT64_MAX);
  const uint64_t Produced = Encoder.total_out;
  lzma_end(&Encoder);
  if (Code != LZMA_STREAM_END) {
    Error = "LZMA compression failed: " + LzmaError(Code);
    return std::nullopt;
  }
  Out.resize(Start + Produced);
  return Out;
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

  lzma_stream Decoder = NewCoder();
  if (const lzma_ret Code = lzma_alone_decoder(&Decoder, UINT64_MAX); Code != LZMA_OK) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  // One byte more than allowed tells a stream that goes on from one that ends there. The room
  // at the start is the size the header gives, where it gives one, but never more than 16 times
  // the stream (firmware's streams shrink 3 to 10 times): a small stream must not make it
  // allocate much, and a real one is decoded without growing its output.
  const uint64_t Capacity = Limit + 1;
  const uint64_t Plausible = std::max<uint64_t>(uint64_t{1} << 16, Stream.size() * 16);
  const uint64_t Declared = Header->UncompressedSize == LzmaUnknownSize ? Plausible : Header->UncompressedSize + 1;
  Bytes Out;
  SizeLarge(Out, std::min({Capacity, Plausible, Declared}));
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
    if (!Grow(Decoder, Out, Capacity)) break;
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
  lzma_options_lzma Options;
  if (!PresetLike(Like, Effort, Options, Error)) return std::nullopt;
  lzma_stream Encoder = NewCoder();
  if (const lzma_ret Code = lzma_alone_encoder(&Encoder, &Options); Code != LZMA_OK) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  auto Out = Encode(Encoder, Data, 0, Error);
  if (!Out) return std::nullopt;
  if (Out->size() < LzmaHeaderSize) {
    Error = "LZMA compression failed: no header written";
    return std::nullopt;
  }
  // The encoder leaves the size unknown (all ones) for an end marker to close the stream; the
  // platform's decoder reads the size from the header and hangs without it.
  const uint64_t Size = Data.size();
  std::memcpy(Out->data() + 5, &Size, sizeof Size);
  return Out;
}


std::optional<Bytes> DecompressLzmaX86(ByteSpan Stream, uint64_t MaxSize, std::string& Error) {
  const auto Header = ReadLzmaHeader(Stream, Error);
  if (!Header) return std::nullopt;
  if (Header->UncompressedSize == LzmaUnknownSize) {
    Error = "x86 LZMA stream without its uncompressed size";
    return std::nullopt;
  }
  if (Header->UncompressedSize > MaxSize) {
    Error = "LZMA stream declares " + Hex(Header->UncompressedSize) + " bytes uncompressed, more than the " +
            Hex(MaxSize) + " allowed";
    return std::nullopt;
  }
  lzma_options_lzma Options{};
  lzma_filter Filters[3];
  if (!X86Filters(*Header, Options, Filters, Error)) return std::nullopt;
  // As for plain LZMA: never a dictionary larger than the output can be.
  uint32_t Dictionary = LZMA_DICT_SIZE_MIN;
  while (Dictionary < std::min<uint64_t>(Header->UncompressedSize, Header->DictionarySize) &&
         Dictionary < (uint32_t{1} << 31))
    Dictionary <<= 1;
  Options.dict_size = Dictionary;
  Options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  Options.ext_size_low = static_cast<uint32_t>(Header->UncompressedSize);
  Options.ext_size_high = static_cast<uint32_t>(Header->UncompressedSize >> 32);

  lzma_stream Decoder = NewCoder();
  if (const lzma_ret Code = lzma_raw_decoder(&Decoder, Filters); Code != LZMA_OK) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  // The output grows as it is produced: a few bytes that declare megabytes get no megabytes.
  const uint64_t Size = Header->UncompressedSize;
  Bytes Out(std::min<uint64_t>(Size, std::max<uint64_t>(uint64_t{1} << 16, Stream.size() * 4)));
  const lzma_ret Code = RunToEnd(Decoder, Stream.subspan(LzmaHeaderSize), Out, 0, Size);
  const uint64_t Produced = Decoder.total_out;
  lzma_end(&Decoder);
  if (Code != LZMA_STREAM_END) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  if (Produced != Header->UncompressedSize) {
    Error = "LZMA stream decompresses to " + Hex(Produced) + " bytes, its header says " + Hex(Header->UncompressedSize);
    return std::nullopt;
  }
  return Out;
}

std::optional<Bytes> CompressLzmaX86(ByteSpan Data, const LzmaHeader& Like, std::string& Error, unsigned Effort) {
  lzma_options_lzma Options;
  if (!PresetLike(Like, Effort, Options, Error)) return std::nullopt;
  lzma_filter Filters[3];
  LzmaHeader Header{static_cast<uint8_t>((Options.pb * 5 + Options.lp) * 9 + Options.lc), Options.dict_size, Data.size()};
  if (!X86Filters(Header, Options, Filters, Error)) return std::nullopt;
  // With an end marker after the data, as the plain LZMA sections have one: the platform's
  // decoder stops at the header's size, other raw LZMA1 decoders at the marker.
  Options.ext_flags = LZMA_LZMA1EXT_ALLOW_EOPM;
  Options.ext_size_low = UINT32_MAX;
  Options.ext_size_high = UINT32_MAX;
  lzma_stream Encoder = NewCoder();
  if (const lzma_ret Code = lzma_raw_encoder(&Encoder, Filters); Code != LZMA_OK) {
    Error = LzmaError(Code);
    return std::nullopt;
  }
  auto Out = Encode(Encoder, Data, LzmaHeaderSize, Error);
  if (!Out) return std::nullopt;
  (*Out)[0] = Header.Properties;
  std::memcpy(Out->data() + 1, &Header.DictionarySize, sizeof Header.DictionarySize);
  std::memcpy(Out->data() + 5, &Header.UncompressedSize, sizeof Header.UncompressedSize);
  return Out;
}

uint32_t Crc32(ByteSpan Data) { return lzma_crc32(Data.data(), Data.size(), 0); }

}  // namespace codecs
