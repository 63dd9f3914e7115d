/*
 * Decodes and encodes EFI compression: LZ77 literals and matches in Huffman-coded blocks, with
 * either of two window sizes. Decompress checks the header's sizes, then reads each block's code
 * count and its extra, character/length and position tables before rebuilding the bytes from its
 * codes. Compress goes the other way: MatchFinder turns the data into tokens, WriteBlock codes
 * them in runs, and the header is filled in last. Only code lengths travel in the stream, so
 * HuffmanDecoder::Build and CanonicalCodes must assign identical codes. A decoding failure returns
 * nullopt with a message in Error, not the partial output.
 */
#include "efi_compression.h"

#include <algorithm>
#include <array>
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

// Code lengths of at most 16 bits: Huffman's, with the counts halved until the longest fits.
std::vector<uint8_t> CodeLengths(std::vector<uint32_t> Counts) {
  const size_t N = Counts.size();
  std::vector<uint8_t> Lengths(N, 0);
  // Each round builds a whole Huffman tree from the current counts and is repeated only if a leaf
  // lies deeper than 16.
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
      // The two lightest nodes are joined. Equal weights are ordered by node index, so the same
      // counts always give the same lengths.
      const Entry A = Queue.top();
      Queue.pop();
      const Entry B = Queue.top();
      Queue.pop();
      Queue.emplace(A.first + B.first, static_cast<int32_t>(Nodes.size()));
      Nodes.push_back({A.first + B.first, A.second, B.second});
    }
    std::vector<uint16_t> Depth(Nodes.size(), 0);
    // A parent is added after its children, so going backwards settles its depth before theirs are
    // derived from it.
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
    // The | 1 keeps a used symbol from dropping to 0 and losing its code. Repeated halving brings
    // all counts to 1, and a tree of 510 equal weights is only 9 deep, so the loop ends.
    for (uint32_t& C : Counts)
      if (C != 0) C = C / 2 | 1;
  }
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

void WriteLengthTable(BitWriter& Bits, const std::vector<uint8_t>& Lengths, int CountBits, int ZerosAfter) {
  // Zero lengths at the end are left out; the reader takes them as 0.
  uint32_t N = static_cast<uint32_t>(Lengths.size());
  while (N > 0 && Lengths[N - 1] == 0) --N;
  Bits.Put(CountBits, N);
  uint32_t I = 0;
  while (I < N) {
    const uint32_t L = Lengths[I++];
    if (L < 7) {
      Bits.Put(3, L);
    } else {
      // Length 9 is written as 111, then 11 for the two steps above 7, then 0.
      Bits.Put(3, 7);
      for (uint32_t K = 7; K < L; ++K) Bits.Put(1, 1);
      Bits.Put(1, 0);
    }
    if (static_cast<int>(I) == ZerosAfter) {
      // Zeros are counted beyond N as well: if only the first three lengths are used, 3 is written
      // and the loop ends.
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
// N is one past the last used symbol, so the list ends with a nonzero length and leaves out the
// zeros after it.
std::vector<ExtraCode> SpellCharacterLengths(const std::vector<uint8_t>& Lengths, uint32_t N) {
  std::vector<ExtraCode> Out;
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
      // 19 zeros fall between the ranges of code 1 (up to 18) and code 2 (from 20), so they become
      // one zero and a run of 15 + 3.
      Out.push_back({0, 0, 0});
      Out.push_back({1, 4, 15});
    } else {
      // N is at most 510, so a run stays below the 531 this code can express.
      Out.push_back({2, CBit, static_cast<uint16_t>(Zeros - 20)});
    }
  }
  return Out;
}

struct Token {
  uint16_t Code;      // a byte, or 253 + the match length
  uint32_t Position;  // the match's distance less one
};

// Position 5 is binary 101 and gives 3.
int PositionCode(uint32_t Position) {
  int P = 0;
  while (Position >> P) ++P;
  return P;  // 0 for 0, else the bit length
}

// Codes Tokens[Begin, End) as one block with tables of its own. The range must not be empty,
// because Decompress refuses a block of no codes, and its size must fit in 16 bits.
void WriteBlock(BitWriter& Bits, const std::vector<Token>& Tokens, size_t Begin, size_t End, const Geometry& G) {
  std::vector<uint32_t> CCounts(NC, 0), PCounts(G.NP, 0);
  for (size_t I = Begin; I < End; ++I) {
    ++CCounts[Tokens[I].Code];
    if (Tokens[I].Code >= 256) ++PCounts[PositionCode(Tokens[I].Position)];
  }
  Bits.Put(16, static_cast<uint32_t>(End - Begin));

  uint32_t CLast = 0, PLast = 0;
  const bool CSingle = UsedSymbols(CCounts, CLast) == 1;
  // A block of literals has no position codes at all; it is written as the single code 0.
  const bool PSingle = UsedSymbols(PCounts, PLast) <= 1;
  // A lone symbol gets length 0, so the token loop below spends no bits on it, matching a decoder
  // set by SetSingle.
  const std::vector<uint8_t> CLengths = CSingle ? std::vector<uint8_t>(NC, 0) : CodeLengths(CCounts);
  const std::vector<uint8_t> PLengths = PSingle ? std::vector<uint8_t>(G.NP, 0) : CodeLengths(PCounts);

  if (CSingle) {
    // The extra set is read but not used.
    Bits.Put(TBit, 0);
    Bits.Put(TBit, 0);
    Bits.Put(CBit, 0);
    Bits.Put(CBit, CLast);
  } else {
    // The spelled list is made before the extra table because its code counts determine that
    // table.
    const std::vector<ExtraCode> Spelled = SpellCharacterLengths(CLengths, CLast + 1);
    std::vector<uint32_t> TCounts(NT, 0);
    for (const ExtraCode& E : Spelled) ++TCounts[E.Code];
    uint32_t TLast = 0;
    const bool TSingle = UsedSymbols(TCounts, TLast) == 1;
    const std::vector<uint8_t> TLengths = TSingle ? std::vector<uint8_t>(NT, 0) : CodeLengths(TCounts);
    const std::vector<uint16_t> TCodes = CanonicalCodes(TLengths);
    if (TSingle) {
      Bits.Put(TBit, 0);
      Bits.Put(TBit, TLast);
    } else {
      WriteLengthTable(Bits, TLengths, TBit, ExtraSetZerosAfter);
    }
    Bits.Put(CBit, CLast + 1);
    for (const ExtraCode& E : Spelled) {
      Bits.Put(TLengths[E.Code], TCodes[E.Code]);
      if (E.ExtraBits) Bits.Put(E.ExtraBits, E.Extra);
    }
  }
  if (PSingle) {
    Bits.Put(G.PBit, 0);
    Bits.Put(G.PBit, PLast);
  } else {
    WriteLengthTable(Bits, PLengths, G.PBit, -1);
  }

  const std::vector<uint16_t> CCodes = CanonicalCodes(CLengths), PCodes = CanonicalCodes(PLengths);
  for (size_t I = Begin; I < End; ++I) {
    const Token& T = Tokens[I];
    Bits.Put(CLengths[T.Code], CCodes[T.Code]);
    if (T.Code < 256) continue;
    const int P = PositionCode(T.Position);
    Bits.Put(PLengths[P], PCodes[P]);
    // With position 5 the code is 3 and the low two bits, 01, are written.
    if (P > 1) Bits.Put(P - 1, T.Position);  // the bits below the leading one
  }
}

// LZ77 with hash chains over 3-byte prefixes and one step of lazy matching.
class MatchFinder {
 public:
  // Previous is a ring indexed by position modulo its size, the window or the data if that is
  // smaller. For empty data it has no slots, and the early returns below keep it from being
  // indexed.
  MatchFinder(std::span<const uint8_t> Data, int WindowBits)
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
  uint32_t Hash(uint32_t At) const {
    const uint32_t V = Data[At] | Data[At + 1] << 8 | Data[At + 2] << 16;
    // Keeps the top 15 bits of the product as an index into Head. Different prefixes can share a
    // slot, as Longest compares the bytes themselves.
    return (V * 2654435761u) >> (32 - HashBits);
  }
  std::span<const uint8_t> Data;
  uint32_t Window;
  std::vector<uint32_t> Head, Previous;
  int MaxChain;
};

// Must not exceed 65535, the most a block's 16-bit count can hold.
constexpr size_t BlockCodes = 0x4000;

}  // namespace

