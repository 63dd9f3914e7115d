#include "efi_compression.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <queue>

namespace efi_compression {
namespace {

constexpr uint32_t MaxMatch = 256;
constexpr uint32_t Threshold = 3;  // the shortest match
// This comes to 510 symbols, 0 to 509, so the 9 bits of CBit hold a symbol as well as the count
// 510.
constexpr uint32_t NC = 256 + MaxMatch - Threshold + 1;  // character/length set: 256 bytes, then lengths 3..256
constexpr int CBit = 9;
constexpr uint32_t NT = 19;  // extra set: a run of zeros in three sizes, then lengths 1..16
constexpr int TBit = 5;
// This cannot grow alone: codes are kept in uint16_t, and the extra set has room for lengths 1 to
// 16 only (19 codes less the 3 for zeros).
constexpr int MaxCodeLength = 16;
constexpr int ExtraSetZerosAfter = 3;  // after this many extra-set lengths, a 2-bit count of zeros

struct Geometry {
  int WindowBits;
  int PBit;    // the width of the position set's count
  uint32_t NP;  // position codes: 0..WindowBits
};
// Code P above 0 covers the positions with P significant bits. The farthest position in a 13-bit
// window, 8191, has 13 of them, hence 14 codes counting 0, and a count of 14 still fits in 4 bits.
constexpr Geometry GeometryOf(Width Kind) {
  return Kind == Width::Standard ? Geometry{13, 4, 14} : Geometry{19, 5, 20};
}

// Little-endian; the caller must have checked that four bytes exist at At. The top byte is cast
// first so that it is not shifted into the sign bit of an int.
uint32_t Get32(std::span<const uint8_t> Bytes, size_t At) {
  return Bytes[At] | Bytes[At + 1] << 8 | Bytes[At + 2] << 16 | static_cast<uint32_t>(Bytes[At + 3]) << 24;
}

// Most significant bit first; past the end it reads zeros and counts them, so that a stream is
// refused only when it consumes bits it does not have, not when a look-ahead runs past its end.
class BitReader {
 public:
  explicit BitReader(std::span<const uint8_t> Data) : Data(Data) {}
  uint32_t Peek(int N) {
    // Bytes enter at the low end, and bits already consumed stay above the lowest Count bits,
    // which is why the result is masked. The widest request here is 18 bits, so at most 25 are
    // pending and the 64-bit buffer has room.
    while (Count < N) {
      Buffer = Buffer << 8 | (Next < Data.size() ? Data[Next] : 0);
      ++Next;
      Count += 8;
    }
    return N == 0 ? 0 : static_cast<uint32_t>(Buffer >> (Count - N)) & static_cast<uint32_t>((uint64_t{1} << N) - 1);
  }
  void Skip(int N) {
    // Loads the bits if no one has peeked at them yet, so Count cannot go negative.
    Peek(N);
    Count -= N;
    Consumed += N;
  }
  uint32_t Get(int N) {
    const uint32_t Value = Peek(N);
    Skip(N);
    return Value;
  }
  // Two bytes of data allow 16 consumed bits; the 17th makes this true. Consumed only grows, so
  // the result stays true and one check can cover several reads.
  bool Overrun() const { return Consumed > uint64_t{8} * Data.size(); }

 private:
  std::span<const uint8_t> Data;
  size_t Next = 0;
  uint64_t Buffer = 0;
  int Count = 0;
  uint64_t Consumed = 0;
};

// A canonical Huffman code, as the stream's tables give it: codes assigned by length, then by
// symbol, and the lengths must fill the code space exactly. A table read as a single symbol
// (count 0) decodes that symbol from no bits.
class HuffmanDecoder {
 public:
  static constexpr int FastBits = 10;

  // Takes precedence over tables left from an earlier Build, and the next Build clears it, so one
  // decoder can be reused from block to block.
  void SetSingle(uint16_t Symbol) { Single = Symbol; }

  // Each length must be at most MaxCodeLength, because it indexes Counts; both table readers
  // ensure that. On false the decoder must not be used.
  bool Build(const uint8_t* Lengths, uint32_t N) {
    Single = -1;
    std::array<uint32_t, MaxCodeLength + 1> Next{};
    Counts.fill(0);
    for (uint32_t S = 0; S < N; ++S) ++Counts[Lengths[S]];
    Counts[0] = 0;
    uint32_t Space = 0;
    // A code of length L takes 2^(16-L) of the 65536 windows. Lengths 1, 2, 2 take 32768 + 16384 +
    // 16384 and pass; lengths 1, 2 leave a gap and fail, as does a table of zeros only.
    for (int L = 1; L <= MaxCodeLength; ++L) Space += Counts[L] << (MaxCodeLength - L);
    if (Space != 1u << MaxCodeLength) return false;
    // Offsets[L] is where the symbols of length L start in Sorted.
    std::array<uint16_t, MaxCodeLength + 2> Offsets{};
    for (int L = 1; L <= MaxCodeLength; ++L) Offsets[L + 1] = static_cast<uint16_t>(Offsets[L] + Counts[L]);
    // The first code of each length follows the last shorter one, with a zero bit appended.
    // Symbols 0, 1, 2 with lengths 2, 1, 2 get the codes 10, 0 and 11.
    for (int L = 1, Code = 0; L <= MaxCodeLength; ++L) {
      Next[L] = static_cast<uint32_t>(Code);
      Code = (Code + static_cast<int>(Counts[L])) << 1;
    }
    Sorted.assign(N, 0);
    Fast.assign(size_t{1} << FastBits, 0);
    for (uint32_t S = 0; S < N; ++S) {
      const int L = Lengths[S];
      if (L == 0) continue;
      Sorted[Offsets[L]++] = static_cast<uint16_t>(S);
      const uint32_t Code = Next[L]++;
      if (L <= FastBits) {
        // Every 10-bit window that begins with the code gets the same entry: the 3-bit code 101
        // fills the 128 entries from 640 to 767.
        const uint32_t First = Code << (FastBits - L), Span = 1u << (FastBits - L);
        // The largest symbol, 509, shifted by 5 still fits in 16 bits. L is at least 1, so a
        // filled entry is never 0, and Decode can take 0 as a miss.
        for (uint32_t E = 0; E < Span; ++E) Fast[First + E] = static_cast<uint16_t>(S << 5 | L);
      }
    }
    return true;
  }

  uint32_t Decode(BitReader& Bits) const {
    if (Single >= 0) return static_cast<uint32_t>(Single);
    // May look beyond the end of the data; only the bits of the code found are then consumed.
    const uint32_t Window = Bits.Peek(MaxCodeLength);
    if (const uint16_t Entry = Fast[Window >> (MaxCodeLength - FastBits)]) {
      Bits.Skip(Entry & 31);
      return Entry >> 5;
    }
    // Longer than the fast table: walk the canonical code one bit at a time.
    uint32_t Code = 0, First = 0, Index = 0;
    for (int L = 1; L <= MaxCodeLength; ++L) {
      Code |= (Window >> (MaxCodeLength - L)) & 1;
      // First is the lowest code of length L and Index its symbol's place in Sorted. A code less
      // than Counts[L] above First is complete; otherwise both move past this length's codes and
      // another bit is taken.
      if (Code - First < Counts[L]) {
        Bits.Skip(L);
        return Sorted[Index + Code - First];
      }
      Index += Counts[L];
      First = (First + Counts[L]) << 1;
      Code <<= 1;
    }
    return 0;  // not reached: a complete code decodes every 16-bit window
  }

