/*
 * Drives a region protocol record through tables of ranges, consumed answers and This values, and
 * compares the results with what the driver should do. RunRegionCases picks the groups. Each Run
 * function resets the shared Recording, makes one call, then checks the status, the outputs and
 * what reached the recording fake. A CaseCheck sends mismatches to the sink and adds one pass or
 * failure to the tally. The driver must already hold RecordingLegacyRegionRecord() as its consumed
 * record, or the forwarding checks fail.
 */
#include "region_cases.h"

#include "recording_legacy_region.h"

const char* OperationName(UINT32 Operation) {
  switch (Operation) {
    case OpDecode: return "Decode";
    case OpLock: return "Lock";
    case OpBootLock: return "BootLock";
    case OpUnLock: return "UnLock";
    case OpGetInfo: return "GetInfo";
  }
  return "?";
}

namespace {

constexpr UINT32 CountOf(const auto& Array) { return sizeof(Array) / sizeof(Array[0]); }

// The two statuses the driver makes itself, written out for each architecture independently of
// the definitions the driver is built with, so that a status of the wrong width there (a 64-bit
// constant truncated on IA32, say) shows up.
constexpr EFI_STATUS WantInvalidParameter =
    sizeof(EFI_STATUS) == 8 ? static_cast<EFI_STATUS>(0x8000000000000002ULL) : static_cast<EFI_STATUS>(0x80000002U);
// Errors have the top bit of the status set, bit 63 or bit 31 by width, so the two forms are not
// truncations of each other.
constexpr EFI_STATUS WantUnsupported =
    sizeof(EFI_STATUS) == 8 ? static_cast<EFI_STATUS>(0x8000000000000003ULL) : static_cast<EFI_STATUS>(0x80000003U);

constexpr UINT32 UntouchedGranularity = 0xA5A5A5A5;
// Differs from both 0 and UntouchedGranularity, so the final value tells who wrote it: Decode
// leaves 0, the fake 0x4000, and nobody 0xA5A5A5A5.
constexpr UINT32 ConsumedGranularity = 0x4000;
constexpr UINT32 UntouchedCount = 0x5A5A5A5A;
// Only compared, never dereferenced. Where UINTN has 32 bits the cast keeps 0x5A5A5A50.
EFI_LEGACY_REGION_DESCRIPTOR* const UntouchedDescriptor =
    reinterpret_cast<EFI_LEGACY_REGION_DESCRIPTOR*>(static_cast<UINTN>(0x5A5A5A5A5A5A5A50ULL));

// The This values every operation must ignore: the record itself, null, and another record.
constexpr UINT32 ThisKinds = 3;
// The order of kinds must match ThisOfKind, or a failure is reported under the wrong This.
const char* ThisKindName(UINT32 Kind) {
  return Kind == 0 ? "the record" : Kind == 1 ? "null" : "another record";
}
EFI_LEGACY_REGION2_PROTOCOL* ThisOfKind(UINT32 Kind, EFI_LEGACY_REGION2_PROTOCOL* Record) {
  if (Kind == 0) return Record;
  if (Kind == 1) return nullptr;
  return reinterpret_cast<EFI_LEGACY_REGION2_PROTOCOL*>(RecordingLegacyRegionRecord());
}

// Slots start at 1, which leaves 0 free to mean that no consumed call is expected.
UINT32 ConsumedSlotOf(UINT32 Operation) {
  switch (Operation) {
    case OpDecode: return ConsumedDecodeSlot;
    case OpLock: return ConsumedLockSlot;
    case OpUnLock: return ConsumedUnLockSlot;
  }
  return 0;  // BootLock and GetInfo never reach the consumed record
}

// Collects the checks of one case and reports those that fail.
class CaseCheck {
 public:
  CaseCheck(RegionFailureSink Sink, void* Context, const RegionCheckFailure& Subject)
      : Sink_(Sink), Context_(Context), Subject_(Subject) {}

  // Failed_ is never cleared, so a case with several mismatches reports each of them but counts as
  // one failure. Subject_ keeps the case's description, and only the last three fields change per
  // report.
  void Expect(const char* Check, UINT64 Got, UINT64 Want) {
    if (Got == Want) return;
    Failed_ = true;
    Subject_.Check = Check;
    Subject_.Got = Got;
    Subject_.Want = Want;
    Sink_(Context_, Subject_);
  }