std::vector<uint8_t> Compress(std::span<const uint8_t> Data, Width Kind) {
  const Geometry G = GeometryOf(Kind);
  std::vector<Token> Tokens;
  MatchFinder Finder(Data, G.WindowBits);
  const uint32_t Size = static_cast<uint32_t>(Data.size());
  uint32_t At = 0, Distance = 0;
  // Length and Distance describe the best match at At whenever the loop starts a round. The search
  // for a position comes before its Insert, because a position at the head of its own chain would
  // end the search at once.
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
    // Looks one byte ahead before accepting the match; a match of the full 256 bytes cannot be
    // beaten, so the search is skipped.
    const uint32_t NextLength = Length < MaxMatch ? Finder.Longest(At + 1, NextDistance) : 0;
    // A longer match at the next byte wins: this byte becomes a literal and the new match is
    // tested the same way in the next round.
    if (NextLength > Length) {
      Tokens.push_back({Data[At], 0});
      ++At;
      Length = NextLength;
      Distance = NextDistance;
      continue;
    }
    // Length 3 becomes code 256. The distance is stored less one, so the previous byte is position
    // 0.
    Tokens.push_back({static_cast<uint16_t>(256 - Threshold + Length), Distance - 1});
    // At was inserted above; the other bytes of the match are added so that later matches can
    // start inside it.
    for (uint32_t K = 1; K < Length; ++K) Finder.Insert(At + K);
    At += Length;
    Length = Finder.Longest(At, Distance);
  }

  BitWriter Bits;
  for (int B = 0; B < static_cast<int>(HeaderSize); ++B) Bits.Put(8, 0);  // filled in below
  for (size_t Begin = 0; Begin < Tokens.size(); Begin += BlockCodes)
    WriteBlock(Bits, Tokens, Begin, std::min(Tokens.size(), Begin + BlockCodes), G);
  std::vector<uint8_t> Out = Bits.Finish();
  // The compressed size, without the header, is known only now. Both fields are written
  // little-endian, as Get32 reads them; empty data gives a header of zeros only.
  const uint32_t Fields[2] = {static_cast<uint32_t>(Out.size() - HeaderSize), Size};
  for (int F = 0; F < 2; ++F)
    for (int B = 0; B < 4; ++B) Out[F * 4 + B] = static_cast<uint8_t>(Fields[F] >> (8 * B));
  return Out;
}

}  // namespace efi_compression
