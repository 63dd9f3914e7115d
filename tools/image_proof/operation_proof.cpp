#include "operation_proof.h"
#include "../lib/hex_text/hex_text.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <sstream>

using namespace pe_image;

namespace image_proof {
namespace {

using hex_text::Hex;

std::string Seconds(double S) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.2f s", S);
  return Text;
}

// Both ranges are half-open, so ranges that only touch do not overlap: 4 bytes at 0x1000 and 4 at
// 0x1004 give false, because 0x1004 < 0x1004 fails.
bool Overlapping(uint64_t A, uint64_t ASize, uint64_t B, uint64_t BSize) { return A < B + BSize && B < A + ASize; }

// ---------------------------------------------------------------------------------------------
// The contract, one table per operation: every input meets exactly one row's condition, and the
// operation must then have that row's outcome. This is the only place the contract is written.

enum class When { Always, RangeFails, RangePasses, RangePassesNullGranularity, RangePassesGranularity };

// Returning, TailJumpTo and CallsThenReturns fill this by position, so a field added or moved here
// changes what those three mean.
struct Outcome {
  bool Returns = true;
  uint64_t Status = 0;  // when it returns
  int Slot = -1;        // the consumed record's slot it tail-jumps to
  bool StoresZeroAtGranularity = false;  // one 32-bit store of 0 at the fourth argument, before the jump
  bool PassesFifthInR9 = false;          // r9 = the caller's fifth argument, else r9 as received
  // IA32: instead of the jump, one call to the slot with the consumed record, Start, Length and
  // the fourth argument (Decode: On, the caller's fifth; Lock and UnLock: Granularity), the store
  // before it, and a return of what the call returned.
  bool CallsSlot = false;
};

// A row reads as an implication: for inputs meeting Condition, a path they can take must have the
// outcome Then.
struct Row {
  When Condition;
  Outcome Then;
};

// Rows drives the proof. Parameters only names the inputs in a counterexample's text, so its
// length decides which registers get a name there.
struct OperationContract {
  const char* Operation;
  std::vector<const char*> Parameters;  // after This: rdx, r8, r9, then the first stack argument
  std::vector<Row> Rows;
};

constexpr Outcome Returning(uint64_t Status) { return {true, Status}; }
constexpr Outcome TailJumpTo(int Slot, bool StoresZero = false, bool Fifth = false) {
  return {false, 0, Slot, StoresZero, Fifth};
}
constexpr Outcome CallsThenReturns(int Slot, bool StoresZero = false, bool Fifth = false) {
  return {true, 0, Slot, StoresZero, Fifth, true};
}

// The position in this table is the operation's number, the same index that picks its name in
// OperationNames and its address in OperationRvas, so all three must keep one order.
// ProveOperation checks that the rows of a table neither overlap nor leave an input out.
const OperationContract Contracts[] = {
    {"Decode",
     {"Start", "Length", "Granularity", "On"},
     {{When::RangeFails, Returning(EfiInvalidParameter)},
      {When::RangePassesNullGranularity, Returning(EfiInvalidParameter)},
      {When::RangePassesGranularity, TailJumpTo(0, true, true)}}},
    {"Lock",
     {"Start", "Length", "Granularity"},
     {{When::RangeFails, Returning(EfiInvalidParameter)}, {When::RangePasses, TailJumpTo(1)}}},
    {"BootLock",
     {"Start", "Length", "Granularity"},
     {{When::RangeFails, Returning(EfiInvalidParameter)}, {When::RangePasses, Returning(EfiUnsupported)}}},
    {"UnLock",
     {"Start", "Length", "Granularity"},
     {{When::RangeFails, Returning(EfiInvalidParameter)}, {When::RangePasses, TailJumpTo(3)}}},
    {"GetInfo", {"Count", "Descriptor"}, {{When::Always, Returning(EfiUnsupported)}}},
};

// IA32 cdecl calls where x86-64 jumps: Decode cannot pass its call on as a jump (the consumed
// Decode takes On where the produced one takes Granularity), and Lock and UnLock cost fewer
// instructions calling than jumping (region_service/legacy_region2_service.cpp says why). Each
// row that jumps on x86-64 calls the same slot with the same arguments there, and returns what
// the call returned.
OperationContract Ia32ContractOf(OperationContract Contract) {
  for (Row& R : Contract.Rows)
    if (!R.Then.Returns)
      R.Then = CallsThenReturns(R.Then.Slot, R.Then.StoresZeroAtGranularity, R.Then.PassesFifthInR9);
  return Contract;
}
const OperationContract Ia32Contracts[] = {Ia32ContractOf(Contracts[0]), Ia32ContractOf(Contracts[1]),
                                           Ia32ContractOf(Contracts[2]), Ia32ContractOf(Contracts[3]),
                                           Ia32ContractOf(Contracts[4])};

const OperationContract& ContractOf(size_t Operation, unsigned Width) {
  return Width == 32 ? Ia32Contracts[Operation] : Contracts[Operation];
}

const char* ConditionText(When W) {
  switch (W) {
    case When::Always: return "any input";
    case When::RangeFails: return "the range fails";
    case When::RangePasses: return "the range passes";
    case When::RangePassesNullGranularity: return "the range passes and Granularity is null";
    case When::RangePassesGranularity: return "the range passes and Granularity is not null";
  }
  return "?";
}

// Either width's form of a status gets the same name, because the outcome tables hold the 64-bit
// form while a narrowed value may also come in. A status with no name here is shown in hex.
std::string StatusName(uint64_t Status) {
  if (Status == EfiInvalidParameter || Status == StatusOf(EfiInvalidParameter, 32)) return "EFI_INVALID_PARAMETER";
  if (Status == EfiUnsupported || Status == StatusOf(EfiUnsupported, 32)) return "EFI_UNSUPPORTED";
  return Hex(Status);
}

std::string OutcomeText(const Outcome& O) {
  if (O.CallsSlot)
    return "one call to consumed slot " + std::to_string(O.Slot) + " with the consumed record, Start, Length, " +
           (O.PassesFifthInR9 ? "On" : "Granularity") + " on the stack, " +
           (O.StoresZeroAtGranularity ? "after one 32-bit store of 0 at Granularity" : "storing nothing before it") +
           "; then returns what the call returned, stores nothing after it";
  if (O.Returns) return "returns " + StatusName(O.Status) + ", stores nothing";
  std::string Text = "tail jump to consumed slot " + std::to_string(O.Slot) +
                     " with rcx = the consumed record, edx = Start, r8d = Length, r9 = ";
  Text += O.PassesFifthInR9 ? "On" : "r9 as received";
  Text += O.StoresZeroAtGranularity ? ", after one 32-bit store of 0 at Granularity" : ", stores nothing";
  return Text;
}

// ---------------------------------------------------------------------------------------------
// The inputs as the contract names them.

struct Inputs {
  // The z3 context the expressions below belong to. It is held by reference and must outlive this
  // struct.
  z3::context& C;
  unsigned Width;              // of a word: 64 or 32
  std::vector<z3::expr> Regs;  // at entry
  z3::expr Memory, Base;       // at entry
  z3::expr This;               // rcx; [esp+4]
  z3::expr Start, Length;      // edx, r8d; [esp+8], [esp+12]
  z3::expr Granularity;        // r9; [esp+16]
  z3::expr Reference;          // ConsumedLegacyRegion at entry
  z3::expr Fifth;              // [rsp+40]; [esp+20]
  // The stack pointer at entry, where the return address lies. Frame, argument and return checks
  // are measured from it and not from the final stack pointer.
  z3::expr StackPointer() const { return Regs[Rsp]; }
  z3::expr Bv(uint64_t V) const { return C.bv_val(V, Width); }
  unsigned WordBytes() const { return Width / 8; }
  uint64_t ReturnBytes() const { return Width == 32 ? Ia32ReturnAddressBytes : ReturnAddressBytes; }
  // The space above the return address the callee owns: the home area, or the arguments.
  uint64_t ArgumentAreaBytes() const { return Width == 32 ? Ia32ArgumentBytes : HomeAreaBytes; }
};

// Everything is read from the entry state, before any instruction has run. Later stores by the
// operation therefore cannot change what the contract calls Start, Length or the consumed record.
Inputs InputsOf(const MachineState& Entry, const DriverLayout& Layout) {
  z3::context& C = Entry.Ctx();
  const unsigned W = Entry.Width;
  const z3::expr Sp = Entry.Regs[Rsp];
  // The load base is symbolic, so the variable is addressed as base plus RVA and its content is
  // whatever entry memory holds there. The file's own bytes for it play no part.
  const z3::expr Reference = Load(Entry.Memory, Entry.Base + C.bv_val(Layout.ReferenceRva, W), W / 8);
  if (W == 32) {
    // The return address takes the first 4 bytes, so argument N lies at esp + 4 + 4 * N: This (0)
    // at esp+4, Granularity (3) at esp+16 and the fifth argument (4) at esp+20.
    const auto Argument = [&](unsigned N) { return Load(Entry.Memory, Sp + C.bv_val(4 + 4 * N, 32), 4); };
    return {C, W, Entry.Regs, Entry.Memory, Entry.Base, Argument(0), Argument(1), Argument(2), Argument(3),
            Reference, Argument(4)};
  }
  // The values follow the field order of Inputs. Start and Length are the low 32 bits of rdx and
  // r8. The upper halves stay unconstrained, so code that relies on them being zero is refuted.
  return {C,
          W,
          Entry.Regs,
          Entry.Memory,
          Entry.Base,
          Entry.Regs[Rcx],
          Entry.Regs[Rdx].extract(31, 0),
          Entry.Regs[R8].extract(31, 0),
          Entry.Regs[R9],
          Reference,
          Load(Entry.Memory, Sp + C.bv_val(ReturnAddressBytes + HomeAreaBytes, 64), 8)};
}

z3::expr RangeFails(const Inputs& In) {
  // The last address is computed in 64 bits, so it cannot wrap; Length 0 ends at Start - 1.
  const z3::expr Last = z3::zext(In.Start, 32) + z3::zext(In.Length, 32) - In.C.bv_val(1, 64);
  // With Start 0xC0000 and Length 0xFFFFFFFF, Last is 0x1000BFFFE. A 32-bit sum would have wrapped
  // to 0xBFFFE and looked like a low address. The comparisons are unsigned, which in z3 has to be
  // asked for by name.
  return z3::ult(In.Start, In.C.bv_val(LegacyRangeFirst, 32)) || z3::ugt(Last, In.C.bv_val(LegacyRangeLast, 64));
}

// The two Granularity conditions split RangePasses in half, so a table uses either RangePasses
// alone or both halves. Mixing them would make rows overlap, which ProveOperation refuses.
z3::expr ConditionOf(When W, const Inputs& In) {
  const z3::expr NullGranularity = In.Granularity == In.Bv(0);
  switch (W) {
    case When::Always: return In.C.bool_val(true);
    case When::RangeFails: return RangeFails(In);
    case When::RangePasses: return !RangeFails(In);
    case When::RangePassesNullGranularity: return !RangeFails(In) && NullGranularity;
    case When::RangePassesGranularity: return !RangeFails(In) && !NullGranularity;
  }
  // A condition that no input meets adds nothing to a table's coverage, so a row with an unhandled
  // value cannot quietly pass as a covered case.
  return In.C.bool_val(false);
}

// [A, A + Width) lies within [Low, Low + Size), modulo 2^64.
z3::expr Within(const z3::expr& A, unsigned Width, const z3::expr& Low, uint64_t Size) {
  // One unsigned comparison covers both ends: an A below Low wraps to a huge difference and fails.
  // With Size 16 and Width 4, offsets 0 to 12 pass and 13 fails. Size must be at least Width, or
  // the bound itself wraps.
  return z3::ule(A - Low, A.ctx().bv_val(Size - Width, A.get_sort().bv_size()));
}
// The order matters: the IA32 set is taken as the first four entries. The stack pointer is left
// out because Checks states its final value separately.
const int CalleeSaved[] = {Rbx, Rbp, Rsi, Rdi, R12, R13, R14, R15};
// IA32 has only the first four of them.
std::span<const int> CalleeSavedOf(unsigned Width) { return std::span<const int>(CalleeSaved).first(Width == 32 ? 4 : 8); }

// One claim about a path's end. Holds has to be true for every input that takes the path under the
// row, so ProveOperation asks z3 for an input where it is false. What is the name a failure is
// reported under.
struct Check {
  std::string What;
  z3::expr Holds;
};

// A store the contract asks for, with Width in bytes. StoresAre matches it against a single store
// of the same width, so the same bytes written in two halves do not count.
struct ExpectedStore {
  z3::expr Address;
  unsigned Width;
  z3::expr Value;
};

struct Prover {
  const DriverLayout& Layout;
  const ProofOptions& Options;
  const Inputs& In;
  const Exploration& X;
  uint64_t EntryRva;

