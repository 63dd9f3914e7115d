// The post-link image check: it passes the built driver image and refuses each kind of image
// that firmware could not load or that breaks the hardening rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>

#include "test_files.h"
#include "disassembly.h"
#include "pe_image.h"

using namespace image_check;
using namespace pe_image;

namespace {

// Upper-case digits without a 0x prefix or leading zeros, so 0x1010 gives "1010". The buffer has
// room for the 16 digits of the largest value and its terminator. The cast matches %llX on hosts
// where uint64_t is a different type.
std::string Hex(uint64_t Value) {
  char Text[24];
  std::snprintf(Text, sizeof Text, "%llX", static_cast<unsigned long long>(Value));
  return Text;
}

// The driver as built for each architecture, with what the image check is told about it.
struct BuiltDriver {
  // Also the suffix of the test names and part of the temporary file name, so it must be unique
  // and hold only letters, digits or underscores.
  const char* Arch;
  const char* ImagePath;
  const char* MapPath;
  uint16_t Machine;
};
const BuiltDriver BuiltDrivers[] = {{"x64", BRIDGE_IMAGE, BRIDGE_MAP, MachineX64},
                                    {"ia32", BRIDGE_IMAGE_IA32, BRIDGE_MAP_IA32, MachineIa32}};

// The values are positional and follow the field order of Expectations. The order of the slot
// names matters too: the instruction budget test takes index 4 to be GetInfo.
Expectations DriverExpectations(uint16_t Machine) {
  return {Machine,
          11,
          "DriverEntry",
          {"EFI_LEGACY_REGION2_PROTOCOL_GUID", "EFI_LEGACY_REGION_PROTOCOL_GUID"},
          "ProducedLegacyRegion2",
          {"Decode", "Lock", "BootLock", "UnLock", "GetInfo"}};
}

class ImageCheck : public ::testing::TestWithParam<BuiltDriver> {
 protected:
  // Runs before each test, so every test starts from a freshly parsed image. A failed ASSERT here
  // makes GoogleTest skip the test body, which may therefore use Built without checking it.
  void SetUp() override {
    std::string Error;
    auto Parsed = ParseImage(ReadFileBytes(GetParam().ImagePath), Error);
    ASSERT_TRUE(Parsed) << Error;
    Built = *Parsed;
    const auto Map = ReadFileBytes(GetParam().MapPath);
    Symbols = ParseLinkerMap(std::string(Map.begin(), Map.end()));
    Expect = DriverExpectations(GetParam().Machine);
  }

