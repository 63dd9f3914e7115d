// The option-ROM reader: a table of ROMs built in memory, the real ROM files of Debian's packages
// (the ones QEMU's devices carry) and mutated copies of one of them. Every parse runs on bytes
// that end right at an inaccessible page, so a read past the end crashes the test.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cctype>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>
#include <vector>

#include "test_files.h"
#include "../../tools/lib/option_rom/option_rom.h"

namespace {

using Bytes = std::vector<uint8_t>;


// Memory whose last usable byte is followed by a page that cannot be read.
class GuardedArea {
 public:
  // Maps whole usable pages plus one more and takes access away from the last. Page protection
  // works on whole pages, so data has to be pushed up against the boundary, which Place does,
  // instead of starting at Base.
  explicit GuardedArea(size_t Capacity) {
    Page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
    // Rounds up to a whole page count strictly above Capacity, so even Capacity 0 leaves one
    // usable page. With 4096-byte pages, 0 and 4095 both give 4096, and 4096 gives 8192.
    Usable = (Capacity + Page) / Page * Page;
    void* Mapped = mmap(nullptr, Usable + Page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Mapped == MAP_FAILED) throw std::runtime_error("mmap failed");
    Base = static_cast<uint8_t*>(Mapped);
    if (mprotect(Base + Usable, Page, PROT_NONE) != 0) throw std::runtime_error("mprotect failed");
  }
  ~GuardedArea() { munmap(Base, Usable + Page); }
  // The destructor unmaps the area, so a copy would unmap the same range a second time.
  GuardedArea(const GuardedArea&) = delete;
  GuardedArea& operator=(const GuardedArea&) = delete;

  // The first Size bytes of Data, placed so that they end at the guard page.
  const uint8_t* Place(const Bytes& Data, size_t Size) {
    // Size may be smaller than Data.size(), which is how the tests cut a ROM short, but must not
    // be larger. Each call writes over the bytes of the one before, so a pointer from an earlier
    // call no longer shows its own data.
    if (Size > Usable) throw std::runtime_error("guarded area too small");
    uint8_t* At = Base + Usable - Size;
    // An empty vector's data() may be null, which memcpy must not be given even for 0 bytes. With
    // Size 0 the returned pointer is the guard page itself, so reading a single byte crashes.
    if (Size > 0) std::memcpy(At, Data.data(), Size);
    return At;
  }