  // Gives the condition under which the caller could notice the store. It is a formula and not a
  // yes or no, since a symbolic address may lie in the stack for some inputs and outside it for
  // others.
  z3::expr Observable(const Store& S) const {
    // A kept store stands for the caller's frame surviving a call. The operation did not write it,
    // so it is never held against the contract.
    if (S.Kept) return In.C.bool_val(false);
    if (!Options.Assume.OwnStackStoresUnobservable) return In.C.bool_val(true);
    // Frame ends just below the return address and Home begins just above it. A store over the
    // return address itself falls in neither and stays observable.
    const z3::expr Frame = Within(S.Address, S.Width, In.StackPointer() - In.Bv(OwnFrameBytes), OwnFrameBytes);
    const z3::expr Home =
        Within(S.Address, S.Width, In.StackPointer() + In.Bv(In.ReturnBytes()), In.ArgumentAreaBytes());
    return !(Frame || Home);
  }

  // The observable stores among Actual are exactly Want, in order.
  z3::expr StoresAre(const std::vector<Store>& Actual, const std::vector<ExpectedStore>& Want) const {
    std::map<std::pair<size_t, size_t>, z3::expr> Memo;
    std::function<z3::expr(size_t, size_t)> From = [&](size_t I, size_t J) -> z3::expr {
      // With no actual stores left, the match holds only if every wanted store has been found, so
      // a missing store fails here.
      if (I == Actual.size()) return In.C.bool_val(J == Want.size());
      if (auto Hit = Memo.find({I, J}); Hit != Memo.end()) return Hit->second;
      const z3::expr Seen = Observable(Actual[I]);
      // A store may be skipped only where it is unobservable. For a push followed by the zero
      // store, with one store wanted, the push takes this branch and the zero store takes the one
      // below.
      z3::expr Result = !Seen && From(I + 1, J);
      // Widths are plain numbers, so a mismatch drops the matching branch before any formula is
      // made. An observable store without a counterpart then leaves only the skip branch, which is
      // false for it.
      if (J < Want.size() && Actual[I].Width == Want[J].Width)
        Result = Result || (Seen && Actual[I].Address == Want[J].Address && Actual[I].Value == Want[J].Value &&
                            From(I + 1, J + 1));
      Memo.emplace(std::make_pair(I, J), Result);
      return Result;
    };
    return From(0, 0);
  }

