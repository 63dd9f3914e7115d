#include "fit.h"

#include <algorithm>
#include <cstring>

#include "../hex_text/hex_text.h"
#include "fit_bytes.h"

namespace fit {
namespace {

using hex_text::Hex;

constexpr uint64_t EntrySize = sizeof(FitEntry);

template <typename T>
T Load(std::span<const uint8_t> Bytes, uint64_t At) {  // the caller has checked that the bytes are there
  T Value{};
  LoadAt(Bytes, At, Value);
  return Value;
}

uint32_t Size24(const uint8_t (&Field)[3]) { return Field[0] | Field[1] << 8 | Field[2] << 16; }

// A byte of the image that an edit changed in the extent, if any.
std::optional<uint64_t> FirstChange(std::span<const uint8_t> Old, std::span<const uint8_t> New, const Extent& E) {
  const auto Begin = static_cast<std::ptrdiff_t>(E.Offset), End = static_cast<std::ptrdiff_t>(E.Offset + E.Size);
  const auto Found = std::mismatch(Old.begin() + Begin, Old.begin() + End, New.begin() + Begin);
  if (Found.first == Old.begin() + End) return std::nullopt;
  return static_cast<uint64_t>(Found.first - Old.begin());
}

std::string Where(const std::vector<Range>& Tree, uint64_t Offset) {
  const Landing L = LandsIn(Tree, Offset);
  if (L.Volume.empty()) return "outside any volume";
  return "in volume " + L.Volume + (L.File.empty() ? "" : " > file " + L.File);
}

// What the platform does with an entry's target, for the refusal.
const char* WhatReadsIt(uint8_t Type) {
  switch (Type) {
    case FitTypeMicrocode: return "the CPU loads it from there before the firmware runs";
    case FitTypeStartupAcm:
    case FitTypeDiagnosticAcm: return "the CPU runs it from there before the firmware runs";
    case FitTypeKeyManifest:
    case FitTypeBootPolicyManifest: return "Boot Guard's ACM reads it from there before the firmware runs";
    default: return "the CPU or its ACM reads it from there before the firmware runs";
  }
}

std::string EntryName(const Entry& E) {
  return "the FIT's entry " + std::to_string(E.Index) + " (" + FitTypeName(E.Type) + " at " + Hex(E.Address) + ")";
}

class Reader {
 public:
  Reader(std::span<const uint8_t> Image, const Region& Bios) : Image(Image), Bios(Bios) {}

  Table Read() {
    Table T;
    if (Bios.Size < FourGiB - PointerAddress || Bios.Size > FourGiB || Bios.Offset > Image.size() ||
        Bios.Size > Image.size() - Bios.Offset)
      return T;
    const auto Pointer = Load<uint64_t>(Image, Bios.OffsetOf(PointerAddress));
    if (!Bios.Holds(Pointer, EntrySize)) return T;
    const uint64_t At = Bios.OffsetOf(Pointer);
    const auto Header = Load<FitEntry>(Image, At);
    if (std::memcmp(&Header.Address, HeaderSignature, sizeof HeaderSignature) != 0) return T;
    T.Found = true;
    T.Address = Pointer;
    T.PointerBytes = {Bios.OffsetOf(PointerAddress), sizeof Pointer};
    T.Bytes = {At, EntrySize};
    T.Version = Header.Version;
    T.Checksummed = Header.TypeAndChecksumValid & FitChecksumValid;
    if (Pointer % EntrySize != 0) T.Notes.push_back("the table is not 16-byte aligned");
    const uint64_t Count = T.Count = Size24(Header.Size);
    if ((Header.TypeAndChecksumValid & FitTypeMask) != FitTypeHeader) {
      T.Problem = "its header entry has type " + Hex(Header.TypeAndChecksumValid & FitTypeMask) + ", not 0";
      return T;
    }
    if (Count == 0 || !Bios.Holds(Pointer, Count * EntrySize)) {
      T.Problem = "its header gives " + std::to_string(Count) + " entries, which run past the top of the BIOS region";
      return T;
    }
    T.Bytes.Size = Count * EntrySize;
    if (T.Checksummed) {
      uint8_t Sum = 0;
      for (uint64_t I = 0; I < T.Bytes.Size; ++I) Sum = static_cast<uint8_t>(Sum + Image[At + I]);
      T.ChecksumFailed = Sum != 0;
      if (Sum != 0)
        T.Problem = "its bytes sum to " + Hex(Sum) + ", not 0, though its header says its checksum is valid";
    }
    for (unsigned I = 0; I < Count; ++I)
      T.Entries.push_back(ReadEntry(I, Load<FitEntry>(Image, At + I * EntrySize), T));
    ReadPolicy(T);
    return T;
  }