 private:
  size_t Page = 0, Usable = 0;
  uint8_t* Base = nullptr;
};

// The tests read Rom after an acceptance and Error after a refusal; Parse zeroes both before the
// reader runs.
struct Outcome {
  bool Accepted;
  OptionRom Rom;
  OptionRomError Error;
};

// The caller owns the area, so a loop over many cuts reuses one mapping instead of making a new
// one for each size.
Outcome Parse(GuardedArea& Area, const Bytes& Data, size_t Size) {
  Outcome Out{};
  Out.Accepted = ParseOptionRom(Area.Place(Data, Size), Size, Out.Rom, Out.Error);
  return Out;
}
// The area is unmapped before the caller sees the result, so the tests may use the offsets and
// numbers in the Outcome but nothing that would point into the parsed bytes.
Outcome Parse(const Bytes& Data) {
  GuardedArea Area(Data.size());
  return Parse(Area, Data, Data.size());
}

// One image as a ROM builder writes it: the signature, the size byte (legacy images only), the
// data structure at Pointer, and for a legacy image a last byte that makes the sum 0.
struct ImageLayout {
  // Image size in units of 512 bytes. It must be at least 1, as MakeImage writes the header
  // without checking for room.
  uint16_t Units = 1;
  uint8_t CodeType = OptionRomCodeTypeLegacy;
  bool Last = true;
  // The default puts the 0x18-byte data structure at 0x1C to 0x33, behind the header's pointer
  // field and before the filler that starts at 0x40.
  uint16_t Pointer = 0x1C;
  // Wider than the 16-bit field it fills, so that 0 and 0xFFFF can both be asked for while -1
  // still means no override.
  int LengthField = -1;  // the data structure's image length; -1 for Units
  uint16_t VendorId = 0x8086, DeviceId = 0x100E;
  uint32_t ClassCode = 0x020000;
};

Bytes MakeImage(const ImageLayout& S) {
  Bytes B(size_t{S.Units} * 512, 0);
  // Varying filler makes the legacy checksum depend on real content.
  for (size_t I = 0x40; I < B.size(); ++I) B[I] = static_cast<uint8_t>(I * 13 + 7);
  B[0] = 0x55;
  B[1] = 0xAA;
  // Only 8 bits wide, so a legacy layout must stay at 255 units or fewer for this byte to agree
  // with the data structure's 16-bit length.
  if (S.CodeType == OptionRomCodeTypeLegacy) B[2] = static_cast<uint8_t>(S.Units);
  B[0x18] = static_cast<uint8_t>(S.Pointer);
  B[0x19] = static_cast<uint8_t>(S.Pointer >> 8);
  // A pointer that leaves no room for the structure is still written to the header, but the
  // structure itself is left out. The case with Pointer 0xFFFF depends on this.
  if (size_t{S.Pointer} + 0x18 <= B.size()) {
    uint8_t* P = B.data() + S.Pointer;
    std::memset(P, 0, 0x18);
    std::memcpy(P, "PCIR", 4);
    const uint16_t Length = static_cast<uint16_t>(S.LengthField < 0 ? S.Units : S.LengthField);
    P[4] = static_cast<uint8_t>(S.VendorId), P[5] = static_cast<uint8_t>(S.VendorId >> 8);
    P[6] = static_cast<uint8_t>(S.DeviceId), P[7] = static_cast<uint8_t>(S.DeviceId >> 8);
    P[0x0A] = 0x18;
    // Three bytes, lowest first: class code 0x020000 is stored as 00 00 02.
    P[0x0D] = static_cast<uint8_t>(S.ClassCode), P[0x0E] = static_cast<uint8_t>(S.ClassCode >> 8);
    P[0x0F] = static_cast<uint8_t>(S.ClassCode >> 16);
    P[0x10] = static_cast<uint8_t>(Length), P[0x11] = static_cast<uint8_t>(Length >> 8);
    P[0x14] = S.CodeType;
    // Bit 7 marks the last image of the chain.
    P[0x15] = S.Last ? 0x80 : 0x00;
  }
  // Has to come after every other write, since it covers the whole image. If the other bytes add
  // up to 0xF0, the last byte becomes 0x10 and the total wraps to 0. With the structure at 0x1E8
  // in a 0x200-byte image, this byte is the structure's own last one, which no field above uses.
  if (S.CodeType == OptionRomCodeTypeLegacy) {
    uint8_t Sum = 0;
    for (size_t I = 0; I + 1 < B.size(); ++I) Sum = static_cast<uint8_t>(Sum + B[I]);
    B.back() = static_cast<uint8_t>(-Sum);
  }
  return B;
}

// Joins the images end to end and leaves the Last marks as the caller set them. Legacy(2, false)
// followed by Efi(3) puts the second image at 0x400 and ends at 0xA00.
Bytes Chain(std::initializer_list<ImageLayout> Layouts) {
  Bytes Rom;
  for (const ImageLayout& S : Layouts) {
    const Bytes Image = MakeImage(S);
    Rom.insert(Rom.end(), Image.begin(), Image.end());
  }
  return Rom;
}

ImageLayout Legacy(uint16_t Units = 1, bool Last = true) { return {.Units = Units, .Last = Last}; }
ImageLayout Efi(uint16_t Units = 1, bool Last = true) {
  return {.Units = Units, .CodeType = OptionRomCodeTypeEfi, .Last = Last};
}

// Build makes the bytes anew on each call, so the tests that share the table cannot disturb one
// another.
struct RomCase {
  const char* Name;
  std::function<Bytes()> Build;
  OptionRomRefusal Refusal;  // None: accepted
  size_t At;                 // refused: offset of the refused image; accepted: length of the chain
  size_t Images = 0;         // accepted: images in the chain
  size_t LegacyImage = 0;    // accepted: index of the legacy image (Images when there is none)
};

const RomCase RomCases[] = {
    {"one legacy image", [] { return Chain({Legacy(3)}); }, OptionRomRefusal::None, 0x600, 1, 0},
    {"legacy then EFI", [] { return Chain({Legacy(2, false), Efi(3)}); }, OptionRomRefusal::None, 0xA00, 2, 0},
    {"EFI only", [] { return Chain({Efi(2)}); }, OptionRomRefusal::None, 0x400, 1, 1},
    {"EFI then legacy", [] { return Chain({Efi(1, false), Legacy(1)}); }, OptionRomRefusal::None, 0x400, 2, 1},
    {"padding after the last image",
     [] {
       Bytes B = Chain({Legacy(1)});
       // The ROM grows to 0x500 bytes but the expected length stays 0x200: the reader must stop at
       // the image marked last and not look for a signature in the padding.
       B.resize(B.size() + 0x300, 0xFF);
       return B;
     },
     OptionRomRefusal::None, 0x200, 1, 0},
    {"data structure at the last offset inside the image",
     [] { return Chain({{.Pointer = 0x200 - 0x18}}); }, OptionRomRefusal::None, 0x200, 1, 0},
    {"the most images kept",
     [] {
       Bytes B;
       for (UINTN I = 0; I < OptionRomMaxImages; ++I) {
         // Only the final image is marked last, so the reader has to walk through all of them. The
         // expected legacy index equals the image count, which stands for none.
         const Bytes Image = MakeImage(Efi(1, I + 1 == OptionRomMaxImages));
         B.insert(B.end(), Image.begin(), Image.end());
       }
       return B;
     },
     OptionRomRefusal::None, OptionRomMaxImages * 0x200, OptionRomMaxImages, OptionRomMaxImages},

    {"empty", [] { return Bytes{}; }, OptionRomRefusal::BadSignature, 0},
    {"no signature", [] { return Bytes(0x200, 0); }, OptionRomRefusal::BadSignature, 0},
    {"bad signature of the second image",
     [] {
       Bytes B = Chain({Legacy(1, false), Efi(1)});
       // Breaks the second signature byte of the second image; the first image stays valid, so the
       // refusal must carry offset 0x200.
       B[0x201] = 0x55;
       return B;
     },
     OptionRomRefusal::BadSignature, 0x200},
    {"header cut before the pointer", [] { return Bytes{0x55, 0xAA, 0x01, 0x00}; }, OptionRomRefusal::HeaderPastEnd, 0},
    {"pointer past the end of the ROM", [] { return Chain({{.Pointer = 0xFFFF}}); },
     OptionRomRefusal::DataStructureOutside, 0},
    {"data structure running past the end of its image",
     [] {
       Bytes B = Chain({Legacy(1, false), Efi(1)});
       // At is 0x1E9, so the structure would end at 0x201. The ROM is 0x400 bytes long, so a check
       // against the end of the ROM alone would let it pass. The signature and a length of 1 unit
       // are filled in so that nothing but the position is wrong.
       const size_t At = 0x200 - 0x17;  // one byte of it lies in the next image
       B[0x18] = static_cast<uint8_t>(At), B[0x19] = static_cast<uint8_t>(At >> 8);
       std::memcpy(&B[At], "PCIR", 4);
       B[At + 0x10] = 1, B[At + 0x11] = 0;
       return B;
     },
     OptionRomRefusal::DataStructureOutside, 0},
    {"no PCIR signature",
     [] {
       Bytes B = Chain({Efi(1)});
       B[0x1C + 3] = 'X';
       return B;
     },
     OptionRomRefusal::BadDataStructureSignature, 0},
    {"image length 0", [] { return Chain({{.LengthField = 0}}); }, OptionRomRefusal::ZeroLength, 0},
    {"image length past the end",
     [] { return Chain({Legacy(1, false), {.Units = 2, .CodeType = OptionRomCodeTypeEfi, .LengthField = 3}}); },
     OptionRomRefusal::LengthPastEnd, 0x200},
    {"largest image length past the end", [] { return Chain({{.LengthField = 0xFFFF}}); },
     OptionRomRefusal::LengthPastEnd, 0},
    {"no image marked last", [] { return Chain({Legacy(1, false), Efi(1, false)}); },
     OptionRomRefusal::NoLastImage, 0x400},
    {"one image more than kept",
     [] {
       Bytes B;
       // Builds one image more than the limit and marks only that one last. The refusal is
       // expected at the offset of the first image that no longer fits.
       for (UINTN I = 0; I <= OptionRomMaxImages; ++I) {
         const Bytes Image = MakeImage(Efi(1, I == OptionRomMaxImages));
         B.insert(B.end(), Image.begin(), Image.end());
       }
       return B;
     },
     OptionRomRefusal::TooManyImages, OptionRomMaxImages * 0x200},
    {"size byte not the image length",
     [] {
       Bytes B = Chain({Legacy(2)});
       // Lowers the size byte from 2 to 1 while the data structure still says 2 units. Raising the
       // last byte by 1 makes up for it, so the checksum cannot be what refuses the image.
       B[2] = 1;
       B[0x3FF] = static_cast<uint8_t>(B[0x3FF] + 1);  // the sum stays 0
       return B;
     },
     OptionRomRefusal::SizeByteMismatch, 0},
    {"bad checksum of the second, legacy image",
     [] {
       Bytes B = Chain({Efi(1, false), Legacy(1)});
       // Offset 0x100 within the legacy image. Flipping the lowest bit moves the sum by exactly 1,
       // so it cannot come out as 0.
       B[0x300] ^= 1;
       return B;
     },
     OptionRomRefusal::BadChecksum, 0x200},
};

TEST(OptionRomTable, EachCaseGetsItsAnswer) {
  for (const RomCase& C : RomCases) {
    SCOPED_TRACE(C.Name);
    const Outcome Out = Parse(C.Build());
    if (C.Refusal == OptionRomRefusal::None) {
      ASSERT_TRUE(Out.Accepted) << OptionRomRefusalText(Out.Error.Refusal) << " at " << Out.Error.ImageOffset;
      EXPECT_EQ(Out.Rom.Length, C.At);
      EXPECT_EQ(Out.Rom.ImageCount, C.Images);
      EXPECT_EQ(Out.Rom.LegacyImage, C.LegacyImage);
    } else {
      ASSERT_FALSE(Out.Accepted);
      EXPECT_EQ(Out.Error.Refusal, C.Refusal) << OptionRomRefusalText(Out.Error.Refusal);
      EXPECT_EQ(Out.Error.ImageOffset, C.At);
    }
  }
}

// Every refusal the reader names is reached by at least one case above.
TEST(OptionRomTable, CoversEveryRefusal) {
  // Walks the numeric range, so it relies on the refusals being numbered without gaps from
  // BadSignature to BadChecksum. A refusal added after BadChecksum is missed until this bound
  // moves, and the one in MessagesAreDistinct with it.
  for (auto R = static_cast<uint8_t>(OptionRomRefusal::BadSignature);
       R <= static_cast<uint8_t>(OptionRomRefusal::BadChecksum); ++R) {
    bool Covered = false;
    for (const RomCase& C : RomCases) Covered |= static_cast<uint8_t>(C.Refusal) == R;
    EXPECT_TRUE(Covered) << OptionRomRefusalText(static_cast<OptionRomRefusal>(R));
  }
}

// A ROM cut anywhere before the end of its chain is refused, never read past its end, and
// accepted again once the whole chain is there.
TEST(OptionRomTable, EveryTruncationIsRefusedInBounds) {
  for (const RomCase& C : RomCases) {
    SCOPED_TRACE(C.Name);
    const Bytes Whole = C.Build();
    GuardedArea Area(Whole.size());
    for (size_t Size = 0; Size <= Whole.size(); ++Size) {
      const Outcome Out = Parse(Area, Whole, Size);
      // Refused cases are cut as well, but only for the guard page: which refusal a cut gives is
      // not checked.
      if (C.Refusal == OptionRomRefusal::None) {
        // Compares with the chain's length, not the ROM's: the padded case is 0x500 bytes long and
        // must be accepted at every cut from 0x200 on.
        EXPECT_EQ(Out.Accepted, Size >= C.At) << "cut at " << Size;
      }
    }
  }
}

TEST(OptionRomTable, MessagesAreDistinct) {
  for (auto A = static_cast<uint8_t>(OptionRomRefusal::None); A <= static_cast<uint8_t>(OptionRomRefusal::BadChecksum);
       ++A)
    for (uint8_t B = 0; B < A; ++B)
      EXPECT_STRNE(OptionRomRefusalText(static_cast<OptionRomRefusal>(A)),
                   OptionRomRefusalText(static_cast<OptionRomRefusal>(B)));
}

// The ROM files of Debian's ipxe-qemu and seabios, where the build found them.
#ifdef LR2_OPTION_ROM_FILES
// The ROMs of Debian's packages: iPXE's (ipxe-qemu), which QEMU gives its network cards, and
// SeaBIOS's VGA BIOSes (seabios), which QEMU gives VGA and cirrus-vga.
struct RealRom {
  const char* Path;
  size_t Images;
  // Length in bytes of the first image, which is the legacy one in each file listed.
  size_t LegacyLength;
  uint16_t VendorId, DeviceId;
  uint32_t ClassCode;
};
const RealRom RealRoms[] = {
    {"/usr/lib/ipxe/qemu/efi-e1000.rom", 2, 0x12600, 0x8086, 0x100E, 0x020000},
    {"/usr/lib/ipxe/qemu/efi-e1000e.rom", 2, 0x12600, 0x8086, 0x10D3, 0x020000},
    {"/usr/lib/ipxe/qemu/efi-rtl8139.rom", 2, 0x12800, 0x10EC, 0x8139, 0x020000},
    {"/usr/lib/ipxe/qemu/efi-virtio.rom", 2, 0x12800, 0x1AF4, 0x1041, 0x020000},
    {"/usr/lib/ipxe/qemu/pxe-e1000.rom", 1, 0x12600, 0x8086, 0x100E, 0x020000},
    {"/usr/lib/ipxe/qemu/pxe-rtl8139.rom", 1, 0x12800, 0x10EC, 0x8139, 0x020000},
    {"/usr/share/seabios/vgabios-stdvga.bin", 1, 0x9C00, 0x1234, 0x1111, 0x030000},
    {"/usr/share/seabios/vgabios-cirrus.bin", 1, 0x9A00, 0x1013, 0x00B8, 0x030000},
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of RealRom.
// Failures then show the path instead of the struct's raw bytes.
void PrintTo(const RealRom& Rom, std::ostream* Out) { *Out << Rom.Path; }

class RealOptionRom : public ::testing::TestWithParam<RealRom> {};

TEST_P(RealOptionRom, ParsesAsItsDevicesRom) {
  const RealRom& R = GetParam();
  const Bytes File = ReadFileBytes(R.Path);
  ASSERT_FALSE(File.empty()) << R.Path << " is missing (Debian packages ipxe-qemu, seabios)";
  const Outcome Out = Parse(File);
  ASSERT_TRUE(Out.Accepted) << OptionRomRefusalText(Out.Error.Refusal) << " at " << Out.Error.ImageOffset;
  const OptionRom& Rom = Out.Rom;
  ASSERT_EQ(Rom.ImageCount, R.Images);
  EXPECT_EQ(Rom.LegacyImage, 0u);
  EXPECT_EQ(Rom.Images[0].Length, R.LegacyLength);
  EXPECT_EQ(Rom.Length, File.size()) << "these files hold the chain and nothing after it";
  for (size_t I = 0; I < Rom.ImageCount; ++I) {
    SCOPED_TRACE(I);
    EXPECT_EQ(Rom.Images[I].VendorId, R.VendorId);
    EXPECT_EQ(Rom.Images[I].DeviceId, R.DeviceId);
    EXPECT_EQ(Rom.Images[I].ClassCode, R.ClassCode);
    // Holds for one-image files too, as index 0 is then the only one checked.
    EXPECT_EQ(Rom.Images[I].CodeType, I == 0 ? OptionRomCodeTypeLegacy : OptionRomCodeTypeEfi);
    EXPECT_EQ(Rom.Images[I].Last, I + 1 == Rom.ImageCount);
  }
  OptionRomError Error{};
  // The file's start can be passed directly because the legacy image is at offset 0.
  EXPECT_TRUE(CheckLegacyImage(File.data(), R.LegacyLength, Error)) << OptionRomRefusalText(Error.Refusal);
}

// Cut at every 512-byte boundary and at every offset near an image's header and data structure.
TEST_P(RealOptionRom, EveryTruncationIsRefusedInBounds) {
  const Bytes File = ReadFileBytes(GetParam().Path);
  ASSERT_FALSE(File.empty());
  const Outcome Whole = Parse(File);
  ASSERT_TRUE(Whole.Accepted);
  std::vector<size_t> Cuts;
  for (size_t Size = 0; Size < File.size(); Size += 512) Cuts.push_back(Size);
  for (size_t I = 0; I < Whole.Rom.ImageCount; ++I)
    for (size_t D = 1; D < 0x80; ++D) Cuts.push_back(Whole.Rom.Images[I].Offset + D);
  GuardedArea Area(File.size());
  for (size_t Size : Cuts) {
    // An offset near an image's start may reach the end of a short last image, and a cut at the
    // full size would be the whole, accepted ROM.
    if (Size >= File.size()) continue;
    EXPECT_FALSE(Parse(Area, File, Size).Accepted) << "cut at " << Size;
  }
}

INSTANTIATE_TEST_SUITE_P(DebianRoms, RealOptionRom, ::testing::ValuesIn(RealRoms),
                         [](const auto& Info) {
                           // Test names may hold only letters, digits and underscores, so
                           // efi-e1000.rom becomes efi_e1000_rom. Each path needs a slash, or
                           // strrchr returns null, and the file names must differ, as suite names
                           // have to be unique.
                           std::string Name = std::strrchr(Info.param.Path, '/') + 1;
                           for (char& C : Name)
                             if (!std::isalnum(static_cast<unsigned char>(C))) C = '_';
                           return Name;
                         });

// Mutated copies of the e1000's real ROM (a legacy image at 0, an EFI image at 0x12600 marked
// last, 0x3D000 bytes in all).
struct Mutation {
  const char* Name;
  std::function<void(Bytes&)> Apply;
  OptionRomRefusal Refusal;  // None: still accepted
  size_t At;
};

// Reads the little-endian pointer of the image starting at Image. The result is relative to that
// image, so callers add Image again to get an offset in the ROM.
uint16_t PointerOf(const Bytes& B, size_t Image) {
  return static_cast<uint16_t>(B[Image + 0x18] | B[Image + 0x19] << 8);
}
constexpr size_t EfiImage = 0x12600;

// Edits are chosen to reach one check each. Pointer byte 0x40 stays inside the legacy image but
// finds no PCIR there. The EFI image fills the file with 0x155 units, so one more would end at
// 0x3D200, past 0x3D000. Lowering the size byte also upsets the checksum, yet SizeByteMismatch is
// expected, so the reader must compare sizes before it sums.
const Mutation E1000Mutations[] = {
    {"first signature byte", [](Bytes& B) { B[0] = 0x54; }, OptionRomRefusal::BadSignature, 0},
    {"EFI image's signature", [](Bytes& B) { B[EfiImage + 1] = 0; }, OptionRomRefusal::BadSignature, EfiImage},
    {"cut inside the EFI image's header", [](Bytes& B) { B.resize(EfiImage + 0x10); },
     OptionRomRefusal::HeaderPastEnd, EfiImage},
    {"cut inside the EFI image's data structure",
     [](Bytes& B) { B.resize(EfiImage + PointerOf(B, EfiImage) + 0x10); }, OptionRomRefusal::DataStructureOutside,
     EfiImage},
    {"legacy image's pointer into its code", [](Bytes& B) { B[0x19] = 0x40; },
     OptionRomRefusal::BadDataStructureSignature, 0},
    {"legacy image's PCIR signature", [](Bytes& B) { B[PointerOf(B, 0)] = 'X'; },
     OptionRomRefusal::BadDataStructureSignature, 0},
    {"legacy image length 0",
     [](Bytes& B) { B[PointerOf(B, 0) + 0x10] = 0, B[PointerOf(B, 0) + 0x11] = 0; }, OptionRomRefusal::ZeroLength, 0},
    {"EFI image one unit longer", [](Bytes& B) { ++B[EfiImage + PointerOf(B, EfiImage) + 0x10]; },
     OptionRomRefusal::LengthPastEnd, EfiImage},
    {"EFI image not marked last", [](Bytes& B) { B[EfiImage + PointerOf(B, EfiImage) + 0x15] = 0; },
     OptionRomRefusal::NoLastImage, 0x3D000},
    {"legacy size byte", [](Bytes& B) { --B[2]; }, OptionRomRefusal::SizeByteMismatch, 0},
    {"one byte of legacy code", [](Bytes& B) { B[0x1000] ^= 0x20; }, OptionRomRefusal::BadChecksum, 0},
    {"legacy checksum off by one in its last byte", [](Bytes& B) { ++B[EfiImage - 1]; }, OptionRomRefusal::BadChecksum,
     0},
    // The reader checksums legacy images only: a changed EFI image is the EFI loader's to judge.
    {"one byte of EFI code", [](Bytes& B) { B[EfiImage + 0x1000] ^= 0x20; }, OptionRomRefusal::None, 0},
    {"padding after the chain", [](Bytes& B) { B.resize(B.size() + 0x1000, 0xFF); }, OptionRomRefusal::None, 0},
};

TEST(RealOptionRomMutations, EachIsJudged) {
  const Bytes Original = ReadFileBytes("/usr/lib/ipxe/qemu/efi-e1000.rom");
  // The mutations use fixed offsets into this particular file, so a ROM of another size stops the
  // test here instead of failing case by case.
  ASSERT_EQ(Original.size(), 0x3D000u) << "Debian's ipxe-qemu efi-e1000.rom";
  for (const Mutation& M : E1000Mutations) {
    SCOPED_TRACE(M.Name);
    Bytes B = Original;
    M.Apply(B);
    const Outcome Out = Parse(B);
    if (M.Refusal == OptionRomRefusal::None) {
      ASSERT_TRUE(Out.Accepted) << OptionRomRefusalText(Out.Error.Refusal);
      // Also holds for the padded copy, whose extra 0x1000 bytes must not count.
      EXPECT_EQ(Out.Rom.Length, 0x3D000u);
      EXPECT_EQ(Out.Rom.ImageCount, 2u);
    } else {
      ASSERT_FALSE(Out.Accepted);
      EXPECT_EQ(Out.Error.Refusal, M.Refusal) << OptionRomRefusalText(Out.Error.Refusal);
      EXPECT_EQ(Out.Error.ImageOffset, M.At);
    }
  }
}

// The check made on the copy in the shadow: the image alone, with the length the chain gave.
TEST(CheckLegacyImage, JudgesTheCopyAgainstItsLength) {
  const Bytes Vga = ReadFileBytes("/usr/share/seabios/vgabios-stdvga.bin");
  ASSERT_EQ(Vga.size(), 0x9C00u);
  OptionRomError Error{};
  EXPECT_TRUE(CheckLegacyImage(Vga.data(), Vga.size(), Error));
  // The size byte says 78 units (0x9C00 bytes), while the length passed is 77.
  EXPECT_FALSE(CheckLegacyImage(Vga.data(), Vga.size() - 0x200, Error));
  EXPECT_EQ(Error.Refusal, OptionRomRefusal::SizeByteMismatch);
  // Zeros add up to 0, so the checksum alone would accept them; the signature has to be what
  // refuses.
  Bytes Zeros(Vga.size(), 0);
  EXPECT_FALSE(CheckLegacyImage(Zeros.data(), Zeros.size(), Error));
  EXPECT_EQ(Error.Refusal, OptionRomRefusal::BadSignature);
  Bytes Changed = Vga;
  // Inverting a byte changes it by an odd amount, so the sum cannot return to 0.
  Changed[0x5000] ^= 0xFF;
  EXPECT_FALSE(CheckLegacyImage(Changed.data(), Changed.size(), Error));
  EXPECT_EQ(Error.Refusal, OptionRomRefusal::BadChecksum);
  // Two bytes hold the signature but not the size byte at offset 2; this must count as a size
  // mismatch.
  EXPECT_FALSE(CheckLegacyImage(Vga.data(), 2, Error));
  EXPECT_EQ(Error.Refusal, OptionRomRefusal::SizeByteMismatch);
}

#endif  // LR2_OPTION_ROM_FILES

}  // namespace