  std::vector<ExpectedStore> StoresOf(const Outcome& O) const {
    if (!O.StoresZeroAtGranularity) return {};
    // The address is Granularity as received at entry, so a store through a pointer changed on the
    // way does not match.
    return {{In.Granularity, 4, In.C.bv_val(0, 32)}};
  }

  // Slots are pointer-sized: slot 3 lies at offset 24 for x86-64 and 12 for IA32. The max keeps an
  // outcome without a slot (-1) from turning into a huge unsigned offset.
  z3::expr SlotOffset(const Outcome& O) const { return In.Bv(uint64_t{In.WordBytes()} * std::max(O.Slot, 0)); }
  // Reads argument N of the final state at its place relative to the entry esp. Checks proves
  // separately that esp is back there, so these are the arguments the jumped-to slot sees.
  z3::expr Argument(const MachineState& F, unsigned N) const {
    return F.Load(In.StackPointer() + In.Bv(4 + 4 * N), 4);
  }

  // The contract's jump target: the slot as memory holds it when the jump is taken.
  z3::expr SlotTarget(const Path& P, const Outcome& O) const {
    // Where the operation calls, the slot is read from memory as it was at the call, since the
    // call may have changed memory afterwards. With any other number of calls there is no single
    // moment to use, and the final state serves for the text.
    if (O.CallsSlot && P.Final.Calls.size() == 1) {
      const Call& Made = P.Final.Calls.front();
      return image_proof::Load(Made.Memory, Made.Stores, In.Reference + SlotOffset(O), In.WordBytes());
    }
    return P.Final.Load(In.Reference + SlotOffset(O), In.WordBytes());
  }

  std::vector<Check> Checks(const Path& P, const Outcome& O) const {
    const MachineState& F = P.Final;
    const bool Ia32 = In.Width == 32;
    const char* const Ax = Ia32 ? "eax" : "rax";
    const char* const Sp = Ia32 ? "esp" : "rsp";
    std::vector<Check> Out;
    const z3::expr ReturnAddress = Load(In.Memory, In.StackPointer(), In.WordBytes());
    if (O.Returns) {
      Out.push_back({"ends in ret", In.C.bool_val(P.Returns)});
      if (O.CallsSlot) {
        Out.push_back({"exactly one call", In.C.bool_val(F.Calls.size() == 1)});
        if (F.Calls.size() == 1) {
          const Call& Made = F.Calls.front();
          const auto Passed = [&](unsigned N) {
            return image_proof::Load(Made.Memory, Made.Stores, Made.StackPointer + In.Bv(4 + 4 * N), 4);
          };
          // As for the tail jump below: the slot is read through the record the call passes,
          // which the next check proves to be the consumed one.
          Out.push_back({"call target", Made.Target == image_proof::Load(Made.Memory, Made.Stores,
                                                                         Passed(0) + SlotOffset(O), 4)});
          Out.push_back({"the call's [esp+4], the consumed record", Passed(0) == In.Reference});
          Out.push_back({"the call's [esp+8], Start", Passed(1) == In.Start});
          Out.push_back({"the call's [esp+12], Length", Passed(2) == In.Length});
          Out.push_back(O.PassesFifthInR9 ? Check{"the call's [esp+16], On", Passed(3) == In.Fifth}
                                          : Check{"the call's [esp+16], Granularity", Passed(3) == In.Granularity});
          Out.push_back({"observable stores before the call", StoresAre(Made.Stores, StoresOf(O))});
          Out.push_back({"status in eax, the call's", F.Regs[Rax] == Made.Result});
        }
      } else {
        Out.push_back({std::string("status in ") + Ax, F.Regs[Rax] == In.Bv(StatusOf(O.Status, In.Width))});
      }
      Out.push_back({"returns to the caller's return address", P.Target == ReturnAddress});
      Out.push_back({std::string(Sp) + " restored", F.Regs[Rsp] == In.StackPointer() + In.Bv(In.WordBytes())});
    } else {
      Out.push_back({"ends in a tail jump", In.C.bool_val(!P.Returns)});
      // The slot is read through rcx here: the next check proves rcx is the consumed record on
      // the same inputs, so together they prove the jump goes to the record's slot, and z3 finds
      // this form far easier than a load through the reference read again past the stores.
      Out.push_back({"jump target", P.Target == F.Load(F.Regs[Rcx] + SlotOffset(O), 8)});
      Out.push_back({"rcx", F.Regs[Rcx] == In.Reference});
      Out.push_back({"edx", F.Regs[Rdx].extract(31, 0) == In.Start});
      Out.push_back({"r8d", F.Regs[R8].extract(31, 0) == In.Length});
      Out.push_back({"r9", F.Regs[R9] == (O.PassesFifthInR9 ? In.Fifth : In.Regs[R9])});
      Out.push_back({"rsp as at entry", F.Regs[Rsp] == In.StackPointer()});
      Out.push_back({"return address intact", F.Load(In.StackPointer(), 8) == ReturnAddress});
    }
    if (Ia32 && !O.CallsSlot) Out.push_back({"calls nothing", In.C.bool_val(F.Calls.empty())});
    Out.push_back({O.CallsSlot ? "observable stores after the call" : "observable stores",
                   StoresAre(F.Stores, O.CallsSlot ? std::vector<ExpectedStore>{} : StoresOf(O))});
    for (const int R : CalleeSavedOf(In.Width))
      Out.push_back({std::string(RegisterName(R, In.Width)) + " preserved", F.Regs[R] == In.Regs[R]});
    Out.push_back({"own instructions intact", F.CodeIntact});
    return Out;
  }