 private:
  Entry ReadEntry(unsigned Index, const FitEntry& Stored, const Table& T) {
    Entry E;
    E.Index = Index;
    E.Type = Stored.TypeAndChecksumValid & FitTypeMask;
    E.ChecksumValid = Stored.TypeAndChecksumValid & FitChecksumValid;
    E.Version = Stored.Version;
    E.Address = Stored.Address;
    E.SizeField = Size24(Stored.Size);
    if (Index == 0) {
      E.Target = T.Bytes;
      return E;
    }
    const bool Mapped = Bios.Holds(E.Address, 1);
    const uint64_t Offset = Mapped ? Bios.OffsetOf(E.Address) : 0;
    const std::span<const uint8_t> There =
        Mapped ? Image.subspan(Offset, FourGiB - E.Address) : std::span<const uint8_t>();
    const auto Outside = [&] {
      E.Problem = FitTypeName(E.Type) + " at " + Hex(E.Address) + ", outside the BIOS region";
    };
    const auto Sized = [&](const auto& Read, auto& Into) {
      if (!Mapped) return Outside();
      std::string Why;
      Into = Read(There, Why);
      if (Into) E.Target = Extent{Offset, Into->Size};
      else E.Problem = Why;
    };
    switch (E.Type) {
      case FitTypeHeader:
        E.Problem = "a second header";
        break;
      case FitTypeMicrocode:
        Sized(ReadMicrocode, E.Update);
        break;
      case FitTypeStartupAcm:
      case FitTypeDiagnosticAcm:
        Sized(ReadAcm, E.Module);
        break;
      case FitTypeKeyManifest:
        Sized(ReadKeyManifest, E.Keys);
        break;
      case FitTypeBootPolicyManifest:
        Sized(ReadBootPolicyManifest, E.Policy);
        break;
      case FitTypeBiosStartupModule:
        if (E.SizeField == 0) E.Problem = "a BIOS startup module without a size";
        else if (!Bios.Holds(E.Address, uint64_t{E.SizeField} * EntrySize)) Outside();
        else E.Target = Extent{Offset, uint64_t{E.SizeField} * EntrySize};
        break;
      case FitTypeTpmPolicy:
      case FitTypeTxtPolicy:
        // The policy is one bit of a byte, in flash or, where the address is none of the
        // flash's, in an I/O or CMOS location the address field encodes.
        if (Mapped) E.Target = Extent{Offset, 1};
        else E.Note = "the policy is outside the flash (an I/O or CMOS location)";
        break;
      case FitTypeSkip:
        break;
      default:
        // The FIT's size unit is 16 bytes; held that way, a size in bytes is covered too.
        if (!Mapped) E.Note = "points outside the BIOS region";
        else if (E.SizeField == 0)
          E.Problem = "an entry of type " + FitTypeName(E.Type) +
                      " that points into the BIOS region with no size this tool can tell";
        else E.Target = Extent{Offset, std::min<uint64_t>(uint64_t{E.SizeField} * EntrySize, There.size())};
        break;
    }
    return E;
  }