  Image Built;
  std::vector<Symbol> Symbols;
  Expectations Expect;
};

TEST_P(ImageCheck, BuiltDriverPasses) {
  // Comparing with an empty vector, rather than asking whether the result is empty, makes a
  // failure print the problems that were found.
  EXPECT_EQ(CheckImage(Built, Symbols, Expect), std::vector<std::string>{});
  EXPECT_EQ(Built.Magic, GetParam().Machine == MachineX64 ? MagicPe32Plus : MagicPe32);
  // One target for each of the five slots named in DriverExpectations.
  EXPECT_EQ(RecordTargets(Built, Symbols, Expect).size(), 5u);
  EXPECT_LE(Built.Bytes.size(), 3072u) << "the driver image should fit in 3 KiB";
}

struct Mutation {
  const char* Name;
  // A plain function pointer, so the table's lambdas cannot capture anything. Img supplies offsets
  // and current values and Bytes takes the edit; Img is the fixture's own Built, so a row that
  // wrote to it would affect the rows after it.
  void (*Apply)(Image& Img, std::vector<uint8_t>& Bytes);
  const char* Refusal;  // part of the message the check must give
};

// Callers spell out T because it decides how many bytes are overwritten: a bare 10 would be an int
// and spill into the next field. The value is stored in host order, which matches PE fields on a
// little-endian host. Offset plus the size of T must lie within Bytes.
template <typename T>
void Poke(std::vector<uint8_t>& Bytes, uint64_t Offset, T Value) {
  std::memcpy(Bytes.data() + Offset, &Value, sizeof Value);
}

// Returns the file offset of the section's header, or 0 if no section has that name. Callers add a
// field offset to the result, so they rely on the section being present.
uint32_t SectionHeader(const Image& Img, const char* Name) {
  for (const Section& S : Img.Sections)
    if (S.Name == Name) return S.HeaderOffset;
  return 0;
}

// Turns the directory's RVA into a file offset, then skips the 8-byte block header (page RVA and
// block size) to reach the first 16-bit entry. With a section at RVA 0x3000 stored at 0x800 and
// the directory at 0x3000, the result is 0x808. The directory must lie inside a section.
uint32_t FirstRelocationEntry(const Image& Img) {
  const Directory& Dir = Img.Directories[DirBaseReloc];
  const Section* S = Img.SectionAt(Dir.Rva);
  return S->RawOffset + (Dir.Rva - S->VirtualAddress) + 8;
}

// Each row overwrites a value in place, so the file keeps its length and layout. PeOffset + 4
// skips the PE signature to reach the Machine field, and Characteristics lies 18 bytes further on.
// A directory entry is 8 bytes, RVA then size: the 64-bit zero clears both, while the import and
// export rows set only the size, at + 4.
const Mutation Mutations[] = {
    {"an application's subsystem", [](Image& I, auto& B) { Poke<uint16_t>(B, I.OptionalOffset + OptSubsystem, 10); },
     "subsystem is 10"},
    {"the other architecture's machine",
     [](Image& I, auto& B) { Poke<uint16_t>(B, I.PeOffset + 4, I.Machine == MachineX64 ? MachineIa32 : MachineX64); },
     ", not "},
    {"NX_COMPAT cleared",
     [](Image& I, auto& B) { Poke<uint16_t>(B, I.OptionalOffset + OptDllCharacteristics, I.DllCharacteristics & ~0x100); },
     "not NX-compatible"},
    {"DYNAMIC_BASE cleared",
     [](Image& I, auto& B) { Poke<uint16_t>(B, I.OptionalOffset + OptDllCharacteristics, I.DllCharacteristics & ~0x40); },
     "not marked relocatable"},
    {"relocations marked stripped",
     [](Image& I, auto& B) { Poke<uint16_t>(B, I.PeOffset + 4 + 18, I.Characteristics | 1); }, "relocations stripped"},
    {"the relocation directory removed",
     [](Image& I, auto& B) { Poke<uint64_t>(B, I.DirectoriesOffset + DirBaseReloc * 8, 0); },
     "no base relocations"},
    {"a relocation of the other architecture's type",
     [](Image& I, auto& B) {
       const uint32_t At = FirstRelocationEntry(I);
       uint16_t Entry;
       std::memcpy(&Entry, B.data() + At, 2);
       // The top four bits of an entry are its type and the low twelve its offset in the page. The
       // offset is kept and the type swapped: 3 is the 32-bit fixup, 10 the 64-bit one. In a PE32+
       // image 0xA018 becomes 0x3018.
       Poke<uint16_t>(B, At, static_cast<uint16_t>((Entry & 0xFFF) | (I.Magic == MagicPe32Plus ? 3 : 10) << 12));
     },
     " belongs in an "},
    {"an import directory",
     [](Image& I, auto& B) { Poke<uint32_t>(B, I.DirectoriesOffset + DirImport * 8 + 4, 40); },
     "import directory"},
    {"an export directory",
     [](Image& I, auto& B) { Poke<uint32_t>(B, I.DirectoriesOffset + DirExport * 8 + 4, 40); },
     "export directory"},
    {"512-byte section alignment",
     [](Image& I, auto& B) { Poke<uint32_t>(B, I.OptionalOffset + OptSectionAlignment, 512); }, "section alignment"},
    {"writable code",
     [](Image& I, auto& B) {
       // The section's Characteristics field is 36 bytes into its header.
       const uint32_t At = SectionHeader(I, ".text") + 36;
       uint32_t C;
       std::memcpy(&C, B.data() + At, 4);
       // The write flag is added to the flags already there, so the section stays executable and
       // breaks the rule against being both.
       Poke<uint32_t>(B, At, C | SectionWrite);
     },
     "both writable and executable"},
    {"writable read-only data",
     [](Image& I, auto& B) {
       // The refusal expected here names the record, not the section: making .rdata writable
       // matters because the record must lie in read-only data.
       const uint32_t At = SectionHeader(I, ".rdata") + 36;
       uint32_t C;
       std::memcpy(&C, B.data() + At, 4);
       Poke<uint32_t>(B, At, C | SectionWrite);
     },
     "ProducedLegacyRegion2 is not in read-only"},
    {"the entry point moved", [](Image& I, auto& B) { Poke<uint32_t>(B, I.OptionalOffset + OptEntry, I.EntryRva + 1); },
     "is not DriverEntry"},
};

TEST_P(ImageCheck, RefusesWhatFirmwareCouldNotLoad) {
  for (const Mutation& M : Mutations) {
    // A fresh copy for each row, so that one row's damage cannot cause the refusal expected of the
    // next.
    std::vector<uint8_t> Bytes = Built.Bytes;
    M.Apply(Built, Bytes);
    std::string Error;
    const auto Mutated = ParseImage(Bytes, Error);
    // The altered image must still parse, so that the refusal comes from CheckImage and not from
    // the parser.
    ASSERT_TRUE(Mutated) << M.Name << ": " << Error;
    const auto Problems = CheckImage(*Mutated, Symbols, Expect);
    bool Refused = false;
    // One edit may break several rules, so other problems are allowed as long as one message
    // contains the expected text.
    for (const std::string& P : Problems) Refused |= P.find(M.Refusal) != std::string::npos;
    EXPECT_TRUE(Refused) << M.Name << " was not refused with \"" << M.Refusal << "\"";
  }
}

TEST_P(ImageCheck, RefusesARecordSlotWithoutRelocation) {
  // Drop every relocation entry by turning them into padding: the record's slots would keep
  // their link-time addresses.
  const Directory& Dir = Built.Directories[DirBaseReloc];
  const Section* S = Built.SectionAt(Dir.Rva);
  std::vector<uint8_t> Bytes = Built.Bytes;
  const uint32_t At = S->RawOffset + (Dir.Rva - S->VirtualAddress);
  // Starts after the first block's 8-byte header and clears each 16-bit entry; type 0 is padding,
  // which a loader ignores. The directory and block sizes stay as they were, so the table is still
  // present. This suits a table of one block: the header of a second would be cleared too.
  for (uint32_t E = At + 8; E < At + Dir.Size; E += 2) Poke<uint16_t>(Bytes, E, 0);
  std::string Error;
  const auto Problems = CheckImage(*ParseImage(Bytes, Error), Symbols, Expect);
  // The first and last slots stand for the whole record.
  for (const char* Slot : {"Decode", "GetInfo"}) {
    bool Found = false;
    for (const std::string& P : Problems)
      Found |= P == std::string("ProducedLegacyRegion2.") + Slot +
                        " has no base relocation: it would point into the unrelocated image";
    EXPECT_TRUE(Found) << Slot;
  }
}

// Each operation's instruction budget, its longest path as the shared decoder finds it: the built
// image is within a budget of its own counts; a copy with GetInfo one instruction longer (its ret
// turned into a nop, then a ret in the padding after it) is over it, and one whose GetInfo jumps
// back to itself cannot be counted.
TEST_P(ImageCheck, RefusesAnOperationOverItsInstructionBudget) {
  const auto Code = OperationsCode(Built, Symbols, Expect);
  // Code runs parallel to RecordSlots, and the loop below pairs them by index.
  ASSERT_EQ(Code.size(), Expect.RecordSlots.size());
  std::vector<InstructionBudget> Budgets;
  for (size_t I = 0; I < Code.size(); ++I) {
    ASSERT_TRUE(Code[I] && Code[I]->LongestPath) << Expect.RecordSlots[I];
    // The limit is the operation's own count, leaving no slack: a single extra instruction goes
    // over it.
    Budgets.push_back({Expect.RecordSlots[I], *Code[I]->LongestPath});
  }
  EXPECT_EQ(CheckInstructionBudgets(Code, Expect, Budgets), std::vector<std::string>{});

  // Index 4 is GetInfo, the last slot. The reference points into Code, which must stay unchanged
  // while Ret is in use.
  const Instruction& Ret = Code[4]->Instructions.back();
  // rfind from position 0 tests for a prefix, so both "ret" and "retq" are accepted.
  ASSERT_EQ(Ret.Text.rfind("ret", 0), 0u) << Ret.Text;
  const uint32_t Rva = static_cast<uint32_t>(Ret.Address);
  const Section* Text = Built.SectionAt(Rva);
  const uint32_t At = Text->RawOffset + (Rva - Text->VirtualAddress);
  std::vector<uint8_t> Bytes = Built.Bytes;
  // The longer copy needs one spare byte after the ret. Requiring int3 there shows that the byte
  // belongs to no other operation, and also that the ret is a single byte long.
  ASSERT_EQ(Bytes[At + 1], 0xCC) << "GetInfo is followed by int3 padding";
  // The nop takes the place of the ret and the new ret follows it, so the path grows by exactly
  // one: a count of 12 would become 13 against a budget of 12.
  Bytes[At] = 0x90;
  Bytes[At + 1] = 0xC3;
  // The architecture in the name keeps the two instances of this test from writing to the same
  // file.
  const std::string Path = testing::TempDir() + "LegacyRegion2Bridge.over-budget." + GetParam().Arch + ".efi";
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Bytes.data()),
                                              static_cast<std::streamsize>(Bytes.size()));
  std::string Error;
  const auto Longer = ParseImage(Bytes, Error);
  ASSERT_TRUE(Longer) << Error;
  // A budget for a name that is no slot must be reported as well, not silently ignored.
  Budgets.push_back({"Lookup", 1});
  // The whole list is compared, so the order counts: the overrun first, then the unknown name. It
  // also shows that the other four operations stay within their budgets.
  EXPECT_EQ(CheckInstructionBudgets(OperationsCode(*Longer, Symbols, Expect), Expect, Budgets),
            (std::vector<std::string>{"GetInfo runs " + std::to_string(Budgets[4].Limit + 1) +
                                          " instructions on its longest path, over its budget of " +
                                          std::to_string(Budgets[4].Limit),
                                      "instruction budget for Lookup, which is no slot of ProducedLegacyRegion2"}));
  std::remove(Path.c_str());

  // jmp to itself over GetInfo's first instruction.
  Bytes = Built.Bytes;
  const uint32_t First = Text->RawOffset + (Code[4]->Instructions.front().Address - Text->VirtualAddress);
  // EB FE is a short jump with displacement -2, counted from the end of the two-byte instruction,
  // so it lands on its own first byte.
  Bytes[First] = 0xEB;
  Bytes[First + 1] = 0xFE;
  const auto Loops = ParseImage(Bytes, Error);
  ASSERT_TRUE(Loops) << Error;
  // Drops the Lookup budget, which would otherwise add a second message to the one expected below.
  Budgets.pop_back();
  const auto LoopCode = OperationsCode(*Loops, Symbols, Expect);
  EXPECT_EQ(CheckInstructionBudgets(LoopCode, Expect, Budgets),
            std::vector<std::string>{"the instructions of GetInfo cannot be counted: a path loops back to 0x" +
                                     Hex(Code[4]->Instructions.front().Address)});
}