  // Builds the premises that every query for this operation starts from. Each premise removes
  // inputs from the proof, so an assumption switched off in Options makes the claim stronger and
  // may bring up a counterexample.
  z3::expr Assumed(const OperationContract& K) const {
    z3::expr All = In.C.bool_val(true);
    const Assumptions& A = Options.Assume;
    const z3::expr WindowLow = In.StackPointer() - In.Bv(OwnFrameBytes);
    // The window runs from the bottom of the callee's frame, across the return address, to the top
    // of the argument area. x86-64 adds 8 bytes for the fifth argument at [rsp+40].
    const uint64_t WindowBytes = OwnFrameBytes + In.ReturnBytes() + In.ArgumentAreaBytes() + (In.Width == 32 ? 0 : 8);
    const z3::expr CodeLow = In.Base + In.Bv(EntryRva);
    // The code range ends at the furthest instruction end Explore recorded: entry 0x1000 and a
    // last end of 0x1040 give 0x40 bytes.
    const uint64_t CodeBytes = X.EndRva - EntryRva;
    // The callee's stack space is the caller's memory, never its own instructions.
    if (A.OwnStackStoresUnobservable) All = All && !Overlaps(WindowLow, WindowBytes, CodeLow, CodeBytes);
    // The stack must lie apart both from the variable that holds the record's address and from the
    // record's four 4-byte slots. The IA32 jump target check relies on this, as it reads the slot
    // from entry memory.
    if (In.Width == 32 && A.StackApartFromConsumed)
      All = All && !Overlaps(WindowLow, WindowBytes, In.Base + In.Bv(Layout.ReferenceRva), 4) &&
            !Overlaps(WindowLow, WindowBytes, In.Reference, 4 * 4);
    bool WritesGranularity = false;
    // An operation whose rows never store through Granularity gets no premise about it, so its
    // proof covers any value of that pointer.
    for (const Row& R : K.Rows) WritesGranularity |= R.Then.StoresZeroAtGranularity;
    if (!WritesGranularity) return All;
    const z3::expr G = In.Granularity;
    if (A.GranularityOutsideStackWindow) All = All && !Overlaps(G, 4, WindowLow, WindowBytes);
    if (A.GranularityOutsideOwnCode) All = All && !Overlaps(G, 4, CodeLow, CodeBytes);
    if (A.GranularityOutsideReference)
      All = All && !Overlaps(G, 4, In.Base + In.Bv(Layout.ReferenceRva), In.WordBytes());
    return All;
  }
};

// The true asks z3 to fill in variables the model leaves open, so a value that does not matter to
// the counterexample still gets a number. Anything that does not reduce to a number reads as 0.
uint64_t Value(const z3::model& M, const z3::expr& E) {
  uint64_t V = 0;
  z3::expr Evaluated = M.eval(E, true).simplify();
  if (Evaluated.is_numeral()) Evaluated.is_numeral_u64(V);
  return V;
}

// A formula that does not evaluate to plain true under the model counts as not holding.
bool Holds(const z3::model& M, const z3::expr& E) { return M.eval(E, true).is_true(); }

std::string TraceText(const std::vector<Instruction>& Trace) {
  std::string Text;
  for (const Instruction& I : Trace) Text += "    " + Hex(I.Rva) + "  " + I.Text + "\n";
  return Text;
}

// Unobservable stores are listed too, marked as own stack, so that the reader can see why they did
// not count. The mark is worked out for this model's addresses and may differ for another input.
std::string StoresText(const z3::model& M, const Prover& P, const std::vector<Store>& Stores) {
  if (Stores.empty()) return "no store";
  std::string Text;
  for (const Store& S : Stores) {
    if (!Text.empty()) Text += ", ";
    Text += std::to_string(S.Width) + " bytes " + Hex(Value(M, S.Value)) + " at " + Hex(Value(M, S.Address));
    if (!Holds(M, P.Observable(S))) Text += " (own stack)";
  }
  return Text;
}

// Puts into words what the code does for the one input in the model. Calls come first, then how
// the path ends, then the remaining stores.
std::string ActualText(const z3::model& M, const Prover& P, const Path& Path) {
  const MachineState& F = Path.Final;
  const bool Ia32 = P.In.Width == 32;
  std::string Text;
  for (const Call& Made : F.Calls) {
    Text += "call to " + Hex(Value(M, Made.Target)) + " with";
    for (unsigned N = 0; N < 4; ++N)
      Text += (N == 0 ? " " : ", ") + Hex(Value(M, image_proof::Load(Made.Memory, Made.Stores,
                                                                   Made.StackPointer + P.In.Bv(4 + 4 * N), 4)));
    Text += " after " + StoresText(M, P, Made.Stores) + "; ";
  }
  if (Path.Returns)
    Text += "ret to " + Hex(Value(M, Path.Target)) + " with " + (Ia32 ? "eax " : "rax ") + Hex(Value(M, F.Regs[Rax])) +
            (Ia32 ? ", esp " : ", rsp ") + Hex(Value(M, F.Regs[Rsp])) + " after it";
  else if (Ia32)
    Text += "jmp to " + Hex(Value(M, Path.Target)) + " with [esp+4] " + Hex(Value(M, P.Argument(F, 0))) + ", [esp+8] " +
            Hex(Value(M, P.Argument(F, 1))) + ", [esp+12] " + Hex(Value(M, P.Argument(F, 2))) + ", [esp+16] " +
            Hex(Value(M, P.Argument(F, 3))) + ", esp " + Hex(Value(M, F.Regs[Rsp]));
  else
    Text += "jmp to " + Hex(Value(M, Path.Target)) + " with rcx " + Hex(Value(M, F.Regs[Rcx])) + ", edx " +
            Hex(Value(M, F.Regs[Rdx].extract(31, 0))) + ", r8d " + Hex(Value(M, F.Regs[R8].extract(31, 0))) +
            ", r9 " + Hex(Value(M, F.Regs[R9])) + ", rsp " + Hex(Value(M, F.Regs[Rsp]));
  Text += "; " + StoresText(M, P, F.Stores);
  // Compares numbers under the model, so only registers that really differ for this input are
  // named.
  for (const int R : CalleeSavedOf(P.In.Width))
    if (Value(M, F.Regs[R]) != Value(M, P.In.Regs[R]))
      Text += "; " + std::string(RegisterName(R, P.In.Width)) + " " + Hex(Value(M, F.Regs[R]));
  if (!Holds(M, F.CodeIntact)) Text += "; its own instructions overwritten";
  return Text;
}

std::string ExpectedText(const z3::model& M, const Prover& P, const Path& Path, const Outcome& O) {
  const Inputs& In = P.In;
  const bool Ia32 = In.Width == 32;
  const std::string Ax = Ia32 ? "eax " : "rax ", Sp = Ia32 ? ", esp " : ", rsp ";
  std::string Text;
  if (O.CallsSlot)
    Text = "call to " + Hex(Value(M, P.SlotTarget(Path, O))) + " (consumed slot " + std::to_string(O.Slot) + ") with " +
           Hex(Value(M, In.Reference)) + ", " + Hex(Value(M, In.Start)) + ", " + Hex(Value(M, In.Length)) + ", " +
           Hex(Value(M, O.PassesFifthInR9 ? In.Fifth : In.Granularity)) + " after " +
           (O.StoresZeroAtGranularity ? "4 bytes 0x0 at " + Hex(Value(M, In.Granularity)) : "no observable store") +
           "; ret to " + Hex(Value(M, Load(In.Memory, In.StackPointer(), 4))) + " with eax as the call returned it" + Sp +
           Hex(Value(M, In.StackPointer() + In.Bv(4))) + " after it; no observable store after the call";
  else if (O.Returns)
    Text = "ret to " + Hex(Value(M, Load(In.Memory, In.StackPointer(), In.WordBytes()))) + " with " + Ax +
           Hex(StatusOf(O.Status, In.Width)) + Sp + Hex(Value(M, In.StackPointer() + In.Bv(In.WordBytes()))) +
           " after it";
  else
    Text = "jmp to " + Hex(Value(M, P.SlotTarget(Path, O))) + " (consumed slot " + std::to_string(O.Slot) +
           ") with rcx " + Hex(Value(M, In.Reference)) + ", edx " + Hex(Value(M, In.Start)) + ", r8d " +
           Hex(Value(M, In.Length)) + ", r9 " + Hex(Value(M, O.PassesFifthInR9 ? In.Fifth : In.Regs[R9])) +
           ", rsp " + Hex(Value(M, In.StackPointer()));
  if (O.CallsSlot) return Text;
  if (O.StoresZeroAtGranularity) Text += "; 4 bytes 0x0 at " + Hex(Value(M, In.Granularity));
  else Text += "; no observable store";
  return Text;
}

// Copies the inputs out of the model as plain numbers, which outlive the z3 context. For IA32 the
// register-named fields hold the stack arguments in the same positions, so Rdx is Start and R8 is
// Length.
Counterexample ExampleOf(const z3::model& M, const Inputs& In, const Outcome& O) {
  Counterexample E;
  E.This = Value(M, In.This);
  E.Rdx = Value(M, In.Width == 32 ? In.Start : In.Regs[Rdx]);
  E.R8 = Value(M, In.Width == 32 ? In.Length : In.Regs[R8]);
  E.R9 = Value(M, In.Granularity);
  E.Fifth = Value(M, In.Fifth);
  E.Rsp = Value(M, In.StackPointer());
  E.Base = Value(M, In.Base);
  E.Reference = Value(M, In.Reference);
  // For an outcome without a slot this reads slot 0, and ExampleText leaves the value out when
  // Slot is negative.
  E.Slot = Value(M, Load(In.Memory, In.Reference + In.Bv(uint64_t{In.WordBytes()} * std::max(O.Slot, 0)), In.WordBytes()));
  return E;
}

std::string ExampleText(const Counterexample& E, const OperationContract& K, const Outcome& O, unsigned Width) {
  const bool Ia32 = Width == 32;
  // An input beyond the contract's parameters is shown by its register alone: GetInfo names two,
  // so its third appears as plain r9.
  const auto Name = [&](size_t I, const char* Register) {
    return (I < K.Parameters.size() ? std::string(K.Parameters[I]) + " (" + Register + ")" : std::string(Register));
  };
  std::string Text = (Ia32 ? "This ([esp+4]) " : "This (rcx) ") + Hex(E.This) + ", " +
                     Name(0, Ia32 ? "[esp+8]" : "rdx") + " " + Hex(E.Rdx) + ", " + Name(1, Ia32 ? "[esp+12]" : "r8") +
                     " " + Hex(E.R8) + ", " + Name(2, Ia32 ? "[esp+16]" : "r9") + " " + Hex(E.R9);
  // Only a table with four parameters after This has the fifth argument, which today means Decode.
  if (K.Parameters.size() > 3)
    Text += ", " + std::string(K.Parameters[3]) + (Ia32 ? " ([esp+20]) " : " ([rsp+40]) ") + Hex(E.Fifth);
  Text += (Ia32 ? ", esp " : ", rsp ") + Hex(E.Rsp) + ", load base " + Hex(E.Base) + ", " + ConsumedReferenceSymbol +
          " " + Hex(E.Reference);
  if (O.Slot >= 0) Text += ", consumed slot " + std::to_string(O.Slot) + " " + Hex(E.Slot);
  return Text;
}

// The limit is in milliseconds and applies to each check made with the solver. When it runs out,
// z3 answers unknown, which callers must not take for unsat.
z3::solver TimedSolver(z3::context& C, unsigned TimeoutMs) {
  z3::solver S(C);
  z3::params P(C);
  P.set("timeout", TimeoutMs);
  S.set(P);
  return S;
}

}  // namespace