 private:
  int Single = -1;
  std::array<uint32_t, MaxCodeLength + 1> Counts{};
  std::vector<uint16_t> Sorted;
  std::vector<uint16_t> Fast;  // symbol << 5 | length; 0 for codes longer than FastBits
};

// The extra set and the position set: a count, then each length in 3 bits, 7 and more as 111
// followed by one 1 per step above 7 and a 0.
bool ReadLengthTable(BitReader& Bits, uint32_t Slots, int CountBits, int ZerosAfter, HuffmanDecoder& Table,
                     const char* Name, std::string& Error) {
  const uint32_t N = Bits.Get(CountBits);
  if (N == 0) {
    const uint32_t Symbol = Bits.Get(CountBits);
    // The field is wider than the set: 5 bits can say 31 where the extra set ends at 18.
    if (Symbol >= Slots) {
      Error = std::string("the ") + Name + " set's single code " + std::to_string(Symbol) + " is out of range";
      return false;
    }
    Table.SetSingle(static_cast<uint16_t>(Symbol));
    return true;
  }
  if (N > Slots) {
    Error = std::string("the ") + Name + " set has " + std::to_string(N) + " lengths, more than its " +
            std::to_string(Slots) + " codes";
    return false;
  }
  // Slots is at most 20 here and N has been checked against it, so the array is large enough.
  // Entries that are not read stay 0, meaning an unused code.
  std::array<uint8_t, 32> Lengths{};
  uint32_t I = 0;
  while (I < N) {
    uint32_t Length = Bits.Get(3);
    if (Length == 7)
      while (Bits.Get(1) == 1)
        if (++Length > MaxCodeLength) {
          Error = std::string("the ") + Name + " set has a code longer than 16 bits";
          return false;
        }
    Lengths[I++] = static_cast<uint8_t>(Length);
    if (static_cast<int>(I) == ZerosAfter) {
      const uint32_t Zeros = Bits.Get(2);
      if (I + Zeros > Slots) {
        Error = std::string("the ") + Name + " set's zeros run past its codes";
        return false;
      }
      I += Zeros;
    }
  }
  if (!Table.Build(Lengths.data(), Slots)) {
    Error = std::string("the ") + Name + " set's code lengths do not make a code";
    return false;
  }
  return true;
}

// The character/length set, its lengths coded with the extra set: 0 is one zero, 1 is 3 to 18
// zeros, 2 is 20 to 531 zeros, and 3 to 18 are the lengths 1 to 16.
bool ReadCharacterTable(BitReader& Bits, const HuffmanDecoder& Extra, HuffmanDecoder& Table, std::string& Error) {
  const uint32_t N = Bits.Get(CBit);
  if (N == 0) {
    const uint32_t Symbol = Bits.Get(CBit);
    if (Symbol >= NC) {
      Error = "the character/length set's single code " + std::to_string(Symbol) + " is out of range";
      return false;
    }
    Table.SetSingle(static_cast<uint16_t>(Symbol));
    return true;
  }
  if (N > NC) {
    Error = "the character/length set has " + std::to_string(N) + " lengths, more than its 510 codes";
    return false;
  }
  std::array<uint8_t, NC> Lengths{};
  uint32_t I = 0;
  while (I < N) {
    const uint32_t C = Extra.Decode(Bits);
    if (C <= 2) {
      // The extra bits follow the code directly: 1111 after code 1 gives 15 + 3 = 18 zeros, and
      // nine 0 bits after code 2 give 20.
      const uint32_t Zeros = C == 0 ? 1 : C == 1 ? Bits.Get(4) + 3 : Bits.Get(CBit) + 20;
      if (I + Zeros > NC) {
        Error = "the character/length set's zeros run past its codes";
        return false;
      }
      I += Zeros;
    } else {
      // Extra yields at most 18, so the length is at most 16, as Build requires.
      Lengths[I++] = static_cast<uint8_t>(C - 2);
    }
  }
  if (!Table.Build(Lengths.data(), NC)) {
    Error = "the character/length set's code lengths do not make a code";
    return false;
  }
  return true;
}

}  // namespace

std::optional<std::vector<uint8_t>> Decompress(std::span<const uint8_t> Compressed, Width Kind, std::string& Error) {
  if (Compressed.size() < HeaderSize) {
    Error = "shorter than the 8-byte compression header";
    return std::nullopt;
  }
  // Held in 64 bits so that adding HeaderSize below cannot wrap.
  const uint64_t CompSize = Get32(Compressed, 0), OrigSize = Get32(Compressed, 4);
  if (HeaderSize + CompSize > Compressed.size()) {
    Error = "the header gives " + std::to_string(CompSize) + " compressed bytes, " +
            std::to_string(Compressed.size() - HeaderSize) + " follow it";
    return std::nullopt;
  }
  const Geometry G = GeometryOf(Kind);
  // Position codes 0..WindowBits: the largest reaches exactly the window's first byte, so a
  // stream that reaches further than its width's window is refused here, as its table.
  const uint32_t PositionSlots = G.NP;
  // The reader ends at the size the header gives, so bytes after it in Compressed are ignored.
  BitReader Bits(Compressed.subspan(HeaderSize, CompSize));
  std::vector<uint8_t> Out;
  // The header alone does not reserve gigabytes: a stream's output is only trusted as it decodes.
  Out.reserve(std::min<uint64_t>(OrigSize, uint64_t{64} << 20));
  HuffmanDecoder Extra, Characters, Positions;
  uint32_t BlockLeft = 0;
  const auto Truncated = [&] {
    Error = "the stream ends before " + std::to_string(OrigSize) + " bytes are decoded (at " +
            std::to_string(Out.size()) + ")";
    return std::nullopt;
  };
  // The output size ends the loop, not the input. With OrigSize 0 no block is read and the result
  // is empty.
  while (Out.size() < OrigSize) {
    if (BlockLeft == 0) {
      BlockLeft = Bits.Get(16);
      // Checked before the count itself: past the end the reader supplies zeros, which would
      // otherwise be reported as a block of no codes.
      if (Bits.Overrun()) return Truncated();
      // A count of 0 would wrap around when BlockLeft is decremented below.
      if (BlockLeft == 0) {
        Error = "a block of no codes at output byte " + std::to_string(Out.size());
        return std::nullopt;
      }
      // Extra must be read first, as it decodes the character/length table. If a table fails after
      // the reader has overrun, its message is replaced by the one for a truncated stream.
      if (!ReadLengthTable(Bits, NT, TBit, ExtraSetZerosAfter, Extra, "extra", Error) ||
          !ReadCharacterTable(Bits, Extra, Characters, Error) ||
          !ReadLengthTable(Bits, PositionSlots, G.PBit, -1, Positions, "position", Error))
        return Bits.Overrun() ? Truncated() : std::nullopt;
    }
    const uint32_t C = Characters.Decode(Bits);
    --BlockLeft;
    if (C < 256) {
      Out.push_back(static_cast<uint8_t>(C));
    } else {
      // Symbol 256 is length 3 and symbol 509 is length 256.
      const uint32_t Length = C - (256 - Threshold);
      const uint32_t P = Positions.Decode(Bits);
      // Codes 0 and 1 are the position itself. Above that the code gives the bit length and the
      // stream the bits below the leading one: code 3 with bits 01 is 4 + 1 = 5, a match 6 bytes
      // back.
      const uint64_t Position = P <= 1 ? P : (uint64_t{1} << (P - 1)) + Bits.Get(static_cast<int>(P - 1));
      if (Bits.Overrun()) return Truncated();
      if (Position + 1 > Out.size()) {
        Error = "a match " + std::to_string(Position + 1) + " bytes back at output byte " + std::to_string(Out.size()) +
                ", before the start of the output";
        return std::nullopt;
      }
      if (Out.size() + Length > OrigSize) {
        Error = "a match runs past the " + std::to_string(OrigSize) + " bytes the header gives";
        return std::nullopt;
      }
      // Copied byte by byte because a match may overlap its own output: position 0 with length 5
      // repeats the last byte five times.
      size_t From = Out.size() - static_cast<size_t>(Position) - 1;
      for (uint32_t I = 0; I < Length; ++I) Out.push_back(Out[From++]);
    }
    // Catches a literal decoded from the zeros past the end; it has been appended to Out, but Out
    // is dropped.
    if (Bits.Overrun()) return Truncated();
  }
  // The last block has to end exactly where the output does.
  if (BlockLeft != 0) {
    Error = "the stream holds " + std::to_string(BlockLeft) + " more codes than the " + std::to_string(OrigSize) +
            " bytes the header gives";
    return std::nullopt;
  }
  return Out;
}

// The encoder. It finds every match the window offers at each position (a binary tree of the
// window's positions), takes the cheapest parse of each 64 KiB segment under the code lengths of
// the parse before it, cuts the segment into blocks where a new set of tables pays for itself,
// parses each block once more under its own codes, and writes each block with the code lengths
// that cost least, tables included.
namespace {

class BitWriter {
 public:
  void Put(int N, uint32_t Value) {
    // Bits of Value above N are masked off, which lets WriteBlock pass a whole position. N of 0
    // writes nothing, and tables of a single code rely on that.
    Buffer = Buffer << N | (Value & static_cast<uint32_t>((uint64_t{1} << N) - 1));
    Count += N;
    while (Count >= 8) {
      Count -= 8;
      Bytes.push_back(static_cast<uint8_t>(Buffer >> Count));
    }
  }
  std::vector<uint8_t> Finish() {
    // Pads the last byte with zero bits. The bytes are moved out, so the writer is finished after
    // this.
    if (Count > 0) Put(8 - Count, 0);
    return std::move(Bytes);
  }