// The lambda names each instance after its architecture, as in
// BothArchitectures/ImageCheck.BuiltDriverPasses/x64, instead of by its index.
INSTANTIATE_TEST_SUITE_P(BothArchitectures, ImageCheck, ::testing::ValuesIn(BuiltDrivers),
                         [](const auto& Info) { return std::string(Info.param.Arch); });

// The linker map is read as text from outside: a line that is not what a map holds gives no
// symbol, never an exception.
TEST(LinkerMap, ReadsSymbolsAndPassesOverMalformedLines) {
  // Against the base 0x140000000 used below, the address 0x140001010 gives the RVA 0x1010.
  const std::string Line = " 0001:00000010       DriverEntry                0000000140001010 f   entry.obj\n";
  // Without a usable base no address can become an RVA, so a bad base line yields no symbols even
  // when the symbol line is good. The 17-digit base would fit in 64 bits because of its leading
  // zeros, so its length alone must rule it out. In the last row the address is smaller than the
  // base, and subtracting would wrap around.
  const struct {
    const char* What;
    std::string Text;
    size_t Symbols;
  } Cases[] = {
      {"a symbol after the base", " Preferred load address is 0000000140000000\n" + Line, 1},
      {"no base", Line, 0},
      {"a base that is no number", " Preferred load address is zz\n" + Line, 0},
      {"a base of 17 digits", " Preferred load address is 00000001400000000\n" + Line, 0},
      {"a base followed by text", " Preferred load address is 140000000x\n" + Line, 0},
      {"an empty base", " Preferred load address is \n" + Line, 0},
      {"an address that is no number",
       " Preferred load address is 0000000140000000\n 0001:00000010 DriverEntry 00000001400010zz f a.obj\n", 0},
      {"an address below the base",
       " Preferred load address is 0000000140000000\n 0001:00000010 DriverEntry 0000000040001010 f a.obj\n", 0},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.What);
    const auto Symbols = ParseLinkerMap(C.Text);
    // An ASSERT, because the checks below index the first symbol.
    ASSERT_EQ(Symbols.size(), C.Symbols);
    if (C.Symbols == 1) {
      EXPECT_EQ(Symbols[0].Name, "DriverEntry");
      EXPECT_EQ(Symbols[0].Rva, 0x1010u);
    }
  }
}