// Moves the error bit from bit 63 to bit 31 and keeps the low 31 bits of the code:
// 0x8000000000000002 becomes 0x80000000 | 2, or 0x80000002. A status of 0 stays 0.
uint64_t StatusOf(uint64_t Status, unsigned Width) {
  return Width == 32 ? (Status >> 32) | (Status & 0x7FFFFFFF) : Status;
}

const char* VerdictName(Verdict V) {
  switch (V) {
    case Verdict::Proven: return "proven";
    case Verdict::Refuted: return "refuted";
    case Verdict::NotModelled: return "not modelled";
    case Verdict::Unbounded: return "unbounded";
    case Verdict::Unknown: return "unknown";
  }
  return "?";
}

std::optional<std::span<const uint8_t>> CodeBytes::At(uint64_t Rva) const {
  // The first test keeps the subtraction from wrapping. With FirstRva 0x1000 and 0x200 bytes,
  // 0x11FF still gives one byte and 0x1200 gives nullopt.
  if (Rva < FirstRva || Rva - FirstRva >= Bytes.size()) return std::nullopt;
  return std::span<const uint8_t>(Bytes).subspan(Rva - FirstRva);
}

// Gathers all that the proof needs from the image, or sets Error and returns nullopt at the first
// thing that does not fit. ProveImage relies on Error being set whenever no layout comes back.
std::optional<DriverLayout> LocateOperations(const Image& Img, const std::vector<Symbol>& Symbols,
                                             std::string& Error) {
  // Machine and header format must agree, because the width used throughout is taken from the
  // image's pointer size.
  const bool X64 = Img.Machine == MachineX64 && Img.Magic == MagicPe32Plus;
  const bool Ia32 = Img.Machine == MachineIa32 && Img.Magic == MagicPe32;
  if (!X64 && !Ia32) {
    Error = "neither a PE32+ x86-64 nor a PE32 IA32 image (machine " + Hex(Img.Machine) +
            "): the proof models x86-64 and IA32 code only";
    return std::nullopt;
  }
  const Symbol* Record = FindSymbol(Symbols, ProducedRecordSymbol);
  const Symbol* Reference = FindSymbol(Symbols, ConsumedReferenceSymbol);
  if (Record == nullptr || Reference == nullptr) {
    Error = std::string("the map has no symbol ") + (Record == nullptr ? ProducedRecordSymbol : ConsumedReferenceSymbol);
    return std::nullopt;
  }
  std::vector<std::string> Problems;
  const std::vector<uint32_t> Relocations = AddressRelocations(Img, Problems);
  if (!Problems.empty()) {
    Error = Problems.front();
    return std::nullopt;
  }
  Expectations Expect;
  Expect.RecordSymbol = ProducedRecordSymbol;
  Expect.RecordSlots = OperationNames;
  DriverLayout Layout;
  // The targets come in the order of OperationNames, which is also the order of the contract
  // tables. A different count means that the record could not be read in full.
  Layout.OperationRvas = RecordTargets(Img, Symbols, Expect);
  if (Layout.OperationRvas.size() != OperationNames.size()) {
    Error = std::string("cannot read the record ") + ProducedRecordSymbol;
    return std::nullopt;
  }
  const Section* Code = nullptr;
  for (size_t I = 0; I < OperationNames.size(); ++I) {
    const uint32_t Slot = Record->Rva + static_cast<uint32_t>(I * Img.PointerSize());
    // A slot holds an absolute address. Without a relocation it would be right only at the
    // preferred base, whereas the proof lets the load base vary.
    if (std::find(Relocations.begin(), Relocations.end(), Slot) == Relocations.end()) {
      Error = std::string(ProducedRecordSymbol) + "." + OperationNames[I] + " has no base relocation";
      return std::nullopt;
    }
    const Section* S = Img.SectionAt(Layout.OperationRvas[I]);
    // All operations must share one executable section, since the layout carries the bytes of a
    // single section and Explore refuses to leave it.
    if (S == nullptr || !(S->Characteristics & SectionExecute) || (Code != nullptr && S != Code)) {
      Error = std::string(ProducedRecordSymbol) + "." + OperationNames[I] + " does not point into the code section";
      return std::nullopt;
    }
    Code = S;
  }
  const Section* Data = Img.SectionAt(Reference->Rva);
  if (Data == nullptr || (Data->Characteristics & SectionExecute) || !(Data->Characteristics & SectionWrite)) {
    Error = std::string(ConsumedReferenceSymbol) + " is not in writable data";
    return std::nullopt;
  }
  Layout.ReferenceRva = Reference->Rva;
  // The raw size may include padding and the virtual size may go beyond the file's bytes, so the
  // smaller one is used. Virtual 0x11F5 and raw 0x1200 give 0x11F5.
  const auto Bytes = Img.Read(Code->VirtualAddress, std::min(Code->VirtualSize, Code->RawSize));
  if (!Bytes) {
    Error = "the code section lies outside the file";
    return std::nullopt;
  }
  Layout.Code.Width = Img.PointerSize() * 8;
  Layout.Code.PreferredBase = Img.ImageBase;
  Layout.Code.FirstRva = Code->VirtualAddress;
  Layout.Code.Bytes = *Bytes;
  // Only relocations that touch the code are kept. The test uses the whole pointer width, so one
  // that begins before the section and reaches into it is kept too.
  for (const uint32_t Site : Relocations)
    if (Overlapping(Site, Img.PointerSize(), Code->VirtualAddress, Bytes->size()))
      Layout.Code.RelocationSites.push_back(Site);
  return Layout;
}