 private:
  std::vector<uint8_t> Bytes;
  uint64_t Buffer = 0;
  int Count = 0;
};

// What a BitWriter would write, counted: the size of an encoding without writing it.
class BitCounter {
 public:
  void Put(int N, uint32_t) { Bits += static_cast<uint64_t>(N); }
  uint64_t Bits = 0;
};

// Huffman code lengths of at most 16 bits for the symbols counted (0 for those not counted).
std::vector<uint8_t> CodeLengths(const std::vector<uint32_t>& Counts) {
  std::vector<uint8_t> Lengths(Counts.size(), 0);
  std::array<std::pair<uint32_t, uint16_t>, NC> Leaves;
  size_t N = 0;
  for (size_t S = 0; S < Counts.size(); ++S)
    if (Counts[S] != 0) Leaves[N++] = {Counts[S], static_cast<uint16_t>(S)};
  if (N < 2) return Lengths;  // the caller writes such a table as its single code
  std::sort(Leaves.begin(), Leaves.begin() + static_cast<ptrdiff_t>(N));
  // Two queues in rising weight: the leaves, sorted, and the inner nodes in the order they are
  // made, whose weights rise by construction.
  std::array<uint64_t, 2 * NC> Weight;
  std::array<uint32_t, 2 * NC> Parent, Depth;
  for (size_t I = 0; I < N; ++I) Weight[I] = Leaves[I].first;
  size_t Leaf = 0, Inner = N;
  const auto Lightest = [&](size_t Made) {
    return Leaf < N && (Inner == Made || Weight[Leaf] <= Weight[Inner]) ? Leaf++ : Inner++;
  };
  for (size_t Made = N; Made < 2 * N - 1; ++Made) {
    const size_t A = Lightest(Made), B = Lightest(Made);
    Weight[Made] = Weight[A] + Weight[B];
    Parent[A] = Parent[B] = static_cast<uint32_t>(Made);
  }
  std::array<uint32_t, MaxCodeLength + 1> PerLength{};
  Depth[2 * N - 2] = 0;
  for (size_t I = 2 * N - 2; I-- > 0;) {
    Depth[I] = Depth[Parent[I]] + 1;
    if (I < N) ++PerLength[std::min<uint32_t>(Depth[I], MaxCodeLength)];
  }
  // Leaves deeper than 16 were counted at 16, which oversubscribes the code space: move leaves
  // one level down, from the deepest level above 16 that has one, until the lengths fit; then,
  // if that left room, move leaves of the deepest level up until the space is exactly full
  // again (the space left is a multiple of what such a move takes).
  constexpr uint64_t Full = uint64_t{1} << MaxCodeLength;
  uint64_t Space = 0;
  for (int L = 1; L <= MaxCodeLength; ++L) Space += uint64_t{PerLength[L]} << (MaxCodeLength - L);
  while (Space > Full) {
    int L = MaxCodeLength - 1;
    while (PerLength[L] == 0) --L;
    --PerLength[L];
    ++PerLength[L + 1];
    Space -= uint64_t{1} << (MaxCodeLength - L - 1);
  }
  while (Space < Full) {
    int L = MaxCodeLength;
    while (PerLength[L] == 0) --L;
    --PerLength[L];
    ++PerLength[L - 1];
    Space += uint64_t{1} << (MaxCodeLength - L);
  }
  // The most frequent symbols take the shortest codes.
  size_t Next = N;
  for (int L = 1; L <= MaxCodeLength; ++L)
    for (uint32_t K = 0; K < PerLength[L]; ++K) Lengths[Leaves[--Next].second] = static_cast<uint8_t>(L);
  return Lengths;
}

// The canonical codes of a table of lengths, the decoder's assignment.
std::vector<uint16_t> CanonicalCodes(const std::vector<uint8_t>& Lengths) {
  std::array<uint32_t, MaxCodeLength + 1> Counts{}, Next{};
  for (const uint8_t L : Lengths) ++Counts[L];
  Counts[0] = 0;
  for (int L = 1, Code = 0; L <= MaxCodeLength; ++L) {
    Next[L] = static_cast<uint32_t>(Code);
    Code = (Code + static_cast<int>(Counts[L])) << 1;
  }
  // An unused symbol keeps code 0 with length 0, so writing it puts out no bits.
  std::vector<uint16_t> Codes(Lengths.size(), 0);
  for (size_t S = 0; S < Lengths.size(); ++S)
    if (Lengths[S] != 0) Codes[S] = static_cast<uint16_t>(Next[Lengths[S]]++);
  return Codes;
}

// Last becomes the highest used symbol, or 0 if there is none. WriteBlock writes it as the single
// code or uses it to find the end of the table.
int UsedSymbols(const std::vector<uint32_t>& Counts, uint32_t& Last) {
  int Used = 0;
  Last = 0;
  for (size_t S = 0; S < Counts.size(); ++S)
    if (Counts[S] != 0) {
      ++Used;
      Last = static_cast<uint32_t>(S);
    }
  return Used;
}

template <typename Sink>
void WriteLengthTable(Sink& Bits, const std::vector<uint8_t>& Lengths, int CountBits, int ZerosAfter) {
  uint32_t N = static_cast<uint32_t>(Lengths.size());
  while (N > 0 && Lengths[N - 1] == 0) --N;
  Bits.Put(CountBits, N);
  uint32_t I = 0;
  while (I < N) {
    const uint32_t L = Lengths[I++];
    if (L < 7) {
      Bits.Put(3, L);
    } else {
      Bits.Put(3, 7);
      for (uint32_t K = 7; K < L; ++K) Bits.Put(1, 1);
      Bits.Put(1, 0);
    }
    if (static_cast<int>(I) == ZerosAfter) {
      uint32_t Zeros = 0;
      while (Zeros < 3 && I + Zeros < Lengths.size() && Lengths[I + Zeros] == 0) ++Zeros;
      Bits.Put(2, Zeros);
      I += Zeros;
    }
  }
}

// The extra-set codes that spell the character/length set's lengths, with their extra bits.
struct ExtraCode {
  uint8_t Code;
  uint8_t ExtraBits;
  uint16_t Extra;
};
std::vector<ExtraCode> SpellCharacterLengths(const std::vector<uint8_t>& Lengths, uint32_t N) {
  std::vector<ExtraCode> Out;
  Out.reserve(N);
  for (uint32_t I = 0; I < N;) {
    if (Lengths[I] != 0) {
      Out.push_back({static_cast<uint8_t>(Lengths[I] + 2), 0, 0});
      ++I;
      continue;
    }
    uint32_t Zeros = 0;
    while (I + Zeros < N && Lengths[I + Zeros] == 0) ++Zeros;
    I += Zeros;
    if (Zeros <= 2) {
      for (uint32_t K = 0; K < Zeros; ++K) Out.push_back({0, 0, 0});
    } else if (Zeros <= 18) {
      Out.push_back({1, 4, static_cast<uint16_t>(Zeros - 3)});
    } else if (Zeros == 19) {
      Out.push_back({0, 0, 0});
      Out.push_back({1, 4, 15});
    } else {
      Out.push_back({2, CBit, static_cast<uint16_t>(Zeros - 20)});
    }
  }
  return Out;
}

struct Token {
  uint16_t Code;      // a byte, or 253 + the match length
  uint32_t Position;  // the match's distance less one
};

uint32_t PositionCode(uint32_t Position) { return static_cast<uint32_t>(std::bit_width(Position)); }
uint32_t TokenLength(const Token& T) { return T.Code < 256 ? 1 : T.Code - (256 - Threshold); }

struct SymbolCounts {
  std::vector<uint32_t> Characters, Positions;
};

SymbolCounts CountSymbols(const Token* Tokens, size_t Count, const Geometry& G) {
  SymbolCounts K{std::vector<uint32_t>(NC, 0), std::vector<uint32_t>(G.NP, 0)};
  uint32_t *const Characters = K.Characters.data(), *const Positions = K.Positions.data();
  for (const Token *T = Tokens, *End = Tokens + Count; T < End; ++T) {
    ++Characters[T->Code];
    if (T->Code >= 256) ++Positions[PositionCode(T->Position)];
  }
  return K;
}

// A block's code lengths; a set of one symbol is written as that symbol, coded by no bits.
struct BlockCode {
  std::vector<uint8_t> CLengths, PLengths;
  uint32_t CLast = 0, PLast = 0;
  bool CSingle = false, PSingle = false;
};

// LengthsOf builds the extra set's code from its counts.
template <typename Sink, typename Builder>
void WriteTables(Sink& Bits, const BlockCode& B, const Geometry& G, Builder LengthsOf) {
  if (B.CSingle) {
    // The extra set is read but not used.
    Bits.Put(TBit, 0);
    Bits.Put(TBit, 0);
    Bits.Put(CBit, 0);
    Bits.Put(CBit, B.CLast);
  } else {
    const std::vector<ExtraCode> Spelled = SpellCharacterLengths(B.CLengths, B.CLast + 1);
    std::vector<uint32_t> TCounts(NT, 0);
    for (const ExtraCode& E : Spelled) ++TCounts[E.Code];
    uint32_t TLast = 0;
    const bool TSingle = UsedSymbols(TCounts, TLast) == 1;
    const std::vector<uint8_t> TLengths = TSingle ? std::vector<uint8_t>(NT, 0) : LengthsOf(TCounts);
    const std::vector<uint16_t> TCodes = CanonicalCodes(TLengths);
    if (TSingle) {
      Bits.Put(TBit, 0);
      Bits.Put(TBit, TLast);
    } else {
      WriteLengthTable(Bits, TLengths, TBit, ExtraSetZerosAfter);
    }
    Bits.Put(CBit, B.CLast + 1);
    for (const ExtraCode& E : Spelled) {
      Bits.Put(TLengths[E.Code], TCodes[E.Code]);
      if (E.ExtraBits) Bits.Put(E.ExtraBits, E.Extra);
    }
  }
  if (B.PSingle) {
    Bits.Put(G.PBit, 0);
    Bits.Put(G.PBit, B.PLast);
  } else {
    WriteLengthTable(Bits, B.PLengths, G.PBit, -1);
  }
}

uint64_t TableBits(const BlockCode& B, const Geometry& G) {
  BitCounter Bits;
  WriteTables(Bits, B, G, CodeLengths);
  return Bits.Bits;
}

uint64_t CodedBits(const std::vector<uint32_t>& Counts, const std::vector<uint8_t>& Lengths) {
  uint64_t Bits = 0;
  for (size_t S = 0; S < Counts.size(); ++S) Bits += uint64_t{Counts[S]} * Lengths[S];
  return Bits;
}

template <typename Builder>
BlockCode HuffmanCode(const SymbolCounts& K, const Geometry& G, Builder LengthsOf) {
  BlockCode B;
  B.CSingle = UsedSymbols(K.Characters, B.CLast) == 1;
  B.PSingle = UsedSymbols(K.Positions, B.PLast) <= 1;
  B.CLengths = B.CSingle ? std::vector<uint8_t>(NC, 0) : LengthsOf(K.Characters);
  B.PLengths = B.PSingle ? std::vector<uint8_t>(G.NP, 0) : LengthsOf(K.Positions);
  return B;
}

// Huffman's lengths give the fewest bits for the codes; lengths drawn closer together can cost
// fewer bits in all, since the character/length set's lengths are themselves coded, so counts
// raised by a few are tried too and the cheapest kept.
BlockCode ChooseCode(const SymbolCounts& K, const Geometry& G) {
  BlockCode B = HuffmanCode(K, G, CodeLengths);
  if (B.CSingle) return B;
  uint64_t Least = TableBits(B, G) + CodedBits(K.Characters, B.CLengths);
  for (const uint32_t Add : {1u, 2u, 3u, 5u, 8u, 12u}) {
    std::vector<uint32_t> Raised = K.Characters;
    for (uint32_t& C : Raised)
      if (C != 0) C += Add;
    BlockCode Other = B;
    Other.CLengths = CodeLengths(Raised);
    const uint64_t Bits = TableBits(Other, G) + CodedBits(K.Characters, Other.CLengths);
    if (Bits < Least) {
      Least = Bits;
      B = std::move(Other);
    }
  }
  return B;
}

// The bits of a block under Huffman's lengths, its count of codes and tables included: what the
// encoder compares parses and cuts by (the lengths it writes cost at most as much).
uint64_t BlockBits(const Token* Tokens, size_t Count, const Geometry& G) {
  const SymbolCounts K = CountSymbols(Tokens, Count, G);
  const BlockCode B = HuffmanCode(K, G, CodeLengths);
  uint64_t Bits = 16 + TableBits(B, G) + CodedBits(K.Characters, B.CLengths);
  for (uint32_t S = 0; S < G.NP; ++S) Bits += uint64_t{K.Positions[S]} * (B.PLengths[S] + (S > 1 ? S - 1 : 0));
  return Bits;
}

template <typename Builder>
void WriteBlock(BitWriter& Bits, const Token* Tokens, size_t Count, const BlockCode& B, const Geometry& G,
                Builder LengthsOf) {
  Bits.Put(16, static_cast<uint32_t>(Count));
  WriteTables(Bits, B, G, LengthsOf);
  const std::vector<uint16_t> CCodes = CanonicalCodes(B.CLengths), PCodes = CanonicalCodes(B.PLengths);
  for (size_t I = 0; I < Count; ++I) {
    const Token& T = Tokens[I];
    Bits.Put(B.CLengths[T.Code], CCodes[T.Code]);
    if (T.Code < 256) continue;
    const uint32_t P = PositionCode(T.Position);
    Bits.Put(B.PLengths[P], PCodes[P]);
    if (P > 1) Bits.Put(static_cast<int>(P - 1), T.Position);  // the bits below the leading one
  }
}

// A match this long is taken whole: shorter cuts of it, and other parses of the bytes it
// covers, are not worth their search.
constexpr uint32_t LongEnough = 64;
// How far down the match tree a search goes.
constexpr int TreeDepth = 32;

// The hash of the 3 bytes at At, in Bits bits.
uint32_t Hash3(std::span<const uint8_t> Data, uint32_t At, int Bits) {
  const uint32_t V = Data[At] | Data[At + 1] << 8 | Data[At + 2] << 16;
  return (V * 2654435761u) >> (32 - Bits);
}

// How many bytes from From on, up to Limit, A and B have in common, eight at a time.
uint32_t CommonLength(const uint8_t* A, const uint8_t* B, uint32_t From, uint32_t Limit) {
  uint32_t L = From;
  for (; L + 8 <= Limit; L += 8) {
    uint64_t X, Y;
    std::memcpy(&X, A + L, 8);
    std::memcpy(&Y, B + L, 8);
    if (X != Y) {
      const uint64_t Differ = X ^ Y;
      const int Bit = std::endian::native == std::endian::little ? std::countr_zero(Differ) : std::countl_zero(Differ);
      return L + static_cast<uint32_t>(Bit / 8);
    }
  }
  while (L < Limit && A[L] == B[L]) ++L;
  return L;
}

struct Match {
  uint32_t Length;
  uint32_t Distance;  // 1 for the byte just before
};

// A binary tree per hash of 3 bytes of the window's positions, ordered by the bytes that follow
// each (as far as LongEnough), the newest at the root and every node newer than its children.
// Inserting a position walks down from the root and splits the tree around it; the walk meets
// ever older positions, so each match it reports, longer than the ones before, is the nearest
// of its length the walk saw.
class MatchFinder {
 public:
  MatchFinder(std::span<const uint8_t> Data, int WindowBits)
      : Data(Data), Window(uint32_t{1} << WindowBits),
        Mask(static_cast<uint32_t>(std::bit_ceil(std::clamp<size_t>(Data.size(), 1, size_t{2} << WindowBits))) - 1),
        HashBits(std::clamp(static_cast<int>(std::bit_width(Data.size())), 8, 16)),
        Head(size_t{1} << HashBits, NoPosition), Children(2 * (size_t{Mask} + 1), NoPosition) {}

