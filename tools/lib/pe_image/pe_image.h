// A small reader of PE32+ (x86-64) and PE32 (IA32) images and the checks that every image this
// project links must pass before firmware sees it.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pe_image {

inline constexpr uint32_t SectionCode = 0x00000020;
inline constexpr uint32_t SectionExecute = 0x20000000;
inline constexpr uint32_t SectionRead = 0x40000000;
inline constexpr uint32_t SectionWrite = 0x80000000;

struct Section {
  std::string Name;
  uint32_t VirtualAddress = 0;
  uint32_t VirtualSize = 0;
  uint32_t RawOffset = 0;
  uint32_t RawSize = 0;
  uint32_t Characteristics = 0;
  uint32_t HeaderOffset = 0;  // file offset of its section-table entry
};

struct Directory {
  uint32_t Rva = 0;
  uint32_t Size = 0;
};

inline constexpr uint16_t MachineX64 = 0x8664, MachineIa32 = 0x14C;
inline constexpr uint16_t MagicPe32Plus = 0x20B, MagicPe32 = 0x10B;

struct Image {
  std::vector<uint8_t> Bytes;
  uint32_t PeOffset = 0;        // file offset of "PE\0\0"
  uint32_t OptionalOffset = 0;  // file offset of the optional header
  uint32_t DirectoriesOffset = 0;  // file offset of the data directories
  uint16_t Machine = 0;
  uint16_t Characteristics = 0;
  uint16_t Magic = 0;  // MagicPe32Plus or MagicPe32
  uint32_t EntryRva = 0;
  uint64_t ImageBase = 0;
  uint32_t SectionAlignment = 0;
  uint32_t FileAlignment = 0;
  uint32_t SizeOfImage = 0;
  uint32_t SizeOfHeaders = 0;
  uint16_t Subsystem = 0;
  uint16_t DllCharacteristics = 0;
  std::vector<Directory> Directories;
  std::vector<Section> Sections;

  // The width of an address in the image: of its ImageBase, its record slots, its relocations.
  uint32_t PointerSize() const { return Magic == MagicPe32Plus ? 8 : 4; }
  const Section* SectionAt(uint32_t Rva) const;
  // The bytes of [Rva, Rva + Size) as stored in the file; nullopt where not all of it is.
  std::optional<std::vector<uint8_t>> Read(uint32_t Rva, uint32_t Size) const;
};

// Offsets into the optional header that PE32 and PE32+ share, and the data-directory indices
// used here. ImageBase and the directory table move with the format (see ParseImage).
inline constexpr uint32_t OptEntry = 16, OptSectionAlignment = 32, OptFileAlignment = 36, OptSizeOfImage = 56,
                          OptSizeOfHeaders = 60, OptCheckSum = 64, OptSubsystem = 68, OptDllCharacteristics = 70;
inline constexpr int DirExport = 0, DirImport = 1, DirBaseReloc = 5, DirTls = 9, DirIat = 12, DirDelayImport = 13,
                     DirCertificate = 4;

std::optional<Image> ParseImage(std::vector<uint8_t> Bytes, std::string& Error);

// The fields of a TE image's header (the stripped form PEI and DXE cores may take) that say
// what it runs on.
struct TeHeader {
  uint16_t Machine = 0;
  uint8_t Subsystem = 0;
};
std::optional<TeHeader> ParseTeHeader(const uint8_t* Bytes, size_t Size, std::string& Error);

// A name for an image's machine: "x86-64", "IA32", ... or its number.
std::string MachineName(uint16_t Machine);

struct Symbol {
  std::string Name;
  uint32_t Rva = 0;
};
// The whole of a file, for the tools that read an image and its map; nullopt when it cannot be read.
std::optional<std::string> ReadWholeFile(const std::string& Path);

// Public and static symbols of an lld-link /MAP file.
std::vector<Symbol> ParseLinkerMap(const std::string& Text);
// Matches a plain name, its IA32 C form ("_Name") or its MSVC-mangled form ("?Name@@...").
const Symbol* FindSymbol(const std::vector<Symbol>& Symbols, const std::string& Name);

struct Expectations {
  uint16_t Machine = MachineX64;
  uint16_t Subsystem = 0;
  std::string EntrySymbol;
  std::vector<std::string> ReadOnlySymbols;  // must lie in read-only, non-executable data
  std::string RecordSymbol;                  // a record of operation pointers, if any
  std::vector<std::string> RecordSlots;      // its slot names, in order
};

// Relocation targets (RVAs) of the image's address relocations: DIR64 entries in a PE32+ image,
// HIGHLOW in a PE32 one; Problems gets what is malformed or of another type.
std::vector<uint32_t> AddressRelocations(const Image& Image, std::vector<std::string>& Problems);

// Everything that makes the image unfit for firmware; empty when it passes.
std::vector<std::string> CheckImage(const Image& Image, const std::vector<Symbol>& Symbols,
                                    const Expectations& Expect);

// Where each slot of the record points (RVA), in slot order; empty if it cannot be read.
std::vector<uint32_t> RecordTargets(const Image& Image, const std::vector<Symbol>& Symbols,
                                    const Expectations& Expect);

// A signed image against its unsigned original: the certificate table directory must point at
// well-formed WIN_CERTIFICATE entries (revision 0x0200, PKCS#7 signed data) that end the file,
// and everything before them must be the unsigned image byte for byte, but for the checksum
// and that directory entry, which signing sets.
std::vector<std::string> CheckSignature(const Image& Signed, const Image& Unsigned);

inline constexpr uint16_t WinCertRevision2 = 0x0200;
inline constexpr uint16_t WinCertTypePkcsSignedData = 0x0002;

std::string SectionFlags(uint32_t Characteristics);  // "R-X" and the like

}  // namespace pe_image
