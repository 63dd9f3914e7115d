// EFI compression: streams built by hand, bit by bit, for each kind of block and table the
// decoder reads and for every way it refuses one; and the encoder's output read back over a
// table of inputs, real images among them.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "efi_compression.h"
#include "pi_edit.h"
#include "test_files.h"

using efi_compression::Compress;
using efi_compression::CompressOnePass;
using efi_compression::Decompress;
using efi_compression::Width;
using Bytes = std::vector<uint8_t>;

namespace {

// A stream written field by field, most significant bit first, behind its 8-byte header.
class Stream {
 public:
  Stream& Put(int N, uint32_t Value) {
    for (int B = N - 1; B >= 0; --B) Bits.push_back((Value >> B) & 1);
    return *this;
  }
  // A length of the extra or position set: 0..6 in 3 bits, 7 and up as 111, one 1 per step, 0.
  Stream& Length(uint32_t L) {
    if (L < 7) return Put(3, L);
    Put(3, 7);
    for (uint32_t K = 7; K < L; ++K) Put(1, 1);
    return Put(1, 0);
  }
  Bytes Build(uint32_t OrigSize, int64_t CompSizeDelta = 0) const {
    Bytes Body((Bits.size() + 7) / 8, 0);
    for (size_t I = 0; I < Bits.size(); ++I) Body[I / 8] |= static_cast<uint8_t>(Bits[I] << (7 - I % 8));
    const uint32_t CompSize = static_cast<uint32_t>(static_cast<int64_t>(Body.size()) + CompSizeDelta);
    // The header pushed byte by byte: stored through indexes into one vector of 8 + N bytes,
    // g++ 12 takes the size for one that may have wrapped to nothing (-Wstringop-overflow).
    Bytes Out;
    for (int B = 0; B < 4; ++B) Out.push_back(static_cast<uint8_t>(CompSize >> (8 * B)));
    for (int B = 0; B < 4; ++B) Out.push_back(static_cast<uint8_t>(OrigSize >> (8 * B)));
    Out.insert(Out.end(), Body.begin(), Body.end());
    return Out;
  }

 private:
  std::vector<uint8_t> Bits;
};

// Every table a single code: the block's codes take no bits at all.
Stream SingleCodes(uint32_t Codes, uint32_t Character) {
  Stream S;
  S.Put(16, Codes).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, Character).Put(4, 0).Put(4, 0);
  return S;
}

// Coded tables. Character/length set: 0x00 and 0x10 in 2 bits, the match of 4 (code 257) in 1;
// its lengths spelled with extra-set codes 4 (length 2), 1 (15 zeros, 4 bits), 2 (240 zeros,
// 9 bits) and 3 (length 1), whose own lengths are 3, 3, 2, 1 with the 2-bit zero count after the
// third. The position set is the single code 1 (two back). Output: 00 10, then 4 bytes 2 back.
Stream CodedTables(uint32_t Codes = 3) {
  Stream S;
  S.Put(16, Codes);
  S.Put(5, 5).Length(0).Length(3).Length(3).Put(2, 0).Length(2).Length(1);  // extra set, 5 lengths
  // Extra-set codes: 4 -> 0, 3 -> 10, 1 -> 110, 2 -> 111.
  S.Put(9, 258).Put(1, 0b0).Put(3, 0b110).Put(4, 12).Put(1, 0b0).Put(3, 0b111).Put(9, 220).Put(2, 0b10);
  S.Put(4, 0).Put(4, 1);  // position set
  // Character codes: 257 -> 0, 0x00 -> 10, 0x10 -> 11.
  S.Put(2, 0b10).Put(2, 0b11).Put(1, 0b0);
  return S;
}
const Bytes CodedTablesOutput = {0x00, 0x10, 0x00, 0x10, 0x00, 0x10};

// Two blocks: 100 bytes 'A' from single codes, then one match of 3 at position code 7 from a
// position set of lengths 1..7, 7 (the two 7s in the long form). Position code 7 is 64 plus 6
// bits: 64 + 35 = 99, 100 bytes back, the first byte.
Stream TwoBlocks() {
  Stream S = SingleCodes(100, 'A');
  S.Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 256);
  S.Put(4, 8);
  for (uint32_t L : {1, 2, 3, 4, 5, 6, 7, 7}) S.Length(L);
  S.Put(7, 0b1111111).Put(6, 35);
  return S;
}

}  // namespace