  void ReadPolicy(Table& T) {
    const auto Count = [&](uint8_t Type) {
      return std::count_if(T.Entries.begin(), T.Entries.end(), [&](const Entry& E) { return E.Type == Type; });
    };
    for (const uint8_t Type : {FitTypeKeyManifest, FitTypeBootPolicyManifest})
      if (const auto N = Count(Type); N > 1 && T.Problem.empty())
        T.Problem = "it lists " + std::to_string(N) + " " + FitTypeName(Type) +
                    "s: which one the startup ACM reads cannot be told";
    if (Count(FitTypeBootPolicyManifest) != 1) return;
    const auto Policy = std::find_if(T.Entries.begin(), T.Entries.end(),
                                     [](const Entry& E) { return E.Type == FitTypeBootPolicyManifest; });
    if (!Policy->Policy) return;
    if (Count(FitTypeKeyManifest) == 0) T.Notes.push_back("a boot policy manifest without a key manifest");
    T.PolicyEntry = static_cast<size_t>(Policy - T.Entries.begin());
    for (unsigned I = 0; I < Policy->Policy->Segments.size(); ++I) {
      const IbbSegment& S = Policy->Policy->Segments[I];
      if (!Bios.Holds(S.Base, S.Size)) {
        Policy->Problem = "boot policy manifest: its IBB segment " + std::to_string(I) + " at " + Hex(S.Base) +
                          ", " + Hex(S.Size) + " bytes, lies outside the BIOS region";
        T.Segments.clear();
        return;
      }
      T.Segments.push_back({I, S, {Bios.OffsetOf(S.Base), S.Size}});
    }
  }

