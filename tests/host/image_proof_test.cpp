// The proof of the driver's machine code: the built image is proven; each assumption it makes is
// needed; mutated copies of the built image get the verdict they must get; a failed proof says
// where and why; an image the proof cannot read is refused in one line.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <stdexcept>

#include "test_files.h"
#include "operation_proof.h"
#include "tool_run.h"

using namespace image_proof;
using pe_image::Image;
using pe_image::Symbol;

namespace {


// Checks the proof by its verdicts: the built x86-64 and IA32 drivers must be proven, and patched
// copies must be refuted, found beyond the model or, where the change keeps the meaning, still
// proven. BuiltImage loads a driver, finds instructions by decoding them and patches a copy of the
// file's bytes; its Prove parses those bytes anew and proves one operation. The mutation tables
// pair a patch with the verdict and the text the explanation must contain. The last tests run the
// real tool on patched files and check its status and messages.
size_t OperationIndex(const std::string& Name) {
  return static_cast<size_t>(std::find(OperationNames.begin(), OperationNames.end(), Name) - OperationNames.begin());
}

// An instruction of the image, where it lies in the file.
struct Located {
  Instruction I;
  // Patches are written at this file offset, while decoding and displacements work with the RVA in
  // I.
  size_t Offset = 0;  // of its first byte in the file
};

// A copy of a built driver (x86-64 unless named), its operations decoded, to be patched and proven.
class BuiltImage {
 public:
  // Throws rather than asserts, as a constructor cannot return early and nothing works without a
  // located layout. Img is filled before LocateOperations reads it, and Bytes starts as a copy of
  // the file's bytes.
  explicit BuiltImage(const char* ImagePath = BRIDGE_IMAGE, const char* MapPath = BRIDGE_MAP) {
    std::string Error;
    auto Parsed = pe_image::ParseImage(ReadFileBytes(ImagePath), Error);
    if (!Parsed) throw std::runtime_error(Error);
    Img = std::move(*Parsed);
    const auto Map = ReadFileBytes(MapPath);
    Symbols = pe_image::ParseLinkerMap(std::string(Map.begin(), Map.end()));
    auto L = LocateOperations(Img, Symbols, Error);
    if (!L) throw std::runtime_error(Error);
    Layout = std::move(*L);
    Bytes = Img.Bytes;
  }

  // The operation's instructions, decoded from its first to the int3 padding after it.
  std::vector<Located> Code(const std::string& Operation) const {
    // OperationIndex answers a name that is not listed with OperationNames.size(), so Operation
    // must be one of the listed names.
    std::vector<Located> Out;
    const Decoder D(Layout.Code.Width);
    const pe_image::Section* S = Img.SectionAt(Layout.OperationRvas[OperationIndex(Operation)]);
    for (uint64_t Rva = Layout.OperationRvas[OperationIndex(Operation)];;) {
      std::string Error;
      const auto At = Layout.Code.At(Rva);
      if (!At) break;
      // An x86 instruction is at most 15 bytes long, so the decoder is never given more than that,
      // and less near the end of the code.
      auto I = D.Decode(At->first(std::min<size_t>(At->size(), 15)), Rva, Error);
      if (!I || I->Id == X86_INS_INT3) break;
      // Taken before the push below moves the instruction out of I.
      Rva = I->End();
      // Turns the RVA into a file offset through the section: with raw data at 0x400 for virtual
      // address 0x1000, an instruction at 0x1010 lies at 0x410 in the file.
      Out.push_back({std::move(*I), S->RawOffset + (I->Rva - S->VirtualAddress)});
    }
    return Out;
  }

  // The first instruction of the operation that Match picks; fails the test when there is none.
  Located Find(const std::string& Operation, const std::function<bool(const Instruction&)>& Match) const {
    for (const Located& L : Code(Operation))
      if (Match(L.I)) return L;
    // Marks the test as failed but does not stop it; the caller goes on with an empty Located
    // whose offset is 0.
    ADD_FAILURE() << "no such instruction in " << Operation;
    return {};
  }