  void ExpectCall(UINT32 Slot, UINT32 Start, UINT32 Length, const void* Pointer) {
    Expect("calls on the consumed record", Recording.Calls, 1);
    // Without a call, Last holds just the reset values, and comparing them would bury the one real
    // failure under others.
    if (Recording.Calls == 0) return;
    Expect("consumed slot called", Recording.Last.Slot, Slot);
    Expect("This passed to the consumed record", reinterpret_cast<UINTN>(Recording.Last.This),
           reinterpret_cast<UINTN>(RecordingLegacyRegionRecord()));
    Expect("Start passed on", Recording.Last.Start, Start);
    Expect("Length passed on", Recording.Last.Length, Length);
    Expect("pointer passed on", reinterpret_cast<UINTN>(Recording.Last.Pointer), reinterpret_cast<UINTN>(Pointer));
  }

  void ExpectNoCall() { Expect("calls on the consumed record", Recording.Calls, 0); }

  // Must run once per case, after its last check, for the tally to add up to RegionCaseCount.
  void Tally(RegionTally& Tally) const { (Failed_ ? Tally.Failed : Tally.Passed) += 1; }

 private:
  RegionFailureSink Sink_;
  void* Context_;
  RegionCheckFailure Subject_;
  bool Failed_ = false;
};

// Operation must be one of the four ranged ones: any other value, OpGetInfo included, would end up
// in UnLock.
EFI_STATUS CallRanged(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 Operation, EFI_LEGACY_REGION2_PROTOCOL* This,
                      UINT32 Start, UINT32 Length, UINT32* Granularity, BOOLEAN* On) {
  switch (Operation) {
    case OpDecode: return Record->Decode(This, Start, Length, Granularity, On);
    case OpLock: return Record->Lock(This, Start, Length, Granularity);
    case OpBootLock: return Record->BootLock(This, Start, Length, Granularity);
    default: return Record->UnLock(This, Start, Length, Granularity);
  }
}

// One range row through one operation, with one consumed answer and one This.
void RunRanged(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 Operation, const RangeRow& Row, EFI_STATUS Answer,
               UINT32 ThisKind, RegionFailureSink Sink, void* Context, RegionTally& Tally) {
  CaseCheck Check(Sink, Context,
                  {Row.Name, Operation, Row.Start, Row.Length, Answer, ThisKindName(ThisKind), nullptr, 0, 0});
  // Done before the call, so that the counts and arguments seen afterwards come from this case
  // alone.
  ResetRecording(Answer, ConsumedGranularity);
  UINT32 Granularity = UntouchedGranularity;
  BOOLEAN On = TRUE;

  const EFI_STATUS Status =
      CallRanged(Record, Operation, ThisOfKind(ThisKind, Record), Row.Start, Row.Length, &Granularity, &On);

  const UINT32 Slot = ConsumedSlotOf(Operation);
  // The range is judged first, so BootLock with a bad range must answer invalid parameter, not
  // unsupported.
  if (!Row.Passes) {
    Check.Expect("status", Status, WantInvalidParameter);
    Check.ExpectNoCall();
    Check.Expect("Granularity", Granularity, UntouchedGranularity);
  } else if (Slot == 0) {
    Check.Expect("status", Status, WantUnsupported);
    Check.ExpectNoCall();
    Check.Expect("Granularity", Granularity, UntouchedGranularity);
  } else {
    Check.Expect("status", Status, Answer);
    // The fake's Pointer is On for Decode and Granularity for the others; the cast gives both
    // branches one type.
    Check.ExpectCall(Slot, Row.Start, Row.Length, Operation == OpDecode ? static_cast<void*>(&On) : &Granularity);
    // Decode sets 0 itself, whatever its call then answers; Lock and UnLock hand the caller's
    // location to the consumed operation, which fills it.
    Check.Expect("Granularity", Granularity, Operation == OpDecode ? 0 : ConsumedGranularity);
  }
  // The fake records On without writing through it, so a changed value would come from the driver.
  Check.Expect("On", On, TRUE);
  Check.Tally(Tally);
}

// A null Granularity: Decode refuses it; Lock and UnLock hand it on; BootLock answers as always.
void RunNullGranularity(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 Operation, const RangeRow& Row,
                        RegionFailureSink Sink, void* Context, RegionTally& Tally) {
  // A status the driver never makes itself, so seeing it proves that the consumed answer was
  // returned unchanged.
  constexpr EFI_STATUS Answer = EFI_WARN_BUFFER_TOO_SMALL;
  CaseCheck Check(Sink, Context, {"null Granularity", Operation, Row.Start, Row.Length, Answer, "the record", nullptr, 0, 0});
  ResetRecording(Answer, ConsumedGranularity);
  BOOLEAN On = FALSE;

  const EFI_STATUS Status = CallRanged(Record, Operation, Record, Row.Start, Row.Length, nullptr, &On);

  const UINT32 Slot = ConsumedSlotOf(Operation);
  // Decode must refuse even the passing row, because it stores through Granularity before its
  // call. For the failing row, the range alone is reason enough.
  if (!Row.Passes || Operation == OpDecode) {
    Check.Expect("status", Status, WantInvalidParameter);
    Check.ExpectNoCall();
  } else if (Slot == 0) {
    Check.Expect("status", Status, WantUnsupported);
    Check.ExpectNoCall();
  } else {
    Check.Expect("status", Status, Answer);
    Check.ExpectCall(Slot, Row.Start, Row.Length, nullptr);
  }
  Check.Tally(Tally);
}

void RunGetInfo(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 ThisKind, bool NullOutputs, RegionFailureSink Sink,
                void* Context, RegionTally& Tally) {
  CaseCheck Check(Sink, Context,
                  {NullOutputs ? "null outputs" : "outputs given", OpGetInfo, 0, 0, EFI_SUCCESS, ThisKindName(ThisKind),
                   nullptr, 0, 0});
  ResetRecording(EFI_SUCCESS, ConsumedGranularity);
  UINT32 Count = UntouchedCount;
  EFI_LEGACY_REGION_DESCRIPTOR* Descriptor = UntouchedDescriptor;

  // With null outputs the locals are not passed, so their checks hold trivially; that variant
  // tests the status and that GetInfo does not write through null.
  const EFI_STATUS Status = Record->GetInfo(ThisOfKind(ThisKind, Record), NullOutputs ? nullptr : &Count,
                                            NullOutputs ? nullptr : &Descriptor);

  Check.Expect("status", Status, WantUnsupported);
  Check.ExpectNoCall();
  Check.Expect("DescriptorCount", Count, UntouchedCount);
  Check.Expect("Descriptor", reinterpret_cast<UINTN>(Descriptor), reinterpret_cast<UINTN>(UntouchedDescriptor));
  Check.Tally(Tally);
}

// The first range ends at 0xC7FFF, inside the region; the second starts one byte below it, at
// 0xBFFFF.
constexpr RangeRow NullGranularityRows[] = {
    {"passing", 0xC0000, 0x8000, true},
    {"failing", 0xBFFFF, 0x8000, false},
};

}  // namespace

