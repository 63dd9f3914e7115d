// The rows of the codec table on their own: each encodes a table of inputs and decodes them back,
// each refuses damaged streams saying why, and the x86 LZMA row agrees with the xz command, an
// implementation of that filter chain we did not write.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "codecs.h"
#include "tool_run.h"

using codecs::Bytes;
using codecs::ByteSpan;
namespace fs = std::filesystem;

namespace {

// Code-like bytes: near calls (E8 with a 32-bit displacement) among other instructions, which
// the x86 branch filter turns into absolute addresses.
Bytes X86Like(size_t Size, uint32_t Seed) {
  // A fixed seed gives the same bytes on every run, so a failure can be repeated.
  std::mt19937 Random(Seed);
  Bytes Out;
  while (Out.size() < Size) {
    if (Random() % 4 == 0) {
      // The remainder is taken before the multiplication, so targets are multiples of 16 from
      // 0x1000 to 0x4FF0.
      const uint32_t Target = 0x1000 + Random() % 0x400 * 16;
      // A near call counts from the end of its five bytes: at offset 0x100, a call to 0x1000
      // stores 0x1000 - 0x105 = 0xEFB. A target behind the call wraps round to the two's
      // complement negative the instruction needs.
      const auto Displacement = static_cast<uint32_t>(Target - (Out.size() + 5));
      Out.push_back(0xE8);
      for (int B = 0; B < 4; ++B) Out.push_back(static_cast<uint8_t>(Displacement >> (8 * B)));
    } else {
      static const uint8_t Common[] = {0x48, 0x89, 0xC3, 0x8B, 0x45, 0x0F, 0xB6, 0x31, 0xC0, 0x74, 0x05};
      Out.push_back(Common[Random() % sizeof Common]);
    }
  }
  // A call begun just before the end can overshoot by up to four bytes; they are cut off here.
  Out.resize(Size);
  return Out;
}

// Bytes with no pattern to find, so that the encoders also meet input they can hardly shrink.
Bytes Noise(size_t Size, uint32_t Seed) {
  std::mt19937 Random(Seed);
  Bytes Out(Size);
  for (uint8_t& B : Out) B = static_cast<uint8_t>(Random());
  return Out;
}

// What Encode returns, split into the fields before the data and the data.
struct Encoded {
  Bytes Fields, Stream;
};
// Out must hold at least FieldsSize bytes, or the iterators run past its end.
Encoded Split(const codecs::Codec& C, const Bytes& Out) {
  return {Bytes(Out.begin(), Out.begin() + C.FieldsSize), Bytes(Out.begin() + C.FieldsSize, Out.end())};
}

// The lookup result is dereferenced at once, so Guid must belong to a row of the table.
const codecs::Codec& Row(const EFI_GUID& Guid) { return *codecs::ForGuid(Guid); }

}  // namespace

TEST(Codecs, EachRowDecodesWhatItEncodes) {
  const std::string Text = "The quick brown fox jumps over the lazy dog. ";
  Bytes Prose;
  for (int I = 0; I < 200; ++I) Prose.insert(Prose.end(), Text.begin(), Text.end());
  const struct {
    const char* Name;
    Bytes Data;
  } Inputs[] = {
      {"empty", {}},
      {"one byte", {0x42}},
      {"a run of 0x00", Bytes(0x10000, 0x00)},
      {"a run of 0xFF", Bytes(0x2345, 0xFF)},
      {"text", Prose},
      {"code", X86Like(0x12345, 1)},
      {"random", Noise(0x3001, 2)},
  };
  for (const codecs::Codec& C : codecs::Table())
    for (const auto& In : Inputs) {
      SCOPED_TRACE(std::string(C.Name) + ", " + In.Name);
      for (unsigned Effort = 0; Effort < C.Efforts; Effort += 2) {
        std::string Error;
        const auto Out = C.Encode(In.Data, {}, Effort, Error);
        ASSERT_TRUE(Out) << Error;
        ASSERT_GE(Out->size(), C.FieldsSize);
        const Encoded E = Split(C, *Out);
        const auto Back = C.Decode(E.Fields, E.Stream, In.Data.size(), Error);
        ASSERT_TRUE(Back) << Error;
        EXPECT_EQ(*Back, In.Data);
        // Filler that keeps a rewritten section's size is ignored by the decoder.
        Bytes Longer = *Out;
        if (!C.Lengthen) continue;
        ASSERT_TRUE(C.Lengthen(Longer, 16));
        ASSERT_EQ(Longer.size(), Out->size() + 16);
        const Encoded L = Split(C, Longer);
        const auto Same = C.Decode(L.Fields, L.Stream, In.Data.size(), Error);
        ASSERT_TRUE(Same) << "with filler: " << Error;
        EXPECT_EQ(*Same, In.Data);
      }
    }
}