  // Overwrites in place and never resizes Bytes, so every later instruction keeps its address and
  // the linker map's symbols still hold.
  void Write(size_t Offset, std::initializer_list<uint8_t> New) {
    std::copy(New.begin(), New.end(), Bytes.begin() + static_cast<ptrdiff_t>(Offset));
  }
  template <typename T>
  void Poke(size_t Offset, T Value) {
    // Copies the value in the host's byte order; the PE fields it is used on are little-endian.
    std::memcpy(Bytes.data() + Offset, &Value, sizeof Value);
  }
  // Over the instruction's immediate or displacement, in place.
  void SetImmediate(const Located& L, int64_t Value) {
    ASSERT_NE(L.I.Detail.encoding.imm_offset, 0) << L.I.Text;
    // Copies just the low imm_size bytes of Value, so Value has to fit the encoded field. An
    // offset of 0 means the instruction has no immediate, which the assertion above rules out.
    std::memcpy(Bytes.data() + L.Offset + L.I.Detail.encoding.imm_offset, &Value, L.I.Detail.encoding.imm_size);
  }
  void SetDisplacement(const Located& L, int64_t Value) {
    ASSERT_NE(L.I.Detail.encoding.disp_offset, 0) << L.I.Text;
    // As for immediates, the field keeps its size: 24 in a one-byte displacement writes 0x18, and
    // the instruction's length does not change.
    std::memcpy(Bytes.data() + L.Offset + L.I.Detail.encoding.disp_offset, &Value, L.I.Detail.encoding.disp_size);
  }
  // Fills the instruction's whole length with one-byte nops, so control falls through to the next
  // one and no address moves.
  void Nop(const Located& L) { std::fill_n(Bytes.begin() + static_cast<ptrdiff_t>(L.Offset), L.I.Bytes.size(), 0x90); }

  // The operation proven on the (patched) bytes.
  OperationResult Prove(const std::string& Operation, const ProofOptions& Options = {}) const {
    std::string Error;
    // Parses the patched bytes from scratch, so the proof sees the patch and not the layout found
    // in the constructor. Symbols can be reused because patches leave every address where it was.
    const auto Patched = pe_image::ParseImage(Bytes, Error);
    OperationResult Unread;
    // The answer when the patched image cannot be read or its operations cannot be located; the
    // explanation then holds the reader's error.
    Unread.Operation = Operation;
    Unread.Explanation = Error;
    if (!Patched) return Unread;
    const auto L = LocateOperations(*Patched, Symbols, Error);
    Unread.Explanation = Error;
    if (!L) return Unread;
    return ProveOperation(*L, OperationIndex(Operation), Options);
  }