  // The matches for At in rising length (at most MaxMatch - Threshold + 1 of them), then At
  // inserted.
  size_t Matches(uint32_t At, Match* Out) { return Walk(At, Out); }
  void Insert(uint32_t At) { Walk(At, nullptr); }

 private:
  size_t Walk(uint32_t At, Match* Out) {
    if (At + Threshold > Data.size()) return 0;
    const uint32_t Limit = static_cast<uint32_t>(std::min<size_t>(LongEnough, Data.size() - At));
    // Raw pointers in the loops here and below: a debug build, sanitized, runs them too.
    uint32_t* const Tree = Children.data();
    uint32_t& Root = Head[Hash3(Data, At, HashBits)];
    uint32_t Candidate = Root;
    Root = At;
    // Where the next node below At, or above it, is hung; and how many bytes every node on
    // that side is known to share with At.
    uint32_t* Below = Tree + 2 * size_t{At & Mask};
    uint32_t* Above = Below + 1;
    uint32_t BelowLength = 0, AboveLength = 0, Longest = Threshold - 1;
    size_t Found = 0;
    const uint8_t* const Here = Data.data() + At;
    for (int Depth = 0;; ++Depth) {
      if (Candidate == NoPosition || At - Candidate > Window || Depth == TreeDepth) {
        *Below = *Above = NoPosition;
        return Found;
      }
      const uint8_t* const There = Data.data() + Candidate;
      const uint32_t L = CommonLength(There, Here, BelowLength < AboveLength ? BelowLength : AboveLength, Limit);
      uint32_t* const Node = Tree + 2 * size_t{Candidate & Mask};
      if (Out != nullptr && L > Longest) {
        Longest = L;
        const uint32_t Reach = static_cast<uint32_t>(std::min<size_t>(MaxMatch, Data.size() - At));
        Out[Found++] = {L < LongEnough ? L : CommonLength(There, Here, L, Reach), At - Candidate};
      }
      if (L == Limit) {  // the same as far as the tree compares: At takes the node's place
        *Below = Node[0];
        *Above = Node[1];
        return Found;
      }
      if (There[L] < Here[L]) {
        *Below = Candidate;
        Below = Node + 1;
        Candidate = Node[1];
        BelowLength = L;
      } else {
        *Above = Candidate;
        Above = Node;
        Candidate = Node[0];
        AboveLength = L;
      }
    }
  }