TEST(Codecs, RefusesDamagedStreamsSayingWhy) {
  // The size, 0x4000, matters below: one byte less is the 0x3FFF that an expected message quotes.
  const Bytes Data = X86Like(0x4000, 3);
  std::string Error;
  const codecs::Codec& X86 = Row(codecs::LzmaX86SectionGuid);
  const codecs::Codec& Crc = Row(codecs::Crc32SectionGuid);
  const codecs::Codec& Wide = Row(codecs::WideWindowCompressionGuid);
  const codecs::Codec& Standard = *codecs::ForCompressionType(EFI_STANDARD_COMPRESSION);
  const Encoded X86Stream = Split(X86, *X86.Encode(Data, {}, 0, Error));
  const Encoded CrcStream = Split(Crc, *Crc.Encode(Data, {}, 0, Error));
  const Encoded WideStream = Split(Wide, *Wide.Encode(Data, {}, 0, Error));
  // B is a copy, so each case damages its own stream and the good one stays usable. Bytes are
  // overwritten in place and the length stays the same.
  const auto Changed = [](Bytes B, size_t At, std::initializer_list<uint8_t> Values) {
    for (const uint8_t V : Values) B[At++] = V;
    return B;
  };
  const auto Cut = [](Bytes B, size_t Size) {
    B.resize(Size);
    return B;
  };
  // In the x86 LZMA header, byte 0 packs lc + 9 * lp + 45 * pb, so 8 + 9 * 4 means lc 8 and lp 4.
  // The size starts at byte 5, low byte first: 00 50 turns 0x4000 into 0x5000, still under that
  // case's 0x10000 limit, so the refusal has to come from the stream itself. An empty Reason
  // matches any message.
  const struct {
    const char* Name;
    const codecs::Codec& Codec;
    Bytes Fields, Stream;
    uint64_t MaxSize;
    const char* Reason;
  } Cases[] = {
      {"x86 LZMA: shorter than its header", X86, {}, Cut(X86Stream.Stream, 12), Data.size(), "shorter than its 13-byte header"},
      {"x86 LZMA: cut short", X86, {}, Cut(X86Stream.Stream, X86Stream.Stream.size() - 20), Data.size(), "cut short"},
      {"x86 LZMA: more than allowed", X86, {}, X86Stream.Stream, Data.size() - 1, "more than the 0x3FFF allowed"},
      {"x86 LZMA: no size", X86, {}, Changed(X86Stream.Stream, 5, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}),
       Data.size(), "without its uncompressed size"},
      {"x86 LZMA: lc and lp beyond LZMA1", X86, {}, Changed(X86Stream.Stream, 0, {8 + 9 * 4}), Data.size(),
       "exceed what LZMA1 allows"},
      {"x86 LZMA: a larger size than the stream holds", X86, {}, Changed(X86Stream.Stream, 5, {0x00, 0x50}), 0x10000,
       "LZMA"},
      {"CRC32: a changed byte", Crc, CrcStream.Fields, Changed(CrcStream.Stream, 100, {0x55}), Data.size(),
       "the section says"},
      {"CRC32: no room for it", Crc, {0, 0}, CrcStream.Stream, Data.size(), "no room for the CRC32"},
      {"CRC32: more than allowed", Crc, CrcStream.Fields, CrcStream.Stream, 0x100, "more than the 256 allowed"},
      {"wide: more than allowed", Wide, {}, WideStream.Stream, 0x100, "more than the 256 allowed"},
      {"standard: cut short", Standard, {}, Cut(*Standard.Encode(Data, {}, 0, Error), 40), Data.size(), ""},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Name);
    // Without this, a message left by the case before could pass for this one's.
    Error.clear();
    EXPECT_FALSE(C.Codec.Decode(C.Fields, C.Stream, C.MaxSize, Error));
    EXPECT_FALSE(Error.empty());
    EXPECT_NE(Error.find(C.Reason), std::string::npos) << Error;
  }
}