  // Img and Layout stay as built, whatever is patched into Bytes. Code and Find therefore describe
  // the unpatched instructions, and several can be looked up and patched in any order.
  Image Img;
  std::vector<Symbol> Symbols;
  DriverLayout Layout;
  std::vector<uint8_t> Bytes;
};

bool Is(const Instruction& I, unsigned Id) { return I.Id == Id; }
bool HasImmediate(const Instruction& I, int64_t Value) {
  for (int N = 0; N < I.Detail.op_count; ++N)
    if (I.Detail.operands[N].type == X86_OP_IMM && I.Detail.operands[N].imm == Value) return true;
  return false;
}
// Matches any memory operand with this base and displacement, stores as well as loads; ReadsMemory
// below narrows it to a load into one register.
bool ReadsMemoryAt(const Instruction& I, x86_reg Base, int64_t Disp) {
  for (int N = 0; N < I.Detail.op_count; ++N) {
    const cs_x86_op& Op = I.Detail.operands[N];
    if (Op.type == X86_OP_MEM && Op.mem.base == Base && Op.mem.disp == Disp) return true;
  }
  return false;
}
bool IsRipRelative(const Instruction& I) {
  for (int N = 0; N < I.Detail.op_count; ++N)
    if (I.Detail.operands[N].type == X86_OP_MEM && I.Detail.operands[N].mem.base == X86_REG_RIP) return true;
  return false;
}
// Operand 0 is the destination here, so a load through Base does not match.
bool StoresTo(const Instruction& I, x86_reg Base) {
  return I.Id == X86_INS_MOV && I.Detail.operands[0].type == X86_OP_MEM && I.Detail.operands[0].mem.base == Base;
}

// LegacyRangeLast is the last address inside the region, hence the + 1.
constexpr int64_t RegionSize = static_cast<int64_t>(LegacyRangeLast + 1 - LegacyRangeFirst);

BuiltImage BuiltIa32() { return BuiltImage(BRIDGE_IMAGE_IA32, BRIDGE_MAP_IA32); }

TEST(ImageProof, BuiltDriversAreProven) {
  for (const BuiltImage& Built : {BuiltImage(), BuiltIa32()}) {
    // An empty Error means the image could be read and its operations found. It is checked first,
    // since the verdicts mean nothing otherwise.
    const ImageResult Result = ProveImage(Built.Img, Built.Symbols, {});
    ASSERT_EQ(Result.Error, "");
    ASSERT_EQ(Result.Operations.size(), OperationNames.size());
    for (const OperationResult& R : Result.Operations)
      EXPECT_EQ(R.Result, Verdict::Proven) << R.Explanation;
    EXPECT_TRUE(Result.Proven());
  }
}

// Each assumption, dropped, leaves a counterexample. The built Decode reads the consumed
// reference before it stores and stores nothing on its stack, so those two are shown on copies
// of it that do: one that stores before it reads, one that saves a callee-saved register.
TEST(ImageProof, EveryAssumptionIsNeeded) {
  BuiltImage Image;
  // The bytes of the stack an operation may use: its own frame below rsp, the return address, the
  // home area and the 8-byte slot of the fifth argument.
  const uint64_t Window = OwnFrameBytes + ReturnAddressBytes + HomeAreaBytes + 8;

  ProofOptions NoStackWindow;
  NoStackWindow.Assume.GranularityOutsideStackWindow = false;
  OperationResult R = Image.Prove("Decode", NoStackWindow);
  ASSERT_EQ(R.Result, Verdict::Refuted) << R.Explanation;
  // True when the four bytes at R9 overlap the window, in unsigned arithmetic. With the window
  // starting at W, R9 = W - 3 gives 0 and passes with one byte inside, while R9 = W - 4 wraps to a
  // huge number and fails.
  EXPECT_LT(R.Example->R9 - (R.Example->Rsp - OwnFrameBytes) + 3, Window + 3) << R.Explanation;

  ProofOptions NoOwnCode;
  NoOwnCode.Assume.GranularityOutsideOwnCode = false;
  R = Image.Prove("Decode", NoOwnCode);
  ASSERT_EQ(R.Result, Verdict::Refuted) << R.Explanation;
  // The counterexample has to be the store hitting the operation's own code, not some other check
  // that happens to fail.
  EXPECT_NE(R.Explanation.find("own instructions intact"), std::string::npos) << R.Explanation;

  // Storing first: the reference is loaded after the store to *Granularity.
  BuiltImage StoresFirst;
  const Located Load = StoresFirst.Find("Decode", IsRipRelative);
  const Located Store = StoresFirst.Find("Decode", [](const Instruction& I) { return StoresTo(I, X86_REG_R9); });
  // The swap below copies the two instructions as one block, which is right only while they lie
  // side by side.
  ASSERT_EQ(Load.I.End(), Store.I.Rva) << "the load of the reference right before the store";
  std::vector<uint8_t> Swapped(Store.I.Bytes);
  Swapped.insert(Swapped.end(), Load.I.Bytes.begin(), Load.I.Bytes.end());
  std::copy(Swapped.begin(), Swapped.end(), StoresFirst.Bytes.begin() + static_cast<ptrdiff_t>(Load.Offset));
  const Located Moved{Load.I, Load.Offset + Store.I.Bytes.size()};
  // The load now ends later by the store's length, and a rip-relative displacement counts from the
  // end, so it shrinks by as much. With a seven-byte store, 0x1779 would become 0x1772 and reach
  // the same reference.
  StoresFirst.SetDisplacement(Moved, Load.I.Detail.disp - static_cast<int64_t>(Store.I.Bytes.size()));
  R = StoresFirst.Prove("Decode");
  ASSERT_EQ(R.Result, Verdict::Refuted) << R.Explanation;
  // The same overlap test as for the stack window, here for four stored bytes against the eight of
  // the reference.
  EXPECT_LT(R.Example->R9 + 3 - (R.Example->Base + Image.Layout.ReferenceRva), 8u + 3)
      << "Granularity over the reference: " << R.Explanation;
  ProofOptions OutsideReference;
  // Off by default, as the proof just above was refuted without it. The built Decode does not need
  // it, because it loads the reference before storing.
  OutsideReference.Assume.GranularityOutsideReference = true;
  R = StoresFirst.Prove("Decode", OutsideReference);
  EXPECT_EQ(R.Result, Verdict::Proven) << "the assumption is enough for such code: " << R.Explanation;

  // A saved register: push rbx; movabs $EFI_UNSUPPORTED, %rax; pop rbx; ret, over GetInfo and
  // its padding.
  BuiltImage Saves;
  const Located First = Saves.Code("GetInfo").front();
  // Thirteen bytes: the push, a ten-byte movabs, the pop and the ret. The push stores below the
  // entry rsp and the pop restores rbx, so the only trace is that stack store.
  Saves.Write(First.Offset, {0x53, 0x48, 0xB8, 0x03, 0, 0, 0, 0, 0, 0, 0x80, 0x5B, 0xC3});
  R = Saves.Prove("GetInfo");
  EXPECT_EQ(R.Result, Verdict::Proven) << R.Explanation;
  ProofOptions StackObservable;
  // Now the saved rbx counts as a store the caller could see, and the code that was just proven
  // has to be refuted for it.
  StackObservable.Assume.OwnStackStoresUnobservable = false;
  R = Saves.Prove("GetInfo", StackObservable);
  ASSERT_EQ(R.Result, Verdict::Refuted) << R.Explanation;
  EXPECT_NE(R.Explanation.find("observable stores"), std::string::npos) << R.Explanation;
  EXPECT_EQ(Image.Prove("Decode", StackObservable).Result, Verdict::Proven) << "the built Decode stores nothing on its stack";
}

// Mutated copies of the built image, patched where decoding finds the instruction, and the
// verdict each must get. Refuted ones also name a check the counterexample breaks.
struct Mutation {
  const char* Name;
  const char* Operation;
  // A plain function pointer, so the lambdas in the tables may not capture anything.
  void (*Apply)(BuiltImage&);
  Verdict Want;
  // Text the explanation of a refutation must contain. It is left out where a row does not tie the
  // mutation to one particular check.
  const char* Breaks = "";
};

bool IsEndBound(const Instruction& I) { return Is(I, X86_INS_CMP) && HasImmediate(I, RegionSize); }
// The lea computes an address minus LegacyRangeFirst, the offset into the region, by adding the
// negated constant as its displacement.
bool IsOffset(const Instruction& I) { return Is(I, X86_INS_LEA) && I.Detail.operands[1].mem.disp == -int64_t{LegacyRangeFirst}; }

// Each patch keeps the instruction's length. Short conditional jumps differ only in their first
// byte, so 0x77 (ja) can become 0x73 (jae) or 0x7F (jg) with the target untouched, and EB FE is a
// jump to itself.
const Mutation Mutations[] = {
    {"the region's first address one higher", "Lock",
     [](BuiltImage& B) { B.SetDisplacement(B.Find("Lock", IsOffset), -int64_t{LegacyRangeFirst} - 1); },
     Verdict::Refuted, "ends in "},
    {"the region's first address one lower", "UnLock",
     [](BuiltImage& B) { B.SetDisplacement(B.Find("UnLock", IsOffset), -int64_t{LegacyRangeFirst} + 1); },
     Verdict::Refuted, "ends in "},
    {"the end bound one higher", "Decode",
     [](BuiltImage& B) { B.SetImmediate(B.Find("Decode", IsEndBound), RegionSize + 1); }, Verdict::Refuted,
     "ends in ret"},
    {"the end bound one lower", "BootLock",
     [](BuiltImage& B) {
       // BootLock compares against RegionSize + 1, which with a strict test admits the same sums
       // as "at most RegionSize". One lower, a range that ends exactly at the region's end changes
       // sides.
       B.SetImmediate(B.Find("BootLock", [](auto& I) { return Is(I, X86_INS_CMP) && HasImmediate(I, RegionSize + 1); }),
                      RegionSize);
     },
     Verdict::Refuted, "status in rax"},
    {"ja for jae", "Decode",
     [](BuiltImage& B) { B.Write(B.Find("Decode", [](auto& I) { return Is(I, X86_INS_JA); }).Offset, {0x73}); },
     Verdict::Refuted},
    {"jbe for jb", "Lock",
     [](BuiltImage& B) { B.Write(B.Find("Lock", [](auto& I) { return Is(I, X86_INS_JBE); }).Offset, {0x72}); },
     Verdict::Refuted},
    {"a 32-bit add for the 64-bit one", "Decode",
     [](BuiltImage& B) {
       // Without the wide add the carry out of bit 31 is lost: offset 0x10 plus length 0xFFFFFFF8
       // gives 8 instead of 0x100000008, and a range far past the end looks small.
       const Located Add = B.Find("Decode", [](auto& I) { return Is(I, X86_INS_ADD); });
       B.Write(Add.Offset, {0x40});  // REX without W: addl %eax, %ecx
     },
     Verdict::Refuted, "ends in ret"},
    {"Lock through UnLock's slot", "Lock",
     [](BuiltImage& B) {
       // The consumed record has 8-byte slots: Lock at 8, BootLock at 16 and UnLock at 24.
       B.SetDisplacement(B.Find("Lock", [](auto& I) { return ReadsMemoryAt(I, X86_REG_RCX, 8); }), 24);
     },
     Verdict::Refuted, "jump target"},
    {"UnLock through BootLock's slot", "UnLock",
     [](BuiltImage& B) {
       B.SetDisplacement(B.Find("UnLock", [](auto& I) { return ReadsMemoryAt(I, X86_REG_RCX, 24); }), 16);
     },
     Verdict::Refuted, "jump target"},
    {"the Granularity store removed", "Decode",
     [](BuiltImage& B) { B.Nop(B.Find("Decode", [](auto& I) { return StoresTo(I, X86_REG_R9); })); },
     Verdict::Refuted, "observable stores"},
    {"Granularity set to 1", "Decode",
     [](BuiltImage& B) { B.SetImmediate(B.Find("Decode", [](auto& I) { return StoresTo(I, X86_REG_R9); }), 1); },
     Verdict::Refuted, "observable stores"},
    {"the null check removed", "Decode",
     [](BuiltImage& B) { B.Nop(B.Find("Decode", [](auto& I) { return Is(I, X86_INS_JE); })); }, Verdict::Refuted},
    {"On read from the home area", "Decode",
     [](BuiltImage& B) {
       // At entry the return address takes rsp to rsp + 7 and the home area the 32 bytes after it,
       // so 40 is the first stack argument and 32 still home area.
       B.SetDisplacement(B.Find("Decode", [](auto& I) { return ReadsMemoryAt(I, X86_REG_RSP, 40); }), 32);
     },
     Verdict::Refuted, "r9"},
    {"ret for the tail jump", "Lock",
     [](BuiltImage& B) {
       // Covers the three bytes of the register jump: a ret, then nops that are not reached.
       B.Write(B.Find("Lock", [](auto& I) { return Is(I, X86_INS_JMP); }).Offset, {0xC3, 0x90, 0x90});
     },
     Verdict::Refuted, "ends in a tail jump"},
    {"On carried in r12, a callee-saved register", "Decode",
     [](BuiltImage& B) {
       const Located Load = B.Find("Decode", [](auto& I) { return ReadsMemoryAt(I, X86_REG_RSP, 40); });
       // The later move that hands On over in r9. Both moves are rewritten, so the value still
       // arrives, and the one thing broken is r12, which the caller expects unchanged.
       const Located Pass = B.Find("Decode", [](auto& I) {
         return Is(I, X86_INS_MOV) && I.Detail.operands[0].type == X86_OP_REG && I.Detail.operands[0].reg == X86_REG_R9;
       });
       B.Write(Load.Offset, {0x4C, 0x8B, 0x64, 0x24, 0x28});  // movq 40(%rsp), %r12
       B.Write(Pass.Offset, {0x4D, 0x89, 0xE1});              // movq %r12, %r9
     },
     Verdict::Refuted, "r12 preserved"},
    {"an instruction the model does not know", "BootLock",
     [](BuiltImage& B) {
       const Located First = B.Code("BootLock").front();
       // The instruction may be longer than the two bytes of cpuid; the nops keep what remains of
       // it decodable.
       B.Nop(First);
       B.Write(First.Offset, {0x0F, 0xA2});  // cpuid
     },
     Verdict::NotModelled},
    {"a path that never ends", "GetInfo",
     [](BuiltImage& B) { B.Write(B.Code("GetInfo").front().Offset, {0xEB, 0xFE}); }, Verdict::Unbounded},
    // The sum compared is below 2^33, so a signed comparison decides as the unsigned one does.
    {"ja as jg", "Decode",
     [](BuiltImage& B) { B.Write(B.Find("Decode", [](auto& I) { return Is(I, X86_INS_JA); }).Offset, {0x7F}); },
     Verdict::Proven},
    {"jbe as jle", "UnLock",
     [](BuiltImage& B) { B.Write(B.Find("UnLock", [](auto& I) { return Is(I, X86_INS_JBE); }).Offset, {0x7E}); },
     Verdict::Proven},
    {"cmovae as cmovge", "BootLock",
     [](BuiltImage& B) {
       // The condition is in the third byte, after the REX prefix and 0x0F: 0x43 is cmovae and
       // 0x4D cmovge.
       B.Write(B.Find("BootLock", [](auto& I) { return Is(I, X86_INS_CMOVAE); }).Offset + 2, {0x4D});
     },
     Verdict::Proven},
};

TEST(ImageProof, MutatedImagesGetTheirVerdicts) {
  const BuiltImage Built;
  for (const Mutation& M : Mutations) {
    // A fresh copy for each row, so patches do not add up.
    BuiltImage Copy(Built);
    M.Apply(Copy);
    // Catches a patch that writes what was already there, which would otherwise prove or refute
    // the unpatched image under the mutation's name.
    ASSERT_NE(Copy.Bytes, Built.Bytes) << M.Name;
    const OperationResult R = Copy.Prove(M.Operation);
    // Compared as text, so a failure prints the names of the two verdicts; the std::string makes
    // it a comparison of contents rather than of pointers.
    EXPECT_EQ(VerdictName(R.Result), std::string(VerdictName(M.Want))) << M.Name << "\n" << R.Explanation;
    if (M.Want == Verdict::Refuted) {
      EXPECT_TRUE(R.Example.has_value()) << M.Name;
      // The right verdict alone is not enough: the counterexample must break the check this patch
      // was meant to break.
      EXPECT_NE(R.Explanation.find(M.Breaks), std::string::npos) << M.Name << "\n" << R.Explanation;
    }
  }
}

// IA32 code pushes its call's arguments before it calls: without the assumption that the stack
// lies apart from the reference and the consumed record, or with those stores observable, Lock
// has a counterexample; without those about Granularity, Decode has one.
TEST(ImageProof, Ia32AssumptionsAreNeeded) {
  const BuiltImage Image = BuiltIa32();
  ProofOptions StackOverConsumed;
  // The consumed record may now overlap the stack slots Lock writes before it loads its jump
  // target, so those stores can change the target.
  StackOverConsumed.Assume.StackApartFromConsumed = false;
  OperationResult R = Image.Prove("Lock", StackOverConsumed);
  ASSERT_EQ(R.Result, Verdict::Refuted) << R.Explanation;
  ProofOptions StackObservable;
  StackObservable.Assume.OwnStackStoresUnobservable = false;
  R = Image.Prove("Lock", StackObservable);
  ASSERT_EQ(R.Result, Verdict::Refuted) << R.Explanation;
  EXPECT_NE(R.Explanation.find("observable stores"), std::string::npos) << R.Explanation;
  // The same option leaves GetInfo proven, which shows that Lock's refutation comes from its stack
  // stores and not from the option itself.
  EXPECT_EQ(Image.Prove("GetInfo", StackObservable).Result, Verdict::Proven) << "GetInfo stores nothing";

  // Decode's Granularity, as on x86-64.
  ProofOptions NoStackWindow;
  NoStackWindow.Assume.GranularityOutsideStackWindow = false;
  EXPECT_EQ(Image.Prove("Decode", NoStackWindow).Result, Verdict::Refuted);
  ProofOptions NoOwnCode;
  // The store through Granularity may now land on Decode's own instructions, as in the x86-64
  // case.
  NoOwnCode.Assume.GranularityOutsideOwnCode = false;
  R = Image.Prove("Decode", NoOwnCode);
  ASSERT_EQ(R.Result, Verdict::Refuted) << R.Explanation;
  EXPECT_NE(R.Explanation.find("own instructions intact"), std::string::npos) << R.Explanation;
}

bool ReadsMemory(const Instruction& I, x86_reg Base, int64_t Disp, x86_reg Into) {
  return Is(I, X86_INS_MOV) && I.Detail.operands[0].type == X86_OP_REG && I.Detail.operands[0].reg == Into &&
         ReadsMemoryAt(I, Base, Disp);
}
bool IsIa32Offset(const Instruction& I) {
  return Is(I, X86_INS_LEA) && I.Detail.operands[1].mem.disp == -int64_t{LegacyRangeFirst};
}
bool PushesRegister(const Instruction& I, x86_reg Register) {
  return Is(I, X86_INS_PUSH) && I.Detail.operands[0].type == X86_OP_REG && I.Detail.operands[0].reg == Register;
}

// The same kinds of fault in copies of the built IA32 image, each refuted with a counterexample
// that breaks the named check.
const Mutation Ia32Mutations[] = {
    {"the region's first address one higher", "Lock",
     [](BuiltImage& B) { B.SetDisplacement(B.Find("Lock", IsIa32Offset), -int64_t{LegacyRangeFirst} - 1); },
     Verdict::Refuted, "status in eax"},
    {"the region's first address one lower", "UnLock",
     [](BuiltImage& B) { B.SetDisplacement(B.Find("UnLock", IsIa32Offset), -int64_t{LegacyRangeFirst} + 1); },
     Verdict::Refuted, "status in eax"},
    {"the end bound one higher", "Decode",
     [](BuiltImage& B) {
       // One higher lets a range that ends one byte past the region through, so Decode makes the
       // call where it should refuse, and the status in eax differs.
       B.SetImmediate(B.Find("Decode", [](auto& I) { return Is(I, X86_INS_CMP) && HasImmediate(I, RegionSize); }),
                      RegionSize + 1);
     },
     Verdict::Refuted, "status in eax"},
    {"the end bound one lower", "Lock",
     [](BuiltImage& B) {
       B.SetImmediate(B.Find("Lock", [](auto& I) { return Is(I, X86_INS_CMP) && HasImmediate(I, RegionSize); }),
                      RegionSize - 1);
     },
     Verdict::Refuted, "exactly one call"},
    {"jae for ja, the comparison turned", "UnLock",
     [](BuiltImage& B) { B.Write(B.Find("UnLock", [](auto& I) { return Is(I, X86_INS_JA); }).Offset, {0x73}); },
     Verdict::Refuted},
    {"jae for ja", "Decode",
     [](BuiltImage& B) { B.Write(B.Find("Decode", [](auto& I) { return Is(I, X86_INS_JA); }).Offset, {0x73}); },
     Verdict::Refuted},
    {"setb for setae", "BootLock",
     [](BuiltImage& B) {
       // The condition of a setcc is in its second byte, after 0x0F: 0x93 is setae and 0x92 setb.
       B.Write(B.Find("BootLock", [](auto& I) { return Is(I, X86_INS_SETAE); }).Offset + 1, {0x92});
     },
     Verdict::Refuted, "status in eax"},
    {"the carry out of the sum ignored", "Lock",
     [](BuiltImage& B) { B.Nop(B.Find("Lock", [](auto& I) { return Is(I, X86_INS_JB); })); }, Verdict::Refuted},
    {"Lock through UnLock's slot", "Lock",
     [](BuiltImage& B) { B.SetDisplacement(B.Find("Lock", [](auto& I) { return Is(I, X86_INS_CALL) && ReadsMemoryAt(I, X86_REG_EDX, 4); }), 12); },
     Verdict::Refuted, "call target"},
    {"UnLock through BootLock's slot", "UnLock",
     [](BuiltImage& B) { B.SetDisplacement(B.Find("UnLock", [](auto& I) { return Is(I, X86_INS_CALL) && ReadsMemoryAt(I, X86_REG_EDX, 12); }), 8); },
     Verdict::Refuted, "call target"},
    {"Start passed for the consumed record", "Lock",
     [](BuiltImage& B) { B.Write(B.Find("Lock", [](auto& I) { return PushesRegister(I, X86_REG_EDX); }).Offset, {0x50}); },
     Verdict::Refuted, "the call's [esp+4], the consumed record"},
    {"Length passed for Granularity", "UnLock",
     [](BuiltImage& B) { B.SetDisplacement(B.Find("UnLock", [](auto& I) { return Is(I, X86_INS_PUSH) && ReadsMemoryAt(I, X86_REG_ESP, 16); }), 12); },
     Verdict::Refuted, "the call's [esp+16], Granularity"},
    {"the call's arguments left on the stack", "UnLock",
     [](BuiltImage& B) { B.SetImmediate(B.Find("UnLock", [](auto& I) { return Is(I, X86_INS_ADD) && HasImmediate(I, 16); }), 12); },
     Verdict::Refuted, "esp restored"},
    {"ebx popped into ecx after the call", "Decode",
     [](BuiltImage& B) {
       // ecx is a scratch register, so overwriting it breaks no rule, and the lost restore of ebx
       // is the sole fault the proof can name.
       B.Write(B.Find("Decode", [](auto& I) { return Is(I, X86_INS_POP) && I.Detail.operands[0].reg == X86_REG_EBX; }).Offset,
               {0x59});
     },
     Verdict::Refuted, "ebx preserved"},
    {"the return value altered after the call", "Decode",
     [](BuiltImage& B) {
       // The jump over the refusal's status removed: the call's eax is overwritten with it.
       B.Nop(B.Find("Decode", [](auto& I) { return Is(I, X86_INS_JMP); }));
     },
     Verdict::Refuted, "status in eax, the call's"},
    {"Granularity passed for On", "Decode",
     [](BuiltImage& B) { B.SetDisplacement(B.Find("Decode", [](auto& I) { return ReadsMemory(I, X86_REG_ESP, 0x20, X86_REG_ESI); }), 0x1C); },
     Verdict::Refuted, "On"},
    {"the Granularity store removed", "Decode",
     [](BuiltImage& B) { B.Nop(B.Find("Decode", [](auto& I) { return StoresTo(I, X86_REG_EDX); })); },
     Verdict::Refuted, "observable stores before the call"},
    {"the call's status replaced", "Lock",
     [](BuiltImage& B) {
       // The call itself made a two-byte xor of eax and a nop: eax is then no status of the callee's.
       B.Write(B.Find("Lock", [](auto& I) { return Is(I, X86_INS_CALL); }).Offset, {0x31, 0xC0, 0x90});
     },
     Verdict::Refuted, "exactly one call"},
};

TEST(ImageProof, MutatedIa32ImagesGetTheirVerdicts) {
  const BuiltImage Built = BuiltIa32();
  for (const Mutation& M : Ia32Mutations) {
    BuiltImage Copy(Built);
    M.Apply(Copy);
    // As in the x86-64 test, a patch that changes nothing must not count as a tested mutation.
    ASSERT_NE(Copy.Bytes, Built.Bytes) << M.Name;
    const OperationResult R = Copy.Prove(M.Operation);
    EXPECT_EQ(VerdictName(R.Result), std::string(VerdictName(M.Want))) << M.Name << "\n" << R.Explanation;
    if (M.Want == Verdict::Refuted) {
      EXPECT_TRUE(R.Example.has_value()) << M.Name;
      EXPECT_NE(R.Explanation.find(M.Breaks), std::string::npos) << M.Name << "\n" << R.Explanation;
    }
  }
}

// The real tool, its stdout and stderr kept in files of the running test's own: tests run in
// parallel.
ToolRun RunImageProof(const std::vector<std::string>& Arguments) {
  // Named after the running test, so this may be called only from inside a test: outside one,
  // current_test_info() returns null.
  const std::string Base = testing::TempDir() + "image_proof." + testing::UnitTest::GetInstance()->current_test_info()->name();
  return RunTool(IMAGE_PROOF, Arguments, {}, Base + ".stderr", Base + ".stdout");
}

TEST(ImageProofTool, AFailedProofNamesTheOperationPathCounterexampleAndOutcomes) {
  BuiltImage Copy;
  // The patched copy stores 1 through Granularity where 0 is expected, a fault that shows in the
  // store alone and leaves the jump target and the path as they are.
  Copy.SetImmediate(Copy.Find("Decode", [](auto& I) { return StoresTo(I, X86_REG_R9); }), 1);
  const std::string Path = testing::TempDir() + "LegacyRegion2Bridge.stores-one.efi";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before the tool opens it.
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Copy.Bytes.data()),
                                              static_cast<std::streamsize>(Copy.Bytes.size()));
  const ToolRun R = RunImageProof({"--image", Path, "--map", BRIDGE_MAP});
  EXPECT_EQ(R.Status, 1);
  // The whole report of a failed proof goes to stderr, and stdout stays empty.
  EXPECT_EQ(R.Stdout, "");
  // Pieces rather than the whole report, since addresses in the counterexample are the solver's
  // choice. The path length and the instructions quoted are those of the built Decode, so a change
  // in its code has to be followed here.
  for (const std::string& Want : std::vector<std::string>{"image_proof: " + Path + ": Decode: refuted: observable stores", "  condition: the range passes and Granularity is not null",
        "  path (13 instructions):", "movl %r8d, %ecx", "movl $1, (%r9)", "jmpq *%rax", "  counterexample: This (rcx) ",
        ", Granularity (r9) ", ", On ([rsp+40]) ", "  outcome:  jmp to ", "; 4 bytes 0x1 at ", "  expected: jmp to ",
        "; 4 bytes 0x0 at "})
    EXPECT_NE(R.Stderr.find(Want), std::string::npos) << "missing \"" << Want << "\" in\n" << R.Stderr;
  std::remove(Path.c_str());
}