// Follows every feasible path from EntryRva, depth first, with a worklist for the branches put
// aside. Each path ends in a return or a jump out of the operation. Whatever cannot be modelled,
// or exceeds a limit, stops the whole exploration with Stopped set, because a result that lacks a
// path would prove nothing.
Exploration Explore(const CodeBytes& Code, uint64_t EntryRva, const MachineState& Entry, const Limits& Limit) {
  // A path still to be followed. It owns its state and trace, so two sides of a branch never
  // change each other's. Condition gathers the branch decisions that lead here.
  struct Pending {
    MachineState State;
    std::vector<Instruction> Trace;
    z3::expr Condition;
  };
  z3::context& C = Entry.Ctx();
  Exploration X;
  Decoder Decode(Code.Width);
  const unsigned SiteBytes = Code.Width / 8;
  // Instructions by RVA, shared by all paths, so each is decoded and checked for relocations once
  // however many paths cross it.
  std::map<uint64_t, Instruction> Decoded;
  std::optional<z3::solver> Feasibility;
  const auto Feasible = [&](const z3::expr& Condition) {
    if (!Feasibility) Feasibility.emplace(TimedSolver(C, Limit.QueryTimeoutMs));
    // Push and pop confine the condition to this one question, so the solver can be used again for
    // unrelated paths.
    Feasibility->push();
    Feasibility->add(Condition);
    const z3::check_result R = Feasibility->check();
    Feasibility->pop();
    return R != z3::unsat;  // unknown is followed: an extra path cannot make the proof unsound
  };
  const auto Fail = [&](Exploration::Stop Why, std::string Problem, const std::vector<Instruction>& Trace) {
    X.Stopped = Why;
    X.Problem = std::move(Problem);
    X.ProblemTrace = Trace;
  };

  std::vector<Pending> Work;
  Work.push_back({Entry, {}, C.bool_val(true)});
  // Rip holds an RVA and not a loaded address. Where a real address is needed, as for the code
  // overlap test below, the symbolic base is added.
  Work.back().State.Rip = EntryRva;
  while (!Work.empty()) {
    Pending P = std::move(Work.back());
    Work.pop_back();
    for (;;) {
      // Loops are not detected but simply unrolled, so this limit is what ends one that never
      // exits. The test comes before the next instruction, so a trace of exactly MaxPathLength has
      // already reached it.
      if (P.Trace.size() >= Limit.MaxPathLength) {
        Fail(Exploration::Stop::Unbounded, "a path does not end within " + std::to_string(Limit.MaxPathLength) + " instructions", P.Trace);
        return X;
      }
      const uint64_t Rva = P.State.Rip;
      auto Hit = Decoded.find(Rva);
      if (Hit == Decoded.end()) {
        const auto Bytes = Code.At(Rva);
        if (!Bytes) {
          Fail(Exploration::Stop::NotModelled, "a path leaves the code section at RVA " + Hex(Rva), P.Trace);
          return X;
        }
        std::string Error;
        // An x86 instruction is at most 15 bytes long. Near the end of the section fewer are left,
        // and the decoder gets just those.
        auto I = Decode.Decode(Bytes->first(std::min<size_t>(Bytes->size(), 15)), Rva, Error);
        if (!I) {
          Fail(Exploration::Stop::NotModelled, Error + " at RVA " + Hex(Rva), P.Trace);
          return X;
        }
        for (const uint32_t Site : Code.RelocationSites) {
          if (!Overlapping(Site, SiteBytes, I->Rva, I->Bytes.size())) continue;
          // IA32 code names its data by absolute addresses the loader relocates; a relocation
          // anywhere but over a whole displacement or immediate is not modelled, nor any in
          // x86-64 code, which reaches its data relative to rip.
          const cs_x86_encoding& Encoding = I->Detail.encoding;
          // For an instruction at 0x1010 and a relocation at 0x1012, At is 2 and must equal the
          // offset of a 4-byte displacement or immediate. A relocation that starts before the
          // instruction wraps to a huge value, matches neither and stops the exploration.
          const uint64_t At = Site - I->Rva;
          if (Code.Width == 32 && Encoding.disp_size == 4 && At == Encoding.disp_offset) {
            I->RelocatedDisplacement = true;
          } else if (Code.Width == 32 && Encoding.imm_size == 4 && At == Encoding.imm_offset) {
            I->RelocatedImmediate = true;
          } else {
            // The instruction has not been executed, but it is added so that the reported trace
            // ends with the one that stopped it.
            P.Trace.push_back(*I);
            Fail(Exploration::Stop::NotModelled, "not modelled: " + I->Text + " holds an address the loader relocates", P.Trace);
            return X;
          }
        }
        Hit = Decoded.emplace(Rva, std::move(*I)).first;
        X.EndRva = std::max(X.EndRva, Hit->second.End());
      }
      const Instruction& I = Hit->second;
      // Every store so far, those before a call too; the frame a call keeps is none.
      const auto Intact = [&](const Store& S) {
        // Adds the condition that this store missed the instruction about to run, at its loaded
        // address. It must come before Execute, since only stores made earlier could have changed
        // these bytes.
        if (!S.Kept)
          P.State.CodeIntact = P.State.CodeIntact && !Overlaps(S.Address, S.Width, P.State.Base + P.State.Word(Rva),
                                                               I.Bytes.size());
      };
      for (const Call& Made : P.State.Calls) std::for_each(Made.Stores.begin(), Made.Stores.end(), Intact);
      std::for_each(P.State.Stores.begin(), P.State.Stores.end(), Intact);
      P.Trace.push_back(I);
      const Effect E = Execute(I, P.State);
      if (E.Kind == Effect::Kind::Unmodelled) {
        Fail(Exploration::Stop::NotModelled, "not modelled: " + I.Text + " (" + E.Problem + ")", P.Trace);
        return X;
      }
      // Either one ends the path. Its target stays an expression, which Checks compares with the
      // caller's return address or the consumed slot.
      if (E.Kind == Effect::Kind::Return || E.Kind == Effect::Kind::Jump) {
        // Tested before the path is added, so exactly MaxPaths paths are accepted and one more
        // stops the exploration.
        if (X.Paths.size() >= Limit.MaxPaths) {
          Fail(Exploration::Stop::Unbounded, "more than " + std::to_string(Limit.MaxPaths) + " paths", P.Trace);
          return X;
        }
        X.Paths.push_back({std::move(P.Trace), P.State, P.Condition, E.Kind == Effect::Kind::Return, *E.Target});
        break;
      }
      if (E.Kind == Effect::Kind::Call) {
        // The caller's frame: from above the call's arguments to the end of the operation's own.
        const z3::expr FrameLow = P.State.Regs[Rsp] + P.State.Word(Ia32ReturnAddressBytes + Ia32CallArgumentBytes);
        // Both ends are offsets from the entry esp, which cancels out, so the difference is
        // normally a constant. Numeral gives nothing when esp has become an expression that does
        // not cancel.
        const auto FrameBytes =
            Numeral(Entry.Regs[Rsp] + P.State.Word(Ia32ReturnAddressBytes + Ia32ArgumentBytes) - FrameLow);
        // An empty frame is refused, and so is one larger than OwnFrameBytes. The latter also
        // catches a lower end that lies above the upper one, because the difference then wraps to
        // a huge number.
        if (Code.Width != 32 || !FrameBytes || *FrameBytes == 0 || *FrameBytes > OwnFrameBytes) {
          Fail(Exploration::Stop::NotModelled,
               "not modelled: " + I.Text + (Code.Width != 32 ? " (a call in x86-64 code)" : " (a call whose caller's frame is no known size)"),
               P.Trace);
          return X;
        }
        // The callee is not executed. The state is moved on to just after the call under the cdecl
        // assumption that Report spells out, and the same path goes on from there.
        ReturnFromCall(P.State, *E.Target, FrameLow, static_cast<unsigned>(*FrameBytes),
                       static_cast<unsigned>(P.State.Calls.size()));
        continue;
      }
      if (E.Kind == Effect::Kind::Continue) continue;
      const z3::expr Taken = E.Condition->simplify();
      // A condition that simplifies to a constant needs no solver query and adds nothing to the
      // path condition.
      if (const auto Known = Truth(Taken)) {
        P.State.Rip = *Known ? E.Taken : E.NotTaken;
        continue;
      }
      const bool CanTake = Feasible(P.Condition && Taken), CanSkip = Feasible(P.Condition && !Taken);
      if (CanTake && CanSkip) {
        // Copied before this path's own condition is narrowed, so the taken side gets the common
        // prefix plus Taken. The loop goes on with the side not taken.
        Pending Other{P.State, P.Trace, P.Condition && Taken};
        Other.State.Rip = E.Taken;
        Work.push_back(std::move(Other));
      }
      // Neither side is possible, so no input reaches this point. That can happen when an earlier
      // unknown answer let an infeasible path go on, and the path is dropped.
      if (!CanTake && !CanSkip) break;
      // If both sides are possible, CanSkip is true and this path takes the fall-through, matching
      // the side left over above. If only one is possible, that one is followed.
      P.Condition = P.Condition && (CanSkip ? !Taken : Taken);
      P.State.Rip = CanSkip ? E.NotTaken : E.Taken;
    }
  }
  X.Instructions = Decoded.size();
  return X;
}