// The x86 LZMA stream without its 13-byte header is what `xz --format=raw --x86 --lzma1` reads
// and writes: each side decodes what the other encoded, and the filter is really there (the
// stream decoded by plain LZMA is not the input).
TEST(Codecs, X86LzmaAgreesWithTheXzCommand) {
  const fs::path Xz = "/usr/bin/xz";
  if (!fs::exists(Xz)) GTEST_SKIP() << "no xz command here (package xz-utils) to check the x86 LZMA codec against";
  // The process id keeps test processes running at the same time out of each other's files.
  const fs::path Work = fs::path(testing::TempDir()) / ("codec-xz-" + std::to_string(getpid()));
  fs::create_directories(Work);
  const auto Write = [](const fs::path& Path, ByteSpan Bytes) {
    // The temporary stream closes at the end of this statement, so the file is complete before xz
    // opens it.
    std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()), static_cast<long>(Bytes.size()));
  };
  const auto Read = [](const fs::path& Path) {
    std::ifstream In(Path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(In), {});
  };
  // A raw stream records none of its settings, so both xz runs get this same string, and the
  // header built below has to agree with it.
  const std::string Filters = "--lzma1=preset=6,lc=3,lp=0,pb=2,dict=8MiB";
  const Bytes Data = X86Like(0x30000, 4);
  Write(Work / "data", Data);
  std::string Error;

  const ToolRun Compress = RunHostProgram(Xz.string(), {"--format=raw", "--x86", Filters, "--stdout", (Work / "data").string()},
                                   {}, Work / "stderr", Work / "data.xz");
  ASSERT_EQ(Compress.Status, 0) << Compress.Stderr;
  // Builds the header xz leaves out: one properties byte, four bytes of dictionary size, eight of
  // uncompressed size. 0x5D is 93 = 3 + 9 * 0 + 45 * 2, the lc, lp and pb given to xz.
  Bytes Theirs(codecs::LzmaHeaderSize);
  Theirs[0] = 0x5D;
  const uint32_t Dictionary = 8 << 20;
  const uint64_t Size = Data.size();
  std::memcpy(Theirs.data() + 1, &Dictionary, 4);
  std::memcpy(Theirs.data() + 5, &Size, 8);
  const Bytes Raw = Read(Work / "data.xz");
  Theirs.insert(Theirs.end(), Raw.begin(), Raw.end());
  const auto Decoded = codecs::DecompressLzmaX86(Theirs, Data.size(), Error);
  ASSERT_TRUE(Decoded) << Error;
  EXPECT_EQ(*Decoded, Data);
  // Plain LZMA has to succeed too, since the filter works on the bytes before compression; what
  // comes out still has its call addresses converted.
  const auto Plain = codecs::DecompressLzma(Theirs, Data.size(), Error);
  ASSERT_TRUE(Plain) << Error;
  EXPECT_NE(*Plain, Data) << "the stream xz wrote has no x86 filter";

  const auto Ours = codecs::CompressLzmaX86(Data, {0x5D, Dictionary, 0}, Error);
  ASSERT_TRUE(Ours) << Error;
  // Only the headers are compared byte for byte: two encoders may pick different matches for the
  // same data, so the streams themselves can differ.
  EXPECT_TRUE(std::equal(Theirs.begin(), Theirs.begin() + codecs::LzmaHeaderSize, Ours->begin()));
  // In raw mode xz would read the header as compressed data, so it is left off.
  Write(Work / "ours.xz", ByteSpan(*Ours).subspan(codecs::LzmaHeaderSize));
  const ToolRun Decompress =
      RunHostProgram(Xz.string(), {"--format=raw", "--x86", Filters, "--decompress", "--stdout", (Work / "ours.xz").string()},
              {}, Work / "stderr", Work / "ours");
  ASSERT_EQ(Decompress.Status, 0) << Decompress.Stderr;
  EXPECT_EQ(Read(Work / "ours"), Data);
  // A failed ASSERT returns before this, leaving the files in place to look at.
  fs::remove_all(Work);
}
