// The proof that the machine code of the driver's five operations meets their contract for
// every input: each operation is found through the produced record, executed symbolically path
// by path (x86_semantics.h), and every path is checked with z3 against the operation's table of
// condition -> outcome.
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

inline constexpr uint64_t EfiInvalidParameter = 0x8000000000000002, EfiUnsupported = 0x8000000000000003;
inline constexpr uint64_t LegacyRangeFirst = 0xC0000, LegacyRangeLast = 0xFFFFF;

// The callee's own stack space: up to this far below the stack pointer at entry, and the 32-byte
// home area above the return address.
inline constexpr uint64_t OwnFrameBytes = 4096, ReturnAddressBytes = 8, HomeAreaBytes = 32;

// The code of one executable section and where the loader patches addresses in it.
struct CodeBytes {
  uint32_t FirstRva = 0;
  std::vector<uint8_t> Bytes;
  std::vector<uint32_t> RelocationSites;  // RVAs of the 8 bytes each relocation rewrites
  std::optional<std::span<const uint8_t>> At(uint64_t Rva) const;  // from Rva to the section's end
};

struct DriverLayout {
  std::vector<uint32_t> OperationRvas;  // in the order of OperationNames
  uint32_t ReferenceRva = 0;            // ConsumedLegacyRegion
  CodeBytes Code;                       // the section that holds the operations
};

// The operations and the reference of a PE32+ x86-64 driver image, from its linker map and the
// record's relocated slots; nullopt and Error when the image is not such a driver.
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
// exactly one path results.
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
};

struct ProofOptions {
  Assumptions Assume;
  Limits Limit;
};

enum class Verdict { Proven, Refuted, NotModelled, Unbounded, Unknown };
const char* VerdictName(Verdict V);

// A counterexample's inputs, as concrete values.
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
  std::vector<OperationResult> Operations;
  std::string Error;  // the image is no driver the proof can read
  bool Proven() const;
};
ImageResult ProveImage(const pe_image::Image& Img, const std::vector<pe_image::Symbol>& Symbols,
                       const ProofOptions& Options);

// The per-operation table: paths, instructions, path lengths, time, verdict.
std::string Report(const ImageResult& Result, const ProofOptions& Options);

}  // namespace image_proof