  static constexpr uint32_t NoPosition = 0xFFFFFFFF;
  std::span<const uint8_t> Data;
  uint32_t Window;
  uint32_t Mask;  // positions index their two children by their low bits: at least twice the window
  int HashBits;
  std::vector<uint32_t> Head, Children;
};

// The bits each symbol costs under a block's code, the extra bits of a position included. A
// symbol the code leaves out is priced a little above its longest code.
struct Prices {
  std::array<uint32_t, NC> Character;
  std::array<uint32_t, 20> Position;
};

Prices PricesOf(const SymbolCounts& K, const Geometry& G) {
  Prices P{};
  const auto Fill = [](const std::vector<uint32_t>& Counts, uint32_t* Out) {
    const std::vector<uint8_t> Lengths = CodeLengths(Counts);
    uint32_t Longest = 0, Used = 0;
    for (size_t S = 0; S < Counts.size(); ++S) {
      Longest = std::max<uint32_t>(Longest, Lengths[S]);
      Used += Counts[S] != 0;
    }
    for (size_t S = 0; S < Counts.size(); ++S)
      Out[S] = Lengths[S] != 0 ? Lengths[S] : Used <= 1 ? (Counts[S] != 0 ? 1 : 8) : Longest + 2;
  };
  Fill(K.Characters, P.Character.data());
  Fill(K.Positions, P.Position.data());
  for (uint32_t S = 2; S < G.NP; ++S) P.Position[S] += S - 1;
  return P;
}

// One segment of the input, [Begin, End), with the matches the finder gave at each position.
class Segment {
 public:
  Segment(std::span<const uint8_t> Data, uint32_t Begin, uint32_t End) : Data(Data), Begin(Begin), End(End) {}

