// The proof that the machine code of the driver's five operations meets their contract for
// every input, for the x86-64 (PE32+) and the IA32 (PE32) image: each operation is found through
// the produced record, executed symbolically path by path (x86_semantics.h), and every path is
// checked with z3 against the operation's table of condition -> outcome.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pe_image.h"
#include "x86_semantics.h"

namespace image_proof {

// The record the driver publishes, its slots, and the reference the entry stores the consumed
// record's pointer in.
inline constexpr const char* ProducedRecordSymbol = "ProducedLegacyRegion2";
inline constexpr const char* ConsumedReferenceSymbol = "ConsumedLegacyRegion";
inline const std::vector<std::string> OperationNames = {"Decode", "Lock", "BootLock", "UnLock", "GetInfo"};

// As x86-64 returns them; an IA32 status has the error bit at bit 31 (StatusOf).
inline constexpr uint64_t EfiInvalidParameter = 0x8000000000000002, EfiUnsupported = 0x8000000000000003;
uint64_t StatusOf(uint64_t Status, unsigned Width);
inline constexpr uint64_t LegacyRangeFirst = 0xC0000, LegacyRangeLast = 0xFFFFF;

// The callee's own stack space: up to this far below the stack pointer at entry, and above the
// return address the 32-byte home area on x86-64, the arguments on IA32 (cdecl: the callee owns
// them; the five of Decode are the most any operation takes).
inline constexpr uint64_t OwnFrameBytes = 4096, ReturnAddressBytes = 8, HomeAreaBytes = 32;
inline constexpr uint64_t Ia32ReturnAddressBytes = 4, Ia32ArgumentBytes = 20;
// An IA32 call passes the consumed Decode's four arguments; above them the caller's frame begins.
inline constexpr uint64_t Ia32CallArgumentBytes = 16;

// The code of one executable section and where the loader patches addresses in it.
struct CodeBytes {
  unsigned Width = 64;         // 64: x86-64 code; 32: IA32 code
  uint64_t PreferredBase = 0;  // the image base the relocated addresses were linked for
  uint32_t FirstRva = 0;
  std::vector<uint8_t> Bytes;
  std::vector<uint32_t> RelocationSites;  // RVAs of the Width / 8 bytes each relocation rewrites
  std::optional<std::span<const uint8_t>> At(uint64_t Rva) const;  // from Rva to the section's end
};

struct DriverLayout {
  std::vector<uint32_t> OperationRvas;  // in the order of OperationNames
  uint32_t ReferenceRva = 0;            // ConsumedLegacyRegion
  CodeBytes Code;                       // the section that holds the operations
};

// The operations and the reference of a PE32+ x86-64 or PE32 IA32 driver image, from its linker
// map and the record's relocated slots; nullopt and Error when the image is not such a driver.
std::optional<DriverLayout> LocateOperations(const pe_image::Image& Img,
                                             const std::vector<pe_image::Symbol>& Symbols, std::string& Error);

struct Limits {
  unsigned MaxPathLength = 64;  // instructions on one path
  unsigned MaxPaths = 64;
  unsigned QueryTimeoutMs = 20000;
};

struct Path {
  std::vector<Instruction> Trace;
  MachineState Final;
  z3::expr Condition;  // of the inputs, for this path to be taken
  bool Returns = false;  // ret, else an indirect tail jump
  z3::expr Target;       // where the ret or jmp goes
};

struct Exploration {
  std::vector<Path> Paths;
  // Why exploration stopped short; None when every path ended in ret or an indirect jmp.
  enum class Stop { None, NotModelled, Unbounded } Stopped = Stop::None;
  std::string Problem;
  std::vector<Instruction> ProblemTrace;
  size_t Instructions = 0;  // distinct instructions reached
  uint64_t EndRva = 0;      // one past the last byte of any instruction reached
};

// Every path from EntryRva, each ended by ret or an indirect jmp. A branch whose direction is
// open is followed both ways where z3 finds the direction feasible; with concrete inputs
// exactly one path results. A call in IA32 code returns as the calling convention has it
// (ReturnFromCall), the caller's frame being what lies between the call's arguments and the end
// of the operation's own arguments; x86-64 code has no call to model.
Exploration Explore(const CodeBytes& Code, uint64_t EntryRva, const MachineState& Entry, const Limits& Limit);

// What the proof may assume beyond the model; each is needed (see the tests), and the defaults
// are the set the built driver is proven under.
struct Assumptions {
  // Decode's Granularity target does not overlap the call's stack window: its own frame
  // (OwnFrameBytes below the stack pointer), the return address, the home area and On.
  bool GranularityOutsideStackWindow = true;
  // Decode's Granularity target does not overlap the operation's own instructions.
  bool GranularityOutsideOwnCode = true;
  // Stores into the callee's own stack space (its frame and its home area) are not observable,
  // and that space, the caller's stack, lies apart from the operation's instructions.
  bool OwnStackStoresUnobservable = true;
  // Decode's Granularity target does not overlap ConsumedLegacyRegion. Needed only by code that
  // stores before it reads the reference; the built driver reads it first.
  bool GranularityOutsideReference = false;
  // IA32 only: the stack window (the callee's frame, the return address and the arguments) lies
  // apart from ConsumedLegacyRegion and the consumed record it points to. IA32 code pushes and
  // writes its argument slots, on x86-64 the operations store nothing on the stack.
  bool StackApartFromConsumed = true;
};

struct ProofOptions {
  Assumptions Assume;
  Limits Limit;
};

enum class Verdict { Proven, Refuted, NotModelled, Unbounded, Unknown };
const char* VerdictName(Verdict V);

// A counterexample's inputs, as concrete values. For IA32, Rdx, R8 and R9 are Start, Length and
// Granularity as the stack holds them, This and Fifth the first and fifth argument, Rsp esp.
struct Counterexample {
  uint64_t This = 0, Rdx = 0, R8 = 0, R9 = 0, Fifth = 0, Rsp = 0, Base = 0, Reference = 0, Slot = 0;
};

struct OperationResult {
  std::string Operation;
  Verdict Result = Verdict::Unknown;
  size_t Paths = 0, Instructions = 0;
  std::vector<std::pair<bool, size_t>> PathLengths;  // (returns, instructions) per path
  double Seconds = 0;
  unsigned Queries = 0;
  std::string Explanation;  // for anything but Proven: the path, the counterexample, the outcomes
  std::optional<Counterexample> Example;
};

OperationResult ProveOperation(const DriverLayout& Layout, size_t Operation, const ProofOptions& Options);

struct ImageResult {
  unsigned Width = 64;  // of the image's code
  std::vector<OperationResult> Operations;
  std::string Error;  // the image is no driver the proof can read
  bool Proven() const;
};
ImageResult ProveImage(const pe_image::Image& Img, const std::vector<pe_image::Symbol>& Symbols,
                       const ProofOptions& Options);

// The per-operation table: paths, instructions, path lengths, time, verdict.
std::string Report(const ImageResult& Result, const ProofOptions& Options);

}  // namespace image_proof