  std::span<const uint8_t> Image;
  const Region& Bios;
};

}  // namespace

std::string FitTypeName(uint8_t Type) {
  switch (Type) {
    case FitTypeHeader: return "header";
    case FitTypeMicrocode: return "microcode";
    case FitTypeStartupAcm: return "startup ACM";
    case FitTypeDiagnosticAcm: return "diagnostic ACM";
    case FitTypeBiosStartupModule: return "BIOS startup module";
    case FitTypeTpmPolicy: return "TPM policy";
    case FitTypeBiosPolicy: return "BIOS policy";
    case FitTypeTxtPolicy: return "TXT policy";
    case FitTypeKeyManifest: return "key manifest";
    case FitTypeBootPolicyManifest: return "boot policy manifest";
    case FitTypeCseSecureBoot: return "CSE secure boot";
    case FitTypeSkip: return "skip";
    default: return (Type >= 0x30 && Type <= 0x70 ? "OEM " : "reserved ") + Hex(Type);
  }
}

std::optional<Microcode> ReadMicrocode(std::span<const uint8_t> Bytes, std::string& Error) {
  MicrocodeHeader H;
  if (!LoadAt(Bytes, 0, H)) {
    Error = "microcode update: " + Hex(Bytes.size()) + " bytes, fewer than its header";
    return std::nullopt;
  }
  if (H.HeaderVersion != 1 || H.LoaderRevision != 1) {
    Error = "no microcode update header: header version " + Hex(H.HeaderVersion) + " and loader revision " +
            Hex(H.LoaderRevision) + ", not 1 and 1";
    return std::nullopt;
  }
  // A data size of 0 means the first updates' fixed size.
  const uint64_t Data = H.DataSize == 0 ? 2000 : H.DataSize;
  const uint64_t Total = H.DataSize == 0 ? 2048 : H.TotalSize;
  if (Total < sizeof H + Data || Total > Bytes.size()) {
    Error = "microcode update of " + Hex(Total) + " bytes for " + Hex(Data) + " of data: " +
            (Total > Bytes.size() ? "runs past the " + Hex(Bytes.size()) + " bytes there" : "too small for its data");
    return std::nullopt;
  }
  return Microcode{H.UpdateRevision, H.ProcessorSignature, Total};
}

std::optional<Acm> ReadAcm(std::span<const uint8_t> Bytes, std::string& Error) {
  AcmHeader H;
  if (!LoadAt(Bytes, 0, H)) {
    Error = "ACM: " + Hex(Bytes.size()) + " bytes, fewer than its header";
    return std::nullopt;
  }
  if (H.ModuleType != AcmTypeChipset || H.ModuleVendor != AcmVendorIntel) {
    Error = "no ACM header: module type " + Hex(H.ModuleType) + " from vendor " + Hex(H.ModuleVendor) +
            ", not a chipset module (2) from Intel (0x8086)";
    return std::nullopt;
  }
  const uint64_t Size = uint64_t{H.Size} * 4, HeaderSize = uint64_t{H.HeaderLen} * 4;
  if (HeaderSize < sizeof H || Size < HeaderSize || Size > Bytes.size()) {
    Error = "ACM of " + Hex(Size) + " bytes with a header of " + Hex(HeaderSize) + ": " +
            (Size > Bytes.size() ? "runs past the " + Hex(Bytes.size()) + " bytes there" : "the sizes disagree");
    return std::nullopt;
  }
  return Acm{H.ModuleSubType, H.HeaderVersion, H.Date, Size};
}

Landing LandsIn(const std::vector<Range>& Tree, uint64_t Offset) {
  const auto Holds = [&](const Range& R) { return Offset >= R.Offset && Offset - R.Offset < R.Size; };
  const Range* Volume = nullptr;
  for (const Range& R : Tree)
    if (R.File.empty() && Holds(R) && (!Volume || R.Size < Volume->Size)) Volume = &R;
  if (!Volume) return {};
  Landing L{Volume->Volume, ""};
  for (const Range& R : Tree)
    if (!R.File.empty() && R.Volume == Volume->Volume && Holds(R)) L.File = R.File;
  return L;
}

Table ReadTable(std::span<const uint8_t> Image, const Region& Bios) { return Reader(Image, Bios).Read(); }

std::string Table::EditProblem() const {
  if (!Found) return "";
  const std::string Which = "its FIT at " + Hex(Address);
  const std::string Why = ": what the CPU reads before the firmware runs cannot be told with certainty, so nothing "
                          "in this image is edited";
  if (!Problem.empty()) return Which + ": " + Problem + Why;
  for (const Entry& E : Entries)
    if (!E.Problem.empty()) return Which + ": entry " + std::to_string(E.Index) + ": " + E.Problem + Why;
  return "";
}

std::optional<std::string> CheckEdit(const Table& T, std::span<const uint8_t> Old, std::span<const uint8_t> New,
                                     const std::vector<Range>& Tree, const std::string& Edited, std::string& Warning) {
  if (!T.Found) return std::nullopt;
  if (const std::string Problem = T.EditProblem(); !Problem.empty()) return Problem;
  if (Old.size() != New.size()) return "the result is " + Hex(New.size()) + " bytes, the image " + Hex(Old.size());
  const auto Changed = [&](const Extent& E) { return FirstChange(Old, New, E); };
  if (const auto At = Changed(T.PointerBytes))
    return "the edit changes image offset " + Hex(*At) + ", in the FIT's address at " + Hex(PointerAddress) + " (" +
           Where(Tree, T.PointerBytes.Offset) + "): the CPU finds the FIT through it, so it must stay as it is";
  if (const auto At = Changed(T.Bytes))
    return "the edit changes image offset " + Hex(*At) + ", in the FIT itself (" + std::to_string(T.Entries.size()) +
           " entries at " + Hex(T.Address) + ", " + Where(Tree, T.Bytes.Offset) +
           "): the CPU reads it before the firmware runs, so it must stay byte for byte where it is";
  for (const Entry& E : T.Entries) {
    if (!E.Target || E.Index == 0) continue;
    if (const auto At = Changed(*E.Target))
      return "the edit changes image offset " + Hex(*At) + ", in what " + EntryName(E) + " points to (" +
             Hex(E.Target->Size) + " bytes, " + Where(Tree, E.Target->Offset) + "): " + WhatReadsIt(E.Type) +
             ", so it must stay byte for byte where it is";
  }
  for (const Segment& S : T.Segments)
    if (const auto At = Changed(S.Bytes))
      return "the edit changes image offset " + Hex(*At) + ", in IBB segment " + std::to_string(S.Index) + " (" +
             Hex(S.Stored.Base) + ", " + Hex(S.Stored.Size) + " bytes, " + Where(Tree, S.Bytes.Offset) +
             ") of the boot policy manifest in " + EntryName(T.Entries[*T.PolicyEntry]) +
             ": Boot Guard's ACM hashes it before the firmware runs and stops a boot whose hash differs";
  if (T.PolicyEntry)
    Warning = "the FIT holds a Boot Guard boot policy manifest: the edit leaves its IBB segments as they were, but "
              "the platform's own chain of verification (code in the IBB checking what it loads) may still verify " +
              Edited + " and refuse it";
  return std::nullopt;
}

}  // namespace fit