  void Find(MatchFinder& Finder) {
    const uint32_t N = End - Begin;
    First.assign(N + 1, 0);
    All.clear();
    All.reserve(N);
    Match Found[MaxMatch];
    uint32_t Covered = Begin;  // up to here a long match is taken whole: no search inside it
    bool Run = false;          // and that match is a run of one byte (a distance of 1)
    for (uint32_t At = Begin; At < End; ++At) {
      First[At - Begin] = static_cast<uint32_t>(All.size());
      if (At < Covered) {
        // Inside a run the positions are alike as far as the tree compares, and the tree keeps
        // the newest of alike positions: only the run's last LongEnough need go in.
        if (!Run || At + LongEnough >= Covered) Finder.Insert(At);
        continue;
      }
      const size_t K = Finder.Matches(At, Found);
      // A match runs on past the segment's end only as far as the end.
      for (size_t I = 0; I < K; ++I) {
        const uint32_t Reach = std::min(Found[I].Length, End - At);
        if (All.size() > First[At - Begin] && All.back().Length >= Reach) break;
        All.push_back({Reach, Found[I].Distance});
      }
      if (K > 0 && Found[K - 1].Length >= LongEnough) {
        Covered = At + Found[K - 1].Length;
        Run = Found[K - 1].Distance == 1;
      }
    }
    First[N] = static_cast<uint32_t>(All.size());
  }

  // The longest match at each position taken whole: the parse whose codes price the first
  // cheapest parse.
  std::vector<Token> Greedy() const {
    std::vector<Token> Out;
    for (uint32_t At = Begin; At < End;) {
      const uint32_t I = At - Begin;
      if (First[I + 1] > First[I]) {
        const Match& M = All[First[I + 1] - 1];
        Out.push_back({static_cast<uint16_t>(256 - Threshold + M.Length), M.Distance - 1});
        At += M.Length;
      } else {
        Out.push_back({Data[At], 0});
        ++At;
      }
    }
    return Out;
  }

  // The cheapest parse of [From, To), offsets into the segment, under the prices: each length a
  // match can take, at the nearest distance found for it. A match of LongEnough bytes or more is
  // taken whole, and the parse goes on from its end.
  std::vector<Token> Cheapest(const Prices& P, uint32_t From, uint32_t To) {
    Cost.assign(To + 1, UINT32_MAX);
    Length.resize(To + 1);
    Distance.resize(To + 1);
    uint32_t* const CostTo = Cost.data();
    uint16_t* const LengthTo = Length.data();
    uint32_t* const DistanceTo = Distance.data();
    const uint32_t* const OfLength = P.Character.data() + 256 - Threshold;
    const uint8_t* const Bytes = Data.data() + Begin;
    CostTo[From] = 0;
    for (uint32_t I = From, Next; I < To; I = Next) {
      Next = I + 1;
      const uint32_t Here = CostTo[I];
      const uint32_t Literal = Here + P.Character[Bytes[I]];
      if (Literal < CostTo[I + 1]) {
        CostTo[I + 1] = Literal;
        LengthTo[I + 1] = 1;
      }
      uint32_t L = Threshold;
      for (const Match *M = All.data() + First[I], *End = All.data() + First[I + 1]; M < End; ++M) {
        const uint32_t Longest = M->Length < To - I ? M->Length : To - I;
        const uint32_t Base = Here + P.Position[PositionCode(M->Distance - 1)];
        if (Longest >= LongEnough) {
          L = Longest;
          Next = I + Longest;
        }
        for (; L <= Longest; ++L) {
          const uint32_t C = Base + OfLength[L];
          if (C < CostTo[I + L]) {
            CostTo[I + L] = C;
            LengthTo[I + L] = static_cast<uint16_t>(L);
            DistanceTo[I + L] = M->Distance;
          }
        }
      }
    }
    std::vector<Token> Out;
    Out.reserve(To - From);
    for (uint32_t I = To; I > From; I -= Length[I])
      Out.push_back(Length[I] == 1
                        ? Token{Data[Begin + I - 1], 0}
                        : Token{static_cast<uint16_t>(256 - Threshold + Length[I]), Distance[I] - 1});
    std::reverse(Out.begin(), Out.end());
    return Out;
  }