TEST(EfiCompression, DecodesHandBuiltStreamsOfEachBlockKind) {
  struct Case {
    const char* Name;
    Bytes Compressed;
    Bytes Expected;
  };
  const Case Cases[] = {
      {"empty: a header of zero sizes", Stream().Build(0), {}},
      {"single codes: 5 literals from no bits", SingleCodes(5, 'A').Build(5), Bytes(5, 'A')},
      {"coded tables, zero runs of both sizes, a match that overlaps itself", CodedTables().Build(6),
       CodedTablesOutput},
      {"two blocks, long code lengths, a match back to the first byte", TwoBlocks().Build(103),
       [] {
         Bytes B(103, 'A');
         return B;
       }()},
      {"bytes after the stream inside CompSize", CodedTables().Put(16, 0xFFFF).Build(6), CodedTablesOutput},
  };
  for (const Case& C : Cases)
    for (Width W : {Width::Standard, Width::WideWindow}) {
      if (W == Width::WideWindow && C.Compressed.size() > 8) continue;  // written with 4-bit position fields
      std::string Error;
      const auto Out = Decompress(C.Compressed, W, Error);
      ASSERT_TRUE(Out) << C.Name << ": " << Error;
      EXPECT_EQ(*Out, C.Expected) << C.Name;
    }
  // The same block in the wide form: only the position set's fields are 5 bits.
  Stream Wide;
  Wide.Put(16, 5).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 'B').Put(5, 0).Put(5, 19);
  std::string Error;
  const auto Out = Decompress(Wide.Build(5), Width::WideWindow, Error);
  ASSERT_TRUE(Out) << Error;
  EXPECT_EQ(*Out, Bytes(5, 'B'));
}

TEST(EfiCompression, RefusesBadStreamsSayingWhy) {
  const auto Block = [](auto Tables) {
    Stream S;
    S.Put(16, 1);
    Tables(S);
    return S;
  };
  const auto ExtraSingle = [](Stream& S) { S.Put(5, 0).Put(5, 0); };
  const auto CharacterA = [](Stream& S) { S.Put(9, 0).Put(9, 'A'); };
  struct Case {
    const char* Name;
    Bytes Compressed;
    Width Kind;
    const char* Reason;
  };
  Bytes Cut = CodedTables().Build(6);
  Cut.resize(Cut.size() - 1);
  Bytes CutHeader = Cut;
  CutHeader[0] = static_cast<uint8_t>(CutHeader.size() - 8);
  const Case Cases[] = {
      {"shorter than its header", Bytes(7, 0), Width::Standard, "shorter than the 8-byte"},
      {"CompSize past the input", Cut, Width::Standard, "compressed bytes"},
      {"cut short", CutHeader, Width::Standard, "the stream ends before 6 bytes"},
      {"more output than the stream holds", SingleCodes(5, 'A').Build(6), Width::Standard,
       "the stream ends before 6 bytes"},
      {"a block of no codes", Stream().Put(16, 0).Build(1), Width::Standard, "a block of no codes"},
      {"the header claims less than the block codes", SingleCodes(5, 'A').Build(4), Width::Standard,
       "1 more codes than the 4 bytes"},
      {"extra set: single code out of range",
       Block([&](Stream& S) { S.Put(5, 0).Put(5, 19); }).Build(1), Width::Standard, "extra set's single code 19"},
      {"extra set: more lengths than codes", Block([&](Stream& S) { S.Put(5, 20); }).Build(1), Width::Standard,
       "extra set has 20 lengths"},
      {"extra set: a length over 16 bits",
       Block([&](Stream& S) { S.Put(5, 2).Length(1).Length(17); }).Build(1), Width::Standard,
       "longer than 16 bits"},
      {"extra set: a code with room left",
       Block([&](Stream& S) { S.Put(5, 2).Length(1).Length(2); }).Build(1), Width::Standard,
       "extra set's code lengths do not make a code"},
      {"extra set: oversubscribed",
       Block([&](Stream& S) { S.Put(5, 3).Length(1).Length(1).Length(1).Put(2, 0); }).Build(1), Width::Standard,
       "extra set's code lengths do not make a code"},
      {"extra set: no code at all",
       Block([&](Stream& S) { S.Put(5, 2).Length(0).Length(0); }).Build(1), Width::Standard,
       "extra set's code lengths do not make a code"},
      {"character set: single code out of range",
       Block([&](Stream& S) { ExtraSingle(S); S.Put(9, 0).Put(9, 510); }).Build(1), Width::Standard,
       "character/length set's single code 510"},
      {"character set: more lengths than codes",
       Block([&](Stream& S) { ExtraSingle(S); S.Put(9, 511); }).Build(1), Width::Standard,
       "has 511 lengths"},
      {"character set: zeros past its codes",
       Block([&](Stream& S) { S.Put(5, 0).Put(5, 2).Put(9, 510).Put(9, 511); }).Build(1), Width::Standard,
       "zeros run past its codes"},
      {"character set: lengths that make no code",
       Block([&](Stream& S) { S.Put(5, 0).Put(5, 3).Put(9, 3); }).Build(1), Width::Standard,
       "character/length set's code lengths do not make a code"},
      {"position set: a code past the standard window",
       Block([&](Stream& S) { ExtraSingle(S); CharacterA(S); S.Put(4, 0).Put(4, 14); }).Build(1), Width::Standard,
       "position set's single code 14"},
      {"position set: more lengths than the standard width's codes",
       Block([&](Stream& S) { ExtraSingle(S); CharacterA(S); S.Put(4, 15); }).Build(1), Width::Standard,
       "position set has 15 lengths, more than its 14"},
      {"position set: a code past the wide window",
       Block([&](Stream& S) { ExtraSingle(S); CharacterA(S); S.Put(5, 0).Put(5, 20); }).Build(1), Width::WideWindow,
       "position set's single code 20"},
      {"position set: lengths that make no code",
       Block([&](Stream& S) { ExtraSingle(S); CharacterA(S); S.Put(4, 2).Length(2).Length(2); }).Build(1),
       Width::Standard, "position set's code lengths do not make a code"},
      {"a match before the first byte",
       Block([&](Stream& S) { ExtraSingle(S); S.Put(9, 0).Put(9, 256).Put(4, 0).Put(4, 0); }).Build(3),
       Width::Standard, "before the start of the output"},
      {"a match one byte further back than the output", [] {
         Stream S = SingleCodes(100, 'A');
         S.Put(16, 1).Put(5, 0).Put(5, 0).Put(9, 0).Put(9, 256).Put(4, 8);
         for (uint32_t L : {1, 2, 3, 4, 5, 6, 7, 7}) S.Length(L);
         return S.Put(7, 0b1111111).Put(6, 36).Build(103);
       }(), Width::Standard, "101 bytes back"},
      {"a match past the header's size", CodedTables().Build(5), Width::Standard, "runs past the 5 bytes"},
  };
  for (const Case& C : Cases) {
    std::string Error;
    const auto Out = Decompress(C.Compressed, C.Kind, Error);
    EXPECT_FALSE(Out) << C.Name;
    EXPECT_NE(Error.find(C.Reason), std::string::npos) << C.Name << ": " << Error;
  }
}