OperationResult ProveOperation(const DriverLayout& Layout, size_t Operation, const ProofOptions& Options) {
  const OperationContract& K = ContractOf(Operation, Layout.Code.Width);
  OperationResult Result;
  Result.Operation = K.Operation;
  const auto Started = std::chrono::steady_clock::now();
  const auto Finish = [&](Verdict V) {
    Result.Result = V;
    Result.Seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - Started).count();
    return Result;
  };
  try {
    z3::context C;
    MachineState Entry = SymbolicEntryState(C, Layout.Code.Width);
    Entry.PreferredBase = Layout.Code.PreferredBase;
    const Exploration X = Explore(Layout.Code, Layout.OperationRvas[Operation], Entry, Options.Limit);
    Result.Paths = X.Paths.size();
    Result.Instructions = X.Instructions;
    for (const Path& P : X.Paths) Result.PathLengths.push_back({P.Returns, P.Trace.size()});
    if (X.Stopped != Exploration::Stop::None) {
      Result.Explanation = std::string(K.Operation) + ": " + X.Problem + "\n  path (" +
                           std::to_string(X.ProblemTrace.size()) + " instructions):\n" + TraceText(X.ProblemTrace);
      return Finish(X.Stopped == Exploration::Stop::Unbounded ? Verdict::Unbounded : Verdict::NotModelled);
    }

    const Inputs In = InputsOf(Entry, Layout);
    const Prover P{Layout, Options, In, X, Layout.OperationRvas[Operation]};
    const z3::expr Premises = P.Assumed(K);

    // The table itself: its rows must cover every input, once.
    z3::solver Table = TimedSolver(C, Options.Limit.QueryTimeoutMs);
    z3::expr Any = C.bool_val(false);
    for (size_t I = 0; I < K.Rows.size(); ++I) {
      const z3::expr Ci = ConditionOf(K.Rows[I].Condition, In);
      for (size_t J = I + 1; J < K.Rows.size(); ++J) {
        Table.push();
        Table.add(Ci && ConditionOf(K.Rows[J].Condition, In));
        ++Result.Queries;
        if (Table.check() != z3::unsat) {
          Result.Explanation = std::string(K.Operation) + ": the contract's rows " + std::to_string(I) + " and " +
                               std::to_string(J) + " overlap";
          return Finish(Verdict::Unknown);
        }
        Table.pop();
      }
      Any = Any || Ci;
    }
    Table.add(!Any);
    ++Result.Queries;
    if (Table.check() != z3::unsat) {
      Result.Explanation = std::string(K.Operation) + ": the contract's rows leave inputs uncovered";
      return Finish(Verdict::Unknown);
    }

    // One query per path and row, whether the row's inputs can take the path at all, and then one
    // per check: small queries are much easier for z3 than their conjunction.
    for (const Path& Path : X.Paths) {
      for (const Row& R : K.Rows) {
        const std::vector<Check> Checks = P.Checks(Path, R.Then);
        const z3::expr Given = (Premises && Path.Condition && ConditionOf(R.Condition, In)).simplify();
        std::string Header = std::string(K.Operation) + ": ";
        std::string Body = "  condition: " + std::string(ConditionText(R.Condition)) + "\n  path (" +
                           std::to_string(Path.Trace.size()) + " instructions):\n" + TraceText(Path.Trace);
        std::optional<z3::solver> Refuting;
        for (size_t N = 0; N <= Checks.size() && !Refuting; ++N) {
          z3::solver S = TimedSolver(C, Options.Limit.QueryTimeoutMs);
          S.add(N == 0 ? Given : (Given && !Checks[N - 1].Holds).simplify());
          ++Result.Queries;
          const z3::check_result Answer = S.check();
          if (Answer == z3::unsat) {
            if (N == 0) break;  // no input of this row takes this path
            continue;
          }
          if (Answer == z3::unknown) {
            Result.Explanation = Header + "no answer from z3 (" + S.reason_unknown() + ")" +
                                 (N == 0 ? std::string() : " on " + Checks[N - 1].What) + "\n" + Body;
            return Finish(Verdict::Unknown);
          }
          if (N > 0) Refuting.emplace(std::move(S));
        }
        if (!Refuting) continue;
        const z3::model M = Refuting->get_model();
        const Counterexample E = ExampleOf(M, In, R.Then);
        std::string Differs;
        for (const Check& Ch : Checks)
          if (!Holds(M, Ch.Holds)) Differs += (Differs.empty() ? "" : ", ") + Ch.What;
        Result.Example = E;
        Result.Explanation = Header + "refuted: " + Differs + "\n" + Body + "  counterexample: " +
                             ExampleText(E, K, R.Then, Layout.Code.Width) + "\n  outcome:  " + ActualText(M, P, Path) +
                             "\n  expected: " + ExpectedText(M, P, Path, R.Then) + " (" +
                             OutcomeText(R.Then) + ")\n";
        return Finish(Verdict::Refuted);
      }
    }
    return Finish(Verdict::Proven);
  } catch (const z3::exception& E) {
    Result.Explanation = std::string(K.Operation) + ": z3: " + E.msg();
    return Finish(Verdict::Unknown);
  }
}