 private:
  std::span<const uint8_t> Data;
  uint32_t Begin, End;
  std::vector<uint32_t> First;  // per position, its first match in All; one more for the end
  std::vector<Match> All;
  std::vector<uint32_t> Cost;  // per position, the bits of the cheapest parse up to it
  std::vector<uint16_t> Length;
  std::vector<uint32_t> Distance;
};

constexpr uint32_t SegmentBytes = 0x10000;
constexpr size_t MaxBlockCodes = 0xFFFF;  // the block's 16-bit count

// log2(X) * 2^16 for X >= 1, by squaring the mantissa: integer arithmetic, so the same blocks on
// every host.
uint64_t Log2Fixed(uint64_t X) {
  const int Whole = static_cast<int>(std::bit_width(X)) - 1;
  uint64_t Mantissa = Whole >= 31 ? X >> (Whole - 31) : X << (31 - Whole);  // [2^31, 2^32)
  uint64_t Log = static_cast<uint64_t>(Whole) << 16;
  for (int Bit = 15; Bit >= 0; --Bit) {
    Mantissa = Mantissa * Mantissa >> 31;
    if (Mantissa >= uint64_t{1} << 32) {
      Mantissa >>= 1;
      Log |= uint64_t{1} << Bit;
    }
  }
  return Log;
}

// Where the blocks of a segment's parse end (token indexes), at the ends of chunks of it (1 KiB
// of input and 64 codes at least), chosen for the fewest bits by an estimate: each set's
// entropy, 4 bits in the tables per symbol used and 76 for the block.
std::vector<size_t> BlockEnds(const std::vector<Token>& Tokens, const Geometry& G) {
  constexpr uint32_t ChunkBytes = 1024;
  constexpr size_t ChunkCodes = 64, MaxChunks = 64;
  constexpr uint64_t PerSymbol = 4 << 16, PerBlock = 76 << 16;
  static const std::array<uint64_t, 4096> XLog2X = [] {
    std::array<uint64_t, 4096> T{};
    for (uint64_t C = 1; C < T.size(); ++C) T[C] = C * Log2Fixed(C);
    return T;
  }();
  const auto XLogX = [&](uint64_t C) { return C < XLog2X.size() ? XLog2X[C] : C * Log2Fixed(C); };

  std::vector<size_t> ChunkStart;
  for (size_t I = 0, Bytes = 0; I < Tokens.size(); ++I) {
    if (ChunkStart.empty() || (Bytes >= ChunkBytes && I - ChunkStart.back() >= ChunkCodes)) {
      ChunkStart.push_back(I);
      Bytes = 0;
    }
    Bytes += TokenLength(Tokens[I]);
  }
  ChunkStart.push_back(Tokens.size());
  const size_t Chunks = ChunkStart.size() - 1;
  // The counts of each symbol up to each chunk's start; a block's are a difference of two rows.
  const size_t Width = NC + G.NP;
  std::vector<uint32_t> Prefix((Chunks + 1) * Width, 0);
  for (size_t K = 0; K < Chunks; ++K) {
    uint32_t* Row = Prefix.data() + (K + 1) * Width;
    std::copy(Row - Width, Row, Row);
    for (size_t I = ChunkStart[K]; I < ChunkStart[K + 1]; ++I) {
      ++Row[Tokens[I].Code];
      if (Tokens[I].Code >= 256) ++Row[NC + PositionCode(Tokens[I].Position)];
    }
  }
  std::vector<uint32_t> Used;  // the symbols the segment uses: the others are 0 in every block
  for (uint32_t S = 0; S < Width; ++S)
    if (Prefix[Chunks * Width + S] != 0) Used.push_back(S);
  const size_t UsedCharacters = static_cast<size_t>(std::lower_bound(Used.begin(), Used.end(), NC) - Used.begin());
  const auto Estimate = [&](size_t A, size_t B) {
    const uint32_t *const RowA = Prefix.data() + A * Width, *const RowB = Prefix.data() + B * Width;
    const uint32_t* const Symbols = Used.data();
    uint64_t Bits = PerBlock;
    for (const auto& [From, To] : {std::pair{size_t{0}, UsedCharacters}, std::pair{UsedCharacters, Used.size()}}) {
      uint64_t Total = 0, Sum = 0;
      for (size_t U = From; U < To; ++U) {
        const uint32_t C = RowB[Symbols[U]] - RowA[Symbols[U]];
        Total += C;
        Sum += C < XLog2X.size() ? XLog2X.data()[C] : XLogX(C);
        Bits += C != 0 ? PerSymbol : 0;
      }
      Bits += XLogX(Total) > Sum ? XLogX(Total) - Sum : 0;
    }
    return Bits;
  };
  std::vector<uint64_t> Least(Chunks + 1, UINT64_MAX);
  std::vector<size_t> Start(Chunks + 1, 0);
  Least[0] = 0;
  for (size_t B = 1; B <= Chunks; ++B)
    for (size_t A = B; A-- > 0 && B - A <= MaxChunks && ChunkStart[B] - ChunkStart[A] <= MaxBlockCodes;) {
      const uint64_t Bits = Least[A] + Estimate(A, B);
      if (Bits < Least[B]) {
        Least[B] = Bits;
        Start[B] = A;
      }
    }
  std::vector<size_t> Ends;
  for (size_t B = Chunks; B > 0; B = Start[B]) Ends.push_back(ChunkStart[B]);
  std::reverse(Ends.begin(), Ends.end());
  return Ends;
}

// The cheapest parse of a segment: from the greedy parse's codes (or the segment before's, which
// are nearer the mark), a parse under them, and for a segment under 32 KiB a second one under
// the codes of the first; the cheapest kept. On OVMF's DXE files a second round gains 0.01% in
// all for an eighth more time; only a small file, whose first prices are the
// greedy parse's, gains from it (up to 1%).
std::vector<Token> ParseSegment(Segment& S, uint32_t Bytes, SymbolCounts& Counts, const Geometry& G) {
  std::vector<Token> Best = S.Greedy();
  uint64_t Least = BlockBits(Best.data(), Best.size(), G);
  if (Counts.Characters.empty()) Counts = CountSymbols(Best.data(), Best.size(), G);
  for (int Round = 0; Round < (Bytes < 0x8000 ? 2 : 1); ++Round) {
    std::vector<Token> Tokens = S.Cheapest(PricesOf(Counts, G), 0, Bytes);
    Counts = CountSymbols(Tokens.data(), Tokens.size(), G);
    const uint64_t Bits = BlockBits(Tokens.data(), Tokens.size(), G);
    if (Bits < Least) {
      Least = Bits;
      Best = std::move(Tokens);
    }
  }
  Counts = CountSymbols(Best.data(), Best.size(), G);
  return Best;
}

// A stream's bits start after its header, which Finish fills in.
BitWriter Start() {
  BitWriter Bits;
  for (uint32_t B = 0; B < HeaderSize; ++B) Bits.Put(8, 0);
  return Bits;
}
std::vector<uint8_t> Finish(BitWriter& Bits, uint32_t Size) {
  std::vector<uint8_t> Out = Bits.Finish();
  const uint32_t Fields[2] = {static_cast<uint32_t>(Out.size() - HeaderSize), Size};
  for (int F = 0; F < 2; ++F)
    for (int B = 0; B < 4; ++B) Out[F * 4 + B] = static_cast<uint8_t>(Fields[F] >> (8 * B));
  return Out;
}

}  // namespace

std::vector<uint8_t> Compress(std::span<const uint8_t> Data, Width Kind) {
  const Geometry G = GeometryOf(Kind);
  const uint32_t Size = static_cast<uint32_t>(Data.size());
  MatchFinder Finder(Data, G.WindowBits);
  BitWriter Bits = Start();
  SymbolCounts Counts;
  for (uint32_t Begin = 0; Begin < Size;) {
    const uint32_t End = static_cast<uint32_t>(std::min<uint64_t>(Size, uint64_t{Begin} + SegmentBytes));
    Segment S(Data, Begin, End);
    S.Find(Finder);
    const std::vector<Token> Parse = ParseSegment(S, End - Begin, Counts, G);
    // Each block parsed again under its own codes, kept where that is cheaper; and the segment as
    // one block where that is cheaper than the blocks.
    std::vector<std::vector<Token>> Blocks;
    uint64_t BlocksBits = 0;
    size_t First = 0;
    uint32_t FirstByte = 0;
    for (const size_t Last : BlockEnds(Parse, G)) {
      uint32_t LastByte = FirstByte;
      for (size_t I = First; I < Last; ++I) LastByte += TokenLength(Parse[I]);
      std::vector<Token> Block(Parse.data() + First, Parse.data() + Last);
      uint64_t Least = BlockBits(Block.data(), Block.size(), G);
      const Prices Own = PricesOf(CountSymbols(Block.data(), Block.size(), G), G);
      std::vector<Token> Again = S.Cheapest(Own, FirstByte, LastByte);
      if (Again.size() <= MaxBlockCodes) {
        const uint64_t AgainBits = BlockBits(Again.data(), Again.size(), G);
        if (AgainBits < Least) {
          Least = AgainBits;
          Block = std::move(Again);
        }
      }
      BlocksBits += Least;
      Blocks.push_back(std::move(Block));
      First = Last;
      FirstByte = LastByte;
    }
    if (Blocks.size() > 1 && Parse.size() <= MaxBlockCodes && BlockBits(Parse.data(), Parse.size(), G) <= BlocksBits)
      Blocks.assign(1, Parse);
    for (const std::vector<Token>& Block : Blocks)
      WriteBlock(Bits, Block.data(), Block.size(), ChooseCode(CountSymbols(Block.data(), Block.size(), G), G), G,
                 CodeLengths);
    Begin = End;
  }
  return Finish(Bits, Size);
}

// Version 1.0.0's encoder, kept as it was, on the block writer above.
namespace {

// Code lengths of at most 16 bits: Huffman's, with the counts halved until the longest fits.
std::vector<uint8_t> HalvedCodeLengths(std::vector<uint32_t> Counts) {
  const size_t N = Counts.size();
  std::vector<uint8_t> Lengths(N, 0);
  for (;;) {
    struct Node {
      uint64_t Weight;
      int32_t Left, Right;  // children; -1 for a leaf
    };
    std::vector<Node> Nodes;
    std::vector<int32_t> LeafOf(N, -1);
    using Entry = std::pair<uint64_t, int32_t>;
    std::priority_queue<Entry, std::vector<Entry>, std::greater<>> Queue;
    for (size_t S = 0; S < N; ++S)
      if (Counts[S] != 0) {
        LeafOf[S] = static_cast<int32_t>(Nodes.size());
        Queue.emplace(Counts[S], static_cast<int32_t>(Nodes.size()));
        Nodes.push_back({Counts[S], -1, -1});
      }
    if (Queue.size() < 2) return Lengths;  // the caller writes such a table as its single code
    while (Queue.size() > 1) {
      const Entry A = Queue.top();
      Queue.pop();
      const Entry B = Queue.top();
      Queue.pop();
      Queue.emplace(A.first + B.first, static_cast<int32_t>(Nodes.size()));
      Nodes.push_back({A.first + B.first, A.second, B.second});
    }
    std::vector<uint16_t> Depth(Nodes.size(), 0);
    for (size_t I = Nodes.size(); I-- > 0;)
      if (Nodes[I].Left >= 0) Depth[Nodes[I].Left] = Depth[Nodes[I].Right] = static_cast<uint16_t>(Depth[I] + 1);
    int Longest = 0;
    for (size_t S = 0; S < N; ++S)
      if (LeafOf[S] >= 0) Longest = std::max<int>(Longest, Depth[LeafOf[S]]);
    if (Longest <= MaxCodeLength) {
      for (size_t S = 0; S < N; ++S)
        if (LeafOf[S] >= 0) Lengths[S] = static_cast<uint8_t>(Depth[LeafOf[S]]);
      return Lengths;
    }
    for (uint32_t& C : Counts)
      if (C != 0) C = C / 2 | 1;
  }
}

// LZ77 with hash chains over 3-byte prefixes and one step of lazy matching.
class ChainFinder {
 public:
  ChainFinder(std::span<const uint8_t> Data, int WindowBits)
      : Data(Data), Window(uint32_t{1} << WindowBits), Head(size_t{1} << HashBits, NoPosition),
        Previous(std::min<size_t>(Data.size(), Window), NoPosition),
        MaxChain(WindowBits > 13 ? 192 : 256) {}