// Disassembled from real images: the driver has no vector code, an image that uses SSE is refused.
TEST(VectorCode, RefusesAnImageWhoseCodeUsesSse) {
  for (const BuiltDriver& Driver : BuiltDrivers) {
    std::string Error;
    const auto Built = ParseImage(ReadFileBytes(Driver.ImagePath), Error);
    ASSERT_TRUE(Built) << Error;
    EXPECT_EQ(CheckNoVectorCode(*Built), std::vector<std::string>{}) << Driver.Arch;
  }
  for (const char* ProbePath : {SSE_PROBE_IMAGE, SSE_PROBE_IMAGE_IA32}) {
    std::string Error;
    const auto Probe = ParseImage(ReadFileBytes(ProbePath), Error);
    ASSERT_TRUE(Probe) << Error;
    const auto Problems = CheckNoVectorCode(*Probe);
    // Exactly one problem is expected for a probe image, and the assertion also guards the
    // indexing below.
    ASSERT_EQ(Problems.size(), 1u) << ProbePath;
    // The problem must quote the offending instruction as the decoder prints it, in AT&T syntax.
    EXPECT_NE(Problems[0].find(": xorps %xmm0, %xmm0"), std::string::npos) << Problems[0];
  }
}

// The shared decoder's classes, on encodings of each kind: vector registers, where control goes.
TEST(Decoder, VectorRegistersAndControlFlowAreRecognised) {
  using Flow = Instruction::Flow;
  const struct {
    std::vector<uint8_t> Bytes;
    const char* Text;
    // Wider than the xmm and ymm registers: MMX registers count, and so does ldmxcsr, which names
    // no vector register but loads the SSE control register.
    bool Vector;
    Flow Next;
  } Cases[] = {
      {{0x0F, 0x29, 0x44, 0x24, 0x20}, "movaps %xmm0, 0x20(%rsp)", true, Flow::Next},
      {{0xC5, 0xFE, 0x7F, 0x08}, "vmovdqu %ymm1, (%rax)", true, Flow::Next},
      {{0x0F, 0xAE, 0x54, 0x24, 0x04}, "ldmxcsr 4(%rsp)", true, Flow::Next},
      {{0x48, 0x0F, 0x7E, 0xC0}, "movd %mm0, %rax", true, Flow::Next},  // objdump spells it movq
      {{0x44, 0x89, 0xC1}, "movl %r8d, %ecx", false, Flow::Next},
      {{0xFF, 0xE0}, "jmpq *%rax", false, Flow::IndirectJump},
      {{0x48, 0xB8, 0x02, 0, 0, 0, 0, 0, 0, 0x80}, "movabsq $0x8000000000000002, %rax", false, Flow::Next},
      {{0x72, 0x02}, "jb 4", false, Flow::Branch},
      {{0xEB, 0x02}, "jmp 4", false, Flow::Jump},
      {{0xFF, 0x10}, "callq *(%rax)", false, Flow::Call},
      {{0xC3}, "retq", false, Flow::Return},
      {{0xCC}, "int3", false, Flow::Trap},
  };
  for (const auto& C : Cases) {
    // Decoding starts at address 0, which fixes the printed jump targets: 72 02 is two bytes long
    // and jumps two further, hence "jb 4".
    const auto Code = x86_decoder::DecodeSweep(x86_decoder::Mode::X64, C.Bytes, 0);
    // The bytes of a row must decode as one instruction, so a wrong length shows up here before
    // the text is compared.
    ASSERT_EQ(Code.size(), 1u) << C.Text;
    EXPECT_EQ(Code[0].Text, C.Text);
    EXPECT_EQ(Code[0].UsesVectorRegisters, C.Vector) << C.Text;
    EXPECT_EQ(Code[0].Next, C.Next) << C.Text;
  }
}

}  // namespace