namespace {

Bytes Random(size_t Size, uint32_t Seed) {
  std::mt19937 Generator(Seed);
  Bytes Out(Size);
  for (uint8_t& B : Out) B = static_cast<uint8_t>(Generator());
  return Out;
}

// Runs of one byte among noise, and the noise and the runs' ends repeated after them: matches
// into a run's last bytes and across its edges.
Bytes RunsAmongNoise() {
  Bytes Out = Random(3000, 9);
  Out.insert(Out.end(), 5000, 0x00);
  const Bytes Noise = Random(2000, 10);
  Out.insert(Out.end(), Noise.begin(), Noise.end());
  Out.insert(Out.end(), 300, 0xFF);
  for (const size_t From : {size_t{2990}, size_t{7950}, size_t{9900}, size_t{100}})
    for (size_t I = 0; I < 400; ++I) Out.push_back(Out[From + I]);
  return Out;
}

Bytes Text(size_t Size) {
  const std::string Words[] = {"legacy ", "region ", "lock ", "unlock ", "decode ", "shadow ", "0xC0000 ", "\n"};
  std::mt19937 Generator(3);
  Bytes Out;
  while (Out.size() < Size) {
    const std::string& W = Words[Generator() % 8];
    Out.insert(Out.end(), W.begin(), W.end());
  }
  Out.resize(Size);
  return Out;
}

#ifdef STOCK_OVMF_CODE
// The DXE volume of the stock OVMF image, decompressed out of its LZMA section.
Bytes OvmfDxeVolume() {
  const Bytes Image = ReadFileBytes(STOCK_OVMF_CODE);
  std::string Error;
  return pi_image::TargetVolumeBytes(Image, "", Error).value_or(Bytes{});
}
#endif

}  // namespace