bool ImageResult::Proven() const {
  // The count matters because all_of is true for an empty list: without it, a result with no
  // operations would pass as proven.
  if (!Error.empty() || Operations.size() != OperationNames.size()) return false;
  return std::all_of(Operations.begin(), Operations.end(),
                     [](const OperationResult& R) { return R.Result == Verdict::Proven; });
}

ImageResult ProveImage(const Image& Img, const std::vector<Symbol>& Symbols, const ProofOptions& Options) {
  ImageResult Result;
  const auto Layout = LocateOperations(Img, Symbols, Result.Error);
  if (!Layout) return Result;
  Result.Width = Layout->Code.Width;
  // Every operation is tried even if an earlier one failed, so a single run reports on all of
  // them.
  for (size_t I = 0; I < OperationNames.size(); ++I) Result.Operations.push_back(ProveOperation(*Layout, I, Options));
  return Result;
}

std::string Report(const ImageResult& Result, const ProofOptions& Options) {
  std::ostringstream Out;
  char Line[160];
  std::snprintf(Line, sizeof Line, "%-9s %-12s %5s %12s  %-26s %7s %8s\n", "operation", "verdict", "paths",
                "instructions", "path lengths", "queries", "time");
  Out << Line;
  double Total = 0;
  for (const OperationResult& R : Result.Operations) {
    std::string Lengths;
    // Each path shows how it ended and its instruction count, so "ret 5, jmp 12" means two paths
    // of 5 and 12 instructions.
    for (const auto& [Returns, Length] : R.PathLengths)
      Lengths += (Lengths.empty() ? "" : ", ") + std::string(Returns ? "ret " : "jmp ") + std::to_string(Length);
    std::snprintf(Line, sizeof Line, "%-9s %-12s %5zu %12zu  %-26s %7u %8s\n", R.Operation.c_str(),
                  VerdictName(R.Result), R.Paths, R.Instructions, Lengths.c_str(), R.Queries,
                  Seconds(R.Seconds).c_str());
    Out << Line;
    Total += R.Seconds;
  }
  const Assumptions& A = Options.Assume;
  std::string Assumed;
  // Lists only the assumptions switched on in Options, so the report states what the verdicts
  // depend on.
  const auto Add = [&](bool On, const std::string& What) {
    if (On) Assumed += (Assumed.empty() ? "" : "; ") + What;
  };
  Add(A.GranularityOutsideStackWindow, "Granularity outside the call's stack window");
  Add(A.GranularityOutsideOwnCode, "Granularity outside the operation's own instructions");
  Add(A.OwnStackStoresUnobservable, "the callee's own stack space apart from its code, stores into it unobservable");
  Add(A.GranularityOutsideReference, std::string("Granularity outside ") + ConsumedReferenceSymbol);
  if (Result.Width == 32) {
    Add(A.StackApartFromConsumed, std::string("the stack window apart from ") + ConsumedReferenceSymbol +
                                      " and the consumed record");
    // This one has no switch, because it is built into how Explore steps over a call, so for IA32
    // it is listed whatever the options say.
    Add(true, "a call returns as cdecl has it: to the next instruction, esp past the return address, ebx, esi, "
              "edi, ebp kept, eax, ecx, edx, flags and all memory but the caller's frame changed");
  }
  Out << "assumed: " << (Assumed.empty() ? "nothing beyond the model" : Assumed) << "\n";
  Out << "z3 timeout per query " << Options.Limit.QueryTimeoutMs << " ms; total " << Seconds(Total) << "\n";
  return Out.str();
}

}  // namespace image_proof