// Must mirror the loops of RunRegionCases, so that a caller can compare it with Passed + Failed.
// The 4 stands for the operations OpDecode to OpUnLock; the null group gives 4 * 2 = 8 cases and
// GetInfo 3 * 2 = 6. No group selected gives 0.
UINT32 RegionCaseCount(UINT32 Groups) {
  UINT32 Count = 0;
  if (Groups & RangedCases) Count += 4 * CountOf(RangeRows) * CountOf(ConsumedAnswers) * ThisKinds;
  if (Groups & NullGranularityCases) Count += 4 * CountOf(NullGranularityRows);
  if (Groups & GetInfoCases) Count += ThisKinds * 2;
  return Count;
}

RegionTally RunRegionCases(EFI_LEGACY_REGION2_PROTOCOL* Record, UINT32 Groups, RegionFailureSink Sink, void* Context) {
  RegionTally Tally = {0, 0};
  // Relies on the four ranged operations having consecutive values from OpDecode to OpUnLock.
  for (UINT32 Operation = OpDecode; Operation <= OpUnLock; ++Operation) {
    if (Groups & RangedCases) {
      for (const RangeRow& Row : RangeRows)
        for (const EFI_STATUS Answer : ConsumedAnswers)
          for (UINT32 Kind = 0; Kind < ThisKinds; ++Kind) RunRanged(Record, Operation, Row, Answer, Kind, Sink, Context, Tally);
    }
    if (Groups & NullGranularityCases) {
      for (const RangeRow& Row : NullGranularityRows) RunNullGranularity(Record, Operation, Row, Sink, Context, Tally);
    }
  }
  // Kept outside the operation loop, as GetInfo takes no range and would otherwise run four times.
  if (Groups & GetInfoCases) {
    for (UINT32 Kind = 0; Kind < ThisKinds; ++Kind) {
      RunGetInfo(Record, Kind, false, Sink, Context, Tally);
      RunGetInfo(Record, Kind, true, Sink, Context, Tally);
    }
  }
  return Tally;
}