// And on firmware and text, fewer bytes than version 1.0.0's encoder (in the standard width,
// the one the tool writes in compression sections), whose streams, kept as the figures'
// measure, read back too.
TEST(EfiCompression, EncoderOutputReadsBackTheSame) {
  // Random bytes are one code each: 0x4000 codes filled a block of version 1.0.0's encoder; a
  // block holds 0xFFFF at the most.
  struct Case {
    std::string Name;
    Bytes Data;
    bool Firmware = false;  // or text: held to fewer bytes than version 1.0.0's
  };
  std::vector<Case> Cases = {
      {"empty", {}},
      {"one byte", {0x5A}},
      {"two bytes", {0x00, 0xFF}},
      {"a run of 0x00", Bytes(100000, 0x00)},
      {"a run of 0xFF", Bytes(70001, 0xFF)},
      {"text", Text(200000), true},
      {"random", Random(50000, 1)},
      {"random, one block less one code", Random(0x3FFF, 2)},
      {"random, one block", Random(0x4000, 3)},
      {"random, one block and one code", Random(0x4001, 4)},
      {"random, two blocks and one code", Random(0x8001, 5)},
      {"random, over a block of the most codes a block holds", Random(200000, 8)},
      {"runs among noise", RunsAmongNoise()},
      {"a longest match then one byte", [] {
         Bytes B = Random(300, 6);
         B.insert(B.end(), B.begin(), B.begin() + 257);
         return B;
       }()},
  };
  // The files of the build and the system, where this build has them.
  std::vector<Case> Files = {
#ifdef BRIDGE_IMAGE
      {"the driver image", ReadFileBytes(BRIDGE_IMAGE), true},
      {"the driver's firmware volume", [] {
         std::string Volume = BRIDGE_IMAGE;
         return ReadFileBytes(Volume.substr(0, Volume.size() - 4) + ".fv");
       }(), true},
#endif
#ifdef STOCK_OVMF_CODE
      {"OVMF's DXE volume", OvmfDxeVolume(), true},
#endif
  };
  for (const Case& F : Files) ASSERT_GT(F.Data.size(), 1000u) << F.Name;
  Cases.insert(Cases.end(), Files.begin(), Files.end());
  for (const Case& C : Cases)
    for (Width W : {Width::Standard, Width::WideWindow}) {
      const Bytes Compressed = Compress(C.Data, W);
      std::string Error;
      const auto Out = Decompress(Compressed, W, Error);
      ASSERT_TRUE(Out) << C.Name << ": " << Error;
      EXPECT_TRUE(*Out == C.Data) << C.Name;
      if (!C.Firmware || W != Width::Standard) continue;
      const Bytes Old = CompressOnePass(C.Data, W);
      const auto OldOut = Decompress(Old, W, Error);
      ASSERT_TRUE(OldOut) << C.Name << ", version 1.0.0's encoder: " << Error;
      EXPECT_TRUE(*OldOut == C.Data) << C.Name << ", version 1.0.0's encoder";
      EXPECT_LT(Compressed.size(), Old.size()) << C.Name;
    }
}

TEST(EfiCompression, EachWidthReachesExactlyItsWindow) {
  // 8 KiB of noise, then the same again: the standard window reaches it exactly (position code
  // 13, the decoder's last), so both widths take it as matches. Noise repeated 100 KB later is
  // only in the wide window.
  struct Case {
    const char* Name;
    size_t Gap;  // between the two copies' starts
    bool StandardMatches;
  };
  for (const Case& C : {Case{"8 KiB back", 0x2000, true}, Case{"8 KiB and one back", 0x2001, false},
                        Case{"100 KB back", 100000, false}}) {
    Bytes Data = Random(C.Gap, 7);
    Data.insert(Data.end(), Data.begin(), Data.begin() + 0x2000);
    for (Width W : {Width::Standard, Width::WideWindow}) {
      const Bytes Compressed = Compress(Data, W);
      std::string Error;
      const auto Out = Decompress(Compressed, W, Error);
      ASSERT_TRUE(Out) << C.Name << ": " << Error;
      EXPECT_TRUE(*Out == Data) << C.Name;
      const bool Matched = Compressed.size() < C.Gap + 0x1000;
      EXPECT_EQ(Matched, W == Width::WideWindow || C.StandardMatches) << C.Name << ": " << Compressed.size();
    }
  }
}