namespace {

// The signed driver against its unsigned original, for each architecture.
struct SignedDriver {
  const char* Arch;
  const char* SignedPath;
  const char* UnsignedPath;
};
const SignedDriver SignedDrivers[] = {{"x64", BRIDGE_SIGNED_IMAGE, BRIDGE_IMAGE},
                                      {"ia32", BRIDGE_SIGNED_IMAGE_IA32, BRIDGE_IMAGE_IA32}};

// Holds both parsed images, so that each test can compare the signed file, or an altered copy of
// it, with the unsigned build.
class SignatureCheck : public ::testing::TestWithParam<SignedDriver> {
 protected:
  void SetUp() override {
    std::string Error;
    auto S = ParseImage(ReadFileBytes(GetParam().SignedPath), Error);
    auto U = ParseImage(ReadFileBytes(GetParam().UnsignedPath), Error);
    ASSERT_TRUE(S && U) << Error;
    Signed = *S;
    Unsigned = *U;
  }
  // Bytes must still parse as an image, since the result is used directly; the faults below leave
  // the headers that locate the sections and the certificate alone.
  std::vector<std::string> CheckBytes(const std::vector<uint8_t>& Bytes) {
    std::string Error;
    return CheckSignature(*ParseImage(Bytes, Error), Unsigned);
  }
  Image Signed, Unsigned;
};

TEST_P(SignatureCheck, SignedDriverPasses) {
  EXPECT_EQ(CheckSignature(Signed, Unsigned), std::vector<std::string>{});
  // An unsigned image compared with itself has no differing body, so the absent certificate table
  // is the single problem.
  EXPECT_EQ(CheckSignature(Unsigned, Unsigned), std::vector<std::string>{"no certificate table: the image is not signed"});
}

TEST_P(SignatureCheck, RefusesABrokenContainerOrAnAlteredBody) {
  // Unlike other directories, the certificate table is located by file offset, although the field
  // is called Rva. It therefore indexes Bytes directly, with no section translation.
  const uint32_t Cert = Signed.Directories[DirCertificate].Rva;
  // WIN_CERTIFICATE starts with a 4-byte length, followed by the 16-bit revision at + 4 and the
  // 16-bit type at + 6. The extra byte leaves the table ending one byte before the file does. XOR
  // with 0xFF changes the byte at 0x400 whatever its value.
  const std::pair<void (*)(std::vector<uint8_t>&, uint32_t), const char*> Faults[] = {
      {[](auto& B, uint32_t C) { Poke<uint16_t>(B, C + 4, 0x0100); }, "WIN_CERTIFICATE revision is 0x100, want 0x200"},
      {[](auto& B, uint32_t C) { Poke<uint16_t>(B, C + 6, 0x0EF1); }, "WIN_CERTIFICATE type is 0xEF1, want PKCS#7 signed data (0x2)"},
      {[](auto& B, uint32_t) { B.push_back(0); }, "certificate table does not end the file"},
      {[](auto& B, uint32_t) { B[0x400] ^= 0xFF; }, "the signed image differs from the unsigned one at 0x400"},
  };
  for (const auto& [Apply, Refusal] : Faults) {
    std::vector<uint8_t> Bytes = Signed.Bytes;
    Apply(Bytes, Cert);
    const auto Problems = CheckBytes(Bytes);
    // The complete message must be present, not just a part of it, though other problems may
    // accompany it.
    EXPECT_NE(std::find(Problems.begin(), Problems.end(), Refusal), Problems.end()) << Refusal;
  }
}

// The prefix can be the same as for ImageCheck because the suite name is also part of the full
// test name.
INSTANTIATE_TEST_SUITE_P(BothArchitectures, SignatureCheck, ::testing::ValuesIn(SignedDrivers),
                         [](const auto& Info) { return std::string(Info.param.Arch); });

}  // namespace
