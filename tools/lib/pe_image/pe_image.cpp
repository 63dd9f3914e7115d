/*
 * Decodes PE images at fixed offsets and judges them against what firmware needs. ParseImage comes
 * first: it fills the Image that the checks take, and their lookups by RVA go through its section
 * list. The linker map supplies names for addresses, which CheckImage joins with the relocation
 * targets and the record's pointers to cross-check the entry point and the placement of data.
 * CheckSignature works on file offsets instead and compares two parsed images. Findings come back
 * as lists of messages, so one run can report several.
 */
#include "pe_image.h"
#include "../hex_text/hex_text.h"

#include <algorithm>
#include <cstdio>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

namespace pe_image {
namespace {

// Value keeps its old content when this returns false, so a caller that ignores the result relies
// on the initial value it gave. memcpy is used because Offset need not be aligned for T.
template <typename T>
bool ReadAt(const std::vector<uint8_t>& Bytes, uint64_t Offset, T& Value) {
  // Testing Offset first keeps the subtraction from wrapping, where a sum Offset + sizeof(T) could
  // overflow.
  if (Offset > Bytes.size() || Bytes.size() - Offset < sizeof(T)) return false;
  std::memcpy(&Value, Bytes.data() + Offset, sizeof(T));  // the host is little-endian, as PE is
  return true;
}

using hex_text::Hex;

}  // namespace

// The larger of the two sizes counts as the section's extent, so an RVA in the zero-filled memory
// past the stored data still finds its section. The first match in table order wins. The pointer
// refers into Sections and holds only while that vector is unchanged.
const Section* Image::SectionAt(uint32_t Rva) const {
  for (const Section& S : Sections)
    if (Rva >= S.VirtualAddress && Rva - S.VirtualAddress < std::max(S.VirtualSize, S.RawSize)) return &S;
  return nullptr;
}

std::optional<std::vector<uint8_t>> Image::Read(uint32_t Rva, uint32_t Size) const {
  const Section* S = SectionAt(Rva);
  if (S == nullptr) return std::nullopt;
  const uint64_t Within = Rva - S->VirtualAddress;
  // The limit here is RawSize, not the extent SectionAt uses: with a section at 0x1000 and 0x200
  // stored bytes, reading 0x20 bytes at 0x11F0 ends at 0x210 and is refused. The second test does
  // the same for a section that claims more than the file holds. Both sums are 64-bit, so they
  // cannot wrap.
  if (Within + Size > S->RawSize || uint64_t{S->RawOffset} + Within + Size > Bytes.size()) return std::nullopt;
  const auto* Start = Bytes.data() + S->RawOffset + Within;
  return std::vector<uint8_t>(Start, Start + Size);
}

// Takes over Bytes and keeps them in the result, since later reads by RVA or file offset go back
// to them. Each stage finds the next one's offset: the DOS header gives the PE signature, the COFF
// header follows that, and its optional header size leads to the section table. Section contents
// are not checked here; CheckImage reports a section that runs past the file.
std::optional<Image> ParseImage(std::vector<uint8_t> Bytes, std::string& Error) {
  Image Img;
  Img.Bytes = std::move(Bytes);
  const auto& B = Img.Bytes;
  uint16_t Mz = 0;
  uint32_t PeSignature = 0;
  if (!ReadAt(B, 0, Mz) || Mz != 0x5A4D || !ReadAt(B, 0x3C, Img.PeOffset) || !ReadAt(B, Img.PeOffset, PeSignature) ||
      PeSignature != 0x00004550) {
    Error = "not a PE image (no MZ header or no PE signature)";
    return std::nullopt;
  }
  const uint64_t Coff = uint64_t{Img.PeOffset} + 4;
  uint16_t SectionCount = 0, OptionalSize = 0;
  if (!ReadAt(B, Coff, Img.Machine) || !ReadAt(B, Coff + 2, SectionCount) || !ReadAt(B, Coff + 16, OptionalSize) ||
      !ReadAt(B, Coff + 18, Img.Characteristics)) {
    Error = "truncated COFF header";
    return std::nullopt;
  }
  // The COFF header is 20 bytes long, and the optional header follows it directly.
  Img.OptionalOffset = static_cast<uint32_t>(Coff + 20);
  const uint64_t Opt = Img.OptionalOffset;
  if (!ReadAt(B, Opt, Img.Magic) || (Img.Magic != MagicPe32Plus && Img.Magic != MagicPe32)) {
    Error = "not a PE32 or PE32+ image (optional header magic is neither 0x10B nor 0x20B)";
    return std::nullopt;
  }
  // PE32 has BaseOfData and a 4-byte ImageBase where PE32+ has an 8-byte ImageBase; the fields
  // from SectionAlignment to DllCharacteristics sit at the same offsets, and the four stack and
  // heap sizes after them are pointer-wide.
  const bool Plus = Img.Magic == MagicPe32Plus;
  // The directory count moves by 16 bytes: dropping BaseOfData and widening ImageBase cancel out,
  // and the four stack and heap sizes grow by 4 bytes each, so 92 becomes 108.
  const uint32_t DirectoryCountAt = Plus ? 108 : 92;
  const uint32_t DirectoriesAt = Plus ? 112 : 96;
  bool Read = ReadAt(B, Opt + OptEntry, Img.EntryRva);
  if (Plus) {
    Read = Read && ReadAt(B, Opt + 24, Img.ImageBase);
  } else {
    uint32_t Base32 = 0;
    Read = Read && ReadAt(B, Opt + 28, Base32);
    Img.ImageBase = Base32;
  }
  uint32_t DirectoryCount = 0;
  // OptionalSize is the length the header claims, while the ReadAt calls test what the file really
  // holds; both must suffice. A PE32+ image with 16 directories needs at least 112 + 16 * 8 = 240
  // bytes.
  if (OptionalSize < DirectoriesAt || !Read || !ReadAt(B, Opt + OptSectionAlignment, Img.SectionAlignment) ||
      !ReadAt(B, Opt + OptFileAlignment, Img.FileAlignment) || !ReadAt(B, Opt + OptSizeOfImage, Img.SizeOfImage) ||
      !ReadAt(B, Opt + OptSizeOfHeaders, Img.SizeOfHeaders) || !ReadAt(B, Opt + OptSubsystem, Img.Subsystem) ||
      !ReadAt(B, Opt + OptDllCharacteristics, Img.DllCharacteristics) ||
      !ReadAt(B, Opt + DirectoryCountAt, DirectoryCount) ||
      OptionalSize < DirectoriesAt + uint64_t{DirectoryCount} * 8) {
    Error = "truncated optional header";
    return std::nullopt;
  }
  Img.DirectoriesOffset = static_cast<uint32_t>(Opt + DirectoriesAt);
  for (uint32_t I = 0; I < DirectoryCount && I < 16; ++I) {
    Directory D;
    ReadAt(B, uint64_t{Img.DirectoriesOffset} + I * 8, D.Rva);
    ReadAt(B, uint64_t{Img.DirectoriesOffset} + I * 8 + 4, D.Size);
    Img.Directories.push_back(D);
  }
  // Missing entries become zero, which reads as absent, so the Dir constants can index the vector
  // without a bounds check.
  Img.Directories.resize(16);
  // The table starts after the claimed optional header size, not after the last directory, as the
  // two may differ.
  const uint64_t Table = Opt + OptionalSize;
  for (uint32_t I = 0; I < SectionCount; ++I) {
    const uint64_t At = Table + uint64_t{I} * 40;
    Section S;
    char Name[9] = {};
    // This one test covers the whole 40-byte entry, so the results of the ReadAt calls below need
    // no check.
    if (At + 40 > B.size()) {
      Error = "truncated section table";
      return std::nullopt;
    }
    // An eight-character name fills its field with no terminator; the ninth byte of Name supplies
    // it.
    std::memcpy(Name, B.data() + At, 8);
    S.Name = Name;
    S.HeaderOffset = static_cast<uint32_t>(At);
    ReadAt(B, At + 8, S.VirtualSize);
    ReadAt(B, At + 12, S.VirtualAddress);
    ReadAt(B, At + 16, S.RawSize);
    ReadAt(B, At + 20, S.RawOffset);
    ReadAt(B, At + 36, S.Characteristics);
    Img.Sections.push_back(S);
  }
  return Img;
}

// An empty file gives an empty string, not nullopt.
std::optional<std::string> ReadWholeFile(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return std::nullopt;
  std::string Text{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  if (In.bad()) return std::nullopt;
  return Text;
}

namespace {

// The hexadecimal number at the start of Text (at most 16 digits, then the end or a blank);
// nullopt for anything else.
std::optional<uint64_t> LeadingHex64(const std::string& Text) {
  // find_first_not_of gives npos when the whole text is digits; min turns that into the length.
  const size_t Digits = std::min(Text.find_first_not_of("0123456789abcdefABCDEF"), Text.size());
  if (Digits == 0 || Digits > 16 || (Digits < Text.size() && !std::isspace(static_cast<unsigned char>(Text[Digits]))))
    return std::nullopt;
  // With 1 to 16 hexadecimal digits the value always fits 64 bits, so stoull cannot throw here.
  return std::stoull(Text.substr(0, Digits), nullptr, 16);
}

}  // namespace

// Depends on the order of lines: the load address must come before the symbols, since lines seen
// while Base is 0 are skipped. Lines of other shapes, such as headings and section rows, are
// passed over without an error, so a text that is no map gives an empty list. With base
// 0x180000000, address 0000000180001040 becomes RVA 0x1040.
std::vector<Symbol> ParseLinkerMap(const std::string& Text) {
  // Symbol lines read "SSSS:OOOOOOOO  name  VVVVVVVVVVVVVVVV [f] object"; the third field is
  // the preferred virtual address, so the RVA is that less the preferred load address.
  std::vector<Symbol> Symbols;
  std::istringstream In(Text);
  std::string Line;
  uint64_t Base = 0;
  while (std::getline(In, Line)) {
    const std::string BaseLabel = "Preferred load address is ";
    if (const auto At = Line.find(BaseLabel); At != std::string::npos) {
      // A base that is no number leaves the map without symbols.
      Base = LeadingHex64(Line.substr(At + BaseLabel.size())).value_or(0);
      continue;
    }
    std::istringstream Fields(Line);
    std::string Where, Name, Address;
    if (!(Fields >> Where >> Name >> Address)) continue;
    const auto Va = LeadingHex64(Address);
    // Thirteen characters are four digits, a colon and eight digits. The size is tested first, so
    // that Where[4] exists.
    if (Where.size() != 13 || Where[4] != ':' || Address.size() != 16 || !Va) continue;
    if (Base == 0 || *Va < Base) continue;
    Symbols.push_back({Name, static_cast<uint32_t>(*Va - Base)});
  }
  return Symbols;
}

// The first match in map order wins. The pointer refers into Symbols, so that vector must outlive
// it and stay unchanged.
const Symbol* FindSymbol(const std::vector<Symbol>& Symbols, const std::string& Name) {
  for (const Symbol& S : Symbols)
    if (S.Name == Name || S.Name == "_" + Name || S.Name.rfind("?" + Name + "@@", 0) == 0) return &S;
  return nullptr;
}

// Walks the blocks of the directory, each an 8-byte header (page RVA, block size) and then 2-byte
// entries. A bad entry is reported and skipped, but a bad block ends the walk with the targets
// found so far, since its size is the only way to the next block. An absent directory gives an
// empty list and no problem; CheckImage reports that case.
std::vector<uint32_t> AddressRelocations(const Image& Img, std::vector<std::string>& Problems) {
  std::vector<uint32_t> Targets;
  const Directory& Dir = Img.Directories[DirBaseReloc];
  if (Dir.Rva == 0 || Dir.Size == 0) return Targets;
  const auto Blocks = Img.Read(Dir.Rva, Dir.Size);
  if (!Blocks) {
    Problems.push_back("base relocation directory lies outside the file's section data");
    return Targets;
  }
  const bool Plus = Img.Magic == MagicPe32Plus;
  const unsigned Wanted = Plus ? 10 : 3;  // IMAGE_REL_BASED_DIR64, IMAGE_REL_BASED_HIGHLOW
  for (size_t At = 0; At + 8 <= Blocks->size();) {
    uint32_t Page = 0, BlockSize = 0;
    ReadAt(*Blocks, At, Page);
    ReadAt(*Blocks, At + 4, BlockSize);
    // The minimum of 8 makes At advance on each pass, so a zero size cannot loop forever; the
    // upper limit keeps the entry reads inside Blocks.
    if (BlockSize < 8 || BlockSize % 2 != 0 || BlockSize > Blocks->size() - At) {
      Problems.push_back("malformed base relocation block at directory offset " + Hex(At));
      return Targets;
    }
    for (size_t E = At + 8; E < At + BlockSize; E += 2) {
      uint16_t Entry = 0;
      ReadAt(*Blocks, E, Entry);
      // The top 4 bits are the type, the low 12 the offset in the page: entry 0xA018 in page
      // 0x2000 is type 10 at 0x2018.
      const unsigned Type = Entry >> 12;
      const uint64_t Target = uint64_t{Page} + (Entry & 0xFFF);
      if (Type == 0) continue;  // padding
      if (Type != Wanted) {
        Problems.push_back("base relocation of type " + std::to_string(Type) + " at " + Hex(Target) +
                           (Plus ? " (only DIR64 belongs in an x64 image)" : " (only HIGHLOW belongs in an IA32 image)"));
      } else if (Target > UINT32_MAX || Img.SectionAt(static_cast<uint32_t>(Target)) == nullptr ||
                 Target + Img.PointerSize() > Img.SizeOfImage) {
        Problems.push_back("base relocation target " + Hex(Target) + " lies outside every section");
      } else {
        Targets.push_back(static_cast<uint32_t>(Target));
      }
    }
    At += BlockSize;
  }
  return Targets;
}

// 0x60000020 gives "R-X": read and execute are set, and the code bit has no letter.
std::string SectionFlags(uint32_t C) {
  std::string Flags = "---";
  if (C & SectionRead) Flags[0] = 'R';
  if (C & SectionWrite) Flags[1] = 'W';
  if (C & SectionExecute) Flags[2] = 'X';
  return Flags;
}

// Reads the slots as the file stores them, that is, as absolute addresses for the preferred
// ImageBase, and turns each into an RVA. The result is empty when the map lacks the symbol or the
// slots are not all stored in the file, and otherwise has one element per slot.
std::vector<uint32_t> RecordTargets(const Image& Img, const std::vector<Symbol>& Symbols, const Expectations& Expect) {
  std::vector<uint32_t> Targets;
  const Symbol* Record = FindSymbol(Symbols, Expect.RecordSymbol);
  if (Record == nullptr) return Targets;
  const uint32_t Width = Img.PointerSize();
  const auto Slots = Img.Read(Record->Rva, static_cast<uint32_t>(Expect.RecordSlots.size() * Width));
  if (!Slots) return Targets;
  for (size_t I = 0; I < Expect.RecordSlots.size(); ++I) {
    uint64_t Va = 0;
    if (Width == 8) {
      ReadAt(*Slots, I * 8, Va);
    } else {
      uint32_t Va32 = 0;
      ReadAt(*Slots, I * 4, Va32);
      Va = Va32;
    }
    // With ImageBase 0x180000000 a slot holding 0x180001040 gives 0x1040. A null slot, or another
    // address with no 32-bit RVA, gives 0 and keeps its place, so the indices still match
    // RecordSlots.
    Targets.push_back(Va >= Img.ImageBase && Va - Img.ImageBase <= UINT32_MAX ? static_cast<uint32_t>(Va - Img.ImageBase)
                                                                                : 0);
  }
  return Targets;
}

// Symbols must come from the map of the same link as Img, as their RVAs are compared with the
// image's own. Checks run on after a failure, so one fault may show up in more than one message.
std::vector<std::string> CheckImage(const Image& Img, const std::vector<Symbol>& Symbols, const Expectations& Expect) {
  std::vector<std::string> P;
  const bool WantX64 = Expect.Machine == MachineX64;
  if (Img.Machine != Expect.Machine)
    P.push_back("machine is " + Hex(Img.Machine) + (WantX64 ? ", not x86-64 (0x8664)" : ", not IA32 (0x14C)"));
  // Compared with the image's own machine, not the expected one, so a consistent image of the
  // wrong machine gets only the message above.
  if (Img.Magic != (Img.Machine == MachineX64 ? MagicPe32Plus : MagicPe32))
    P.push_back(std::string("optional header is ") + (Img.Magic == MagicPe32Plus ? "PE32+" : "PE32") +
                ", which does not go with machine " + Hex(Img.Machine));
  if (Img.Subsystem != Expect.Subsystem)
    P.push_back("subsystem is " + std::to_string(Img.Subsystem) + ", want " + std::to_string(Expect.Subsystem));
  if (!(Img.Characteristics & 0x0002)) P.push_back("not marked executable");
  if (Img.Characteristics & 0x0001) P.push_back("relocations stripped: the image cannot be loaded at another base");
  if (Img.Characteristics & 0x2000) P.push_back("marked as a DLL");
  if (!(Img.DllCharacteristics & 0x0100)) P.push_back("not NX-compatible (DllCharacteristics NX_COMPAT clear)");
  if (!(Img.DllCharacteristics & 0x0040)) P.push_back("not marked relocatable (DllCharacteristics DYNAMIC_BASE clear)");

  // Either field being non-zero counts as present, so a half-filled entry is reported too.
  const auto Present = [&](int Index) { return Img.Directories[Index].Rva != 0 || Img.Directories[Index].Size != 0; };
  if (Present(DirExport)) P.push_back("has an export directory");
  if (Present(DirImport) || Present(DirIat) || Present(DirDelayImport))
    P.push_back("has an import directory: firmware resolves no imports");
  if (Present(DirTls)) P.push_back("has a TLS directory: firmware runs no TLS callbacks");

  if (Img.SectionAlignment != 4096)
    P.push_back("section alignment is " + Hex(Img.SectionAlignment) + ", want 0x1000 for page protection");
  // A power of two shares no bit with the number below it: 0x200 & 0x1FF is 0, but 0x300 & 0x2FF
  // is 0x200. The lower limit also catches 0, which would pass the bit test.
  if (Img.FileAlignment < 512 || (Img.FileAlignment & (Img.FileAlignment - 1)) != 0)
    P.push_back("file alignment " + Hex(Img.FileAlignment) + " is not a power of two of at least 0x200");
  // Starting from the headers' size also catches a first section that overlaps them. Sections must
  // come in ascending address order: after one at 0x1000 with size 0x1800, ending at 0x2800, one
  // at 0x2000 is reported.
  uint64_t PreviousEnd = Img.SizeOfHeaders;
  for (const Section& S : Img.Sections) {
    if (S.VirtualAddress % 4096 != 0) P.push_back("section " + S.Name + " does not start on a 4 KiB page");
    if ((S.Characteristics & SectionWrite) && (S.Characteristics & SectionExecute))
      P.push_back("section " + S.Name + " is both writable and executable");
    if (uint64_t{S.RawOffset} + S.RawSize > Img.Bytes.size())
      P.push_back("section " + S.Name + " extends past the end of the file");
    if (S.VirtualAddress < PreviousEnd) P.push_back("section " + S.Name + " overlaps what precedes it");
    PreviousEnd = uint64_t{S.VirtualAddress} + std::max(S.VirtualSize, S.RawSize);
  }
  if (PreviousEnd > Img.SizeOfImage) P.push_back("sections extend past SizeOfImage");

  std::vector<std::string> RelocProblems;
  const std::vector<uint32_t> Relocs = AddressRelocations(Img, RelocProblems);
  P.insert(P.end(), RelocProblems.begin(), RelocProblems.end());
  // If the walk already reported problems, an empty list is explained and gets no second message.
  if (!Present(DirBaseReloc) || (Relocs.empty() && RelocProblems.empty()))
    P.push_back("no base relocations: the image cannot be loaded at another base");

  const auto Executable = [&](uint32_t Rva) {
    const Section* S = Img.SectionAt(Rva);
    return S != nullptr && (S->Characteristics & SectionExecute);
  };
  const auto ReadOnlyData = [&](uint32_t Rva) {
    const Section* S = Img.SectionAt(Rva);
    return S != nullptr && (S->Characteristics & SectionRead) &&
           !(S->Characteristics & (SectionWrite | SectionExecute));
  };

  if (!Executable(Img.EntryRva)) P.push_back("entry point " + Hex(Img.EntryRva) + " is not in an executable section");
  // Being in executable code is not enough: the entry point must also be the very function the map
  // names.
  if (const Symbol* Entry = FindSymbol(Symbols, Expect.EntrySymbol); Entry == nullptr)
    P.push_back("the map has no entry symbol " + Expect.EntrySymbol);
  else if (Entry->Rva != Img.EntryRva)
    P.push_back("entry point " + Hex(Img.EntryRva) + " is not " + Expect.EntrySymbol + " (" + Hex(Entry->Rva) + ")");

  for (const std::string& Name : Expect.ReadOnlySymbols) {
    const Symbol* S = FindSymbol(Symbols, Name);
    if (S == nullptr) P.push_back("the map has no symbol " + Name);
    else if (!ReadOnlyData(S->Rva)) P.push_back(Name + " is not in read-only, non-executable data");
  }

  if (!Expect.RecordSymbol.empty()) {
    const Symbol* Record = FindSymbol(Symbols, Expect.RecordSymbol);
    const std::vector<uint32_t> Targets = RecordTargets(Img, Symbols, Expect);
    // RecordTargets is empty when it could not read the slots, so a size mismatch stands for that
    // failure.
    if (Record == nullptr || Targets.size() != Expect.RecordSlots.size()) {
      P.push_back("cannot read the record " + Expect.RecordSymbol);
    } else {
      if (!ReadOnlyData(Record->Rva)) P.push_back(Expect.RecordSymbol + " is not in read-only, non-executable data");
      for (size_t I = 0; I < Targets.size(); ++I) {
        // For a record at 0x3000 with 8-byte slots, slot 2 lies at 0x3010.
        const uint32_t SlotRva = Record->Rva + static_cast<uint32_t>(I * Img.PointerSize());
        const std::string Slot = Expect.RecordSymbol + "." + Expect.RecordSlots[I];
        // A slot holds an absolute address, so the loader must adjust it when the image is not at
        // its preferred base; the relocation has to target the slot's first byte.
        if (std::find(Relocs.begin(), Relocs.end(), SlotRva) == Relocs.end())
          P.push_back(Slot + " has no base relocation: it would point into the unrelocated image");
        if (!Executable(Targets[I])) P.push_back(Slot + " does not point into code");
      }
    }
  }
  return P;
}

// Compares layout and bytes only; the signature data inside an entry is not decoded. The position
// tests come first because the byte loops further down rely on them.
std::vector<std::string> CheckSignature(const Image& Signed, const Image& Unsigned) {
  std::vector<std::string> P;
  const Directory& Certs = Signed.Directories[DirCertificate];  // its "RVA" is a file offset
  if (Unsigned.Directories[DirCertificate].Size != 0) P.push_back("the unsigned image already has a certificate table");
  if (Certs.Rva == 0 || Certs.Size == 0) {
    P.push_back("no certificate table: the image is not signed");
    return P;
  }
  const uint64_t Start = Certs.Rva, End = uint64_t{Certs.Rva} + Certs.Size;
  if (Start % 8 != 0) P.push_back("certificate table at " + Hex(Start) + " is not 8-byte aligned");
  if (Start < Unsigned.Bytes.size()) P.push_back("certificate table overlaps the image");
  if (End != Signed.Bytes.size()) P.push_back("certificate table does not end the file");
  // Past this point Unsigned.Bytes.size() <= Start < End == Signed.Bytes.size(), which is what
  // lets the loops below index Signed.Bytes without a check of their own.
  if (!P.empty()) return P;
  for (uint64_t At = Start; At < End;) {
    uint32_t Length = 0;
    uint16_t Revision = 0, Type = 0;
    if (End - At < 8 || !ReadAt(Signed.Bytes, At, Length) || !ReadAt(Signed.Bytes, At + 4, Revision) ||
        !ReadAt(Signed.Bytes, At + 6, Type) || Length < 8 || Length > End - At) {
      P.push_back("malformed WIN_CERTIFICATE at " + Hex(At));
      break;
    }
    if (Revision != WinCertRevision2) P.push_back("WIN_CERTIFICATE revision is " + Hex(Revision) + ", want 0x200");
    if (Type != WinCertTypePkcsSignedData)
      P.push_back("WIN_CERTIFICATE type is " + Hex(Type) + ", want PKCS#7 signed data (0x2)");
    // Entries are padded to 8 bytes: a length of 0x5A3 advances by 0x5A8. Padding after the last
    // one may carry At beyond End, which ends the loop.
    At += (Length + 7) & ~7u;
  }

  // These two ranges, 4 and 8 bytes long, are the only ones the comparison skips. The directory
  // entry is the fifth, 32 bytes into the table.
  const uint64_t CheckSum = Signed.OptionalOffset + OptCheckSum;
  const uint64_t Entry = Signed.DirectoriesOffset + DirCertificate * 8;
  for (uint64_t I = 0; I < Unsigned.Bytes.size(); ++I) {
    if ((I >= CheckSum && I < CheckSum + 4) || (I >= Entry && I < Entry + 8)) continue;
    if (Signed.Bytes[I] != Unsigned.Bytes[I]) {
      P.push_back("the signed image differs from the unsigned one at " + Hex(I));
      break;
    }
  }
  // Signing may pad the file to align the table: after 0x1234 image bytes and a table at 0x1238,
  // the four bytes between must be zero.
  for (uint64_t I = Unsigned.Bytes.size(); I < Start; ++I)
    if (Signed.Bytes[I] != 0) {
      P.push_back("non-zero padding before the certificate table at " + Hex(I));
      break;
    }
  return P;
}

// Asks for the full 40-byte header although only its first six bytes are used, so a cut-off header
// is refused. Bytes must point to at least Size readable bytes.
std::optional<TeHeader> ParseTeHeader(const uint8_t* Bytes, size_t Size, std::string& Error) {
  constexpr size_t TeHeaderSize = 40;
  if (Size < TeHeaderSize || Bytes[0] != 'V' || Bytes[1] != 'Z') {
    Error = "not a TE image (no VZ header)";
    return std::nullopt;
  }
  // The machine is little-endian: bytes 0x64, 0x86 give 0x8664.
  return TeHeader{static_cast<uint16_t>(Bytes[2] | Bytes[3] << 8), Bytes[5]};
}

std::string MachineName(uint16_t Machine) {
  switch (Machine) {
    case MachineX64: return "x86-64";
    case MachineIa32: return "IA32";
    case 0xAA64: return "AArch64";
    case 0x1C2: return "ARM";
    case 0x5064: return "RISC-V 64";
    case 0x6264: return "LoongArch 64";
    case 0x200: return "Itanium";
    case 0xEBC: return "EFI byte code";
    default: {
      char Text[16];
      // A 16-bit number takes at most six characters here, so Text cannot be too short.
      std::snprintf(Text, sizeof Text, "0x%X", Machine);
      return Text;
    }
  }
}

}  // namespace pe_image