// The tool on the built images is the CTest tests image_proof.LegacyRegion2Bridge(.ia32). An
// image for another machine (the IA32 one marked as for AArch64) is refused in one line.
TEST(ImageProofTool, RefusesAnImageOfAnotherMachineInOneLine) {
  BuiltImage Other = BuiltIa32();
  uint32_t PeOffset = 0;
  // The 32-bit field at 0x3C of the file gives the offset of the PE signature.
  std::memcpy(&PeOffset, Other.Bytes.data() + 0x3C, 4);
  // The machine number follows the four signature bytes. It is the only field changed, so the
  // refusal can rest on nothing else in the image.
  Other.Poke<uint16_t>(PeOffset + 4, 0xAA64);
  const std::string Path = testing::TempDir() + "LegacyRegion2Bridge.aa64.efi";
  std::ofstream(Path, std::ios::binary).write(reinterpret_cast<const char*>(Other.Bytes.data()),
                                              static_cast<std::streamsize>(Other.Bytes.size()));
  const ToolRun R = RunImageProof({"--image", Path, "--map", BRIDGE_MAP_IA32});
  EXPECT_EQ(R.Status, 1);
  EXPECT_EQ(R.Stdout, "");
  // Compared whole, so an extra line or a second message fails the test as well.
  EXPECT_EQ(R.Stderr, "image_proof: " + Path +
                          ": neither a PE32+ x86-64 nor a PE32 IA32 image (machine 0xAA64): the proof models x86-64 "
                          "and IA32 code only\n");
  std::remove(Path.c_str());
}

}  // namespace