  void Insert(uint32_t At) {
    if (At + Threshold > Data.size()) return;
    const uint32_t H = Hash(At);
    // Links At to the previous position with the same hash. Positions must be inserted in rising
    // order, or Longest would take the link for a reused slot.
    Previous[At % Previous.size()] = Head[H];
    Head[H] = At;
  }

  // The longest match for At among earlier positions in the window: its length (0 when under 3)
  // and distance.
  uint32_t Longest(uint32_t At, uint32_t& Distance) const {
    if (At + Threshold > Data.size()) return 0;
    const uint32_t Limit = static_cast<uint32_t>(std::min<size_t>(MaxMatch, Data.size() - At));
    uint32_t Best = 0;
    uint32_t Candidate = Head[Hash(At)];
    // Candidates go from near to far, so the first one outside the window ends the search.
    // MaxChain bounds the work on repetitive data.
    for (int Chain = 0; Candidate != NoPosition && Candidate < At && At - Candidate <= Window && Chain < MaxChain;
         ++Chain) {
      // A longer match must also agree at offset Best, so one comparison rejects most others. Best
      // is below Limit here, which keeps both reads inside Data.
      if (Data[Candidate + Best] == Data[At + Best]) {
        uint32_t L = 0;
        while (L < Limit && Data[Candidate + L] == Data[At + L]) ++L;
        if (L > Best) {
          Best = L;
          Distance = At - Candidate;
          if (L == Limit) break;
        }
      }
      const uint32_t Earlier = Previous[Candidate % Previous.size()];
      // NoPosition is the largest value, so the end of a chain stops here too.
      if (Earlier >= Candidate) break;  // the slot was reused by a later position
      Candidate = Earlier;
    }
    // A short match far back costs more bits than its bytes as literals.
    if (Best == Threshold && Distance > 4096) return 0;
    return Best >= Threshold ? Best : 0;
  }

 private:
  static constexpr int HashBits = 15;
  static constexpr uint32_t NoPosition = 0xFFFFFFFF;
  uint32_t Hash(uint32_t At) const { return Hash3(Data, At, HashBits); }
  std::span<const uint8_t> Data;
  uint32_t Window;
  std::vector<uint32_t> Head, Previous;
  int MaxChain;
};

constexpr size_t OnePassBlockCodes = 0x4000;

}  // namespace

std::vector<uint8_t> CompressOnePass(std::span<const uint8_t> Data, Width Kind) {
  const Geometry G = GeometryOf(Kind);
  std::vector<Token> Tokens;
  ChainFinder Finder(Data, G.WindowBits);
  const uint32_t Size = static_cast<uint32_t>(Data.size());
  uint32_t At = 0, Distance = 0;
  uint32_t Length = Size > 0 ? Finder.Longest(0, Distance) : 0;
  while (At < Size) {
    if (Length == 0) {
      Tokens.push_back({Data[At], 0});
      Finder.Insert(At++);
      Length = Finder.Longest(At, Distance);
      continue;
    }
    Finder.Insert(At);
    uint32_t NextDistance = 0;
    const uint32_t NextLength = Length < MaxMatch ? Finder.Longest(At + 1, NextDistance) : 0;
    if (NextLength > Length) {
      Tokens.push_back({Data[At], 0});
      ++At;
      Length = NextLength;
      Distance = NextDistance;
      continue;
    }
    Tokens.push_back({static_cast<uint16_t>(256 - Threshold + Length), Distance - 1});
    for (uint32_t K = 1; K < Length; ++K) Finder.Insert(At + K);
    At += Length;
    Length = Finder.Longest(At, Distance);
  }

  BitWriter Bits = Start();
  for (size_t Begin = 0; Begin < Tokens.size(); Begin += OnePassBlockCodes) {
    const size_t Count = std::min(Tokens.size() - Begin, OnePassBlockCodes);
    const BlockCode B = HuffmanCode(CountSymbols(Tokens.data() + Begin, Count, G), G, HalvedCodeLengths);
    WriteBlock(Bits, Tokens.data() + Begin, Count, B, G, HalvedCodeLengths);
  }
  return Finish(Bits, Size);
}

}  // namespace efi_compression
