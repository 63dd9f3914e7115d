#include "pam_legacy_region.h"

#include "../../firmware/protocol_guids.h"

constinit const PciConfigAccess* PamConfig = nullptr;
constinit const PamChipset* PamChipsetInUse = nullptr;
constinit EFI_BOOT_SERVICES* PamBootServices = nullptr;

namespace {

constexpr bool RangeFails(UINT32 Start, UINT32 Length) {
  return Start < 0xC0000 || UINT64{Start} + Length > 0x100000;
}

// Sets or clears Bit in the field of every segment that [Start, Start + Length) touches, one
// read-modify-write of its register each, so every other bit keeps its value. The whole update
// runs at TPL_HIGH_LEVEL: two segments share a register, and a call from an event notification
// between one of our reads and its write would otherwise be overwritten and lost.
void UpdateFields(UINT32 Start, UINT32 Length, UINT8 Bit, bool Set) {
  if (Length == 0) return;
  const UINT32 Last = Start + Length - 1;
  const EFI_TPL Caller = PamBootServices->RaiseTPL(TPL_HIGH_LEVEL);
  for (UINT32 Segment = PamSegmentOf(Start); Segment <= PamSegmentOf(Last); ++Segment) {
    const PamField Field = PamFieldOf(Segment);
    const UINT8 Offset = static_cast<UINT8>(PamChipsetInUse->Pam0 + Field.Register);
    const UINT8 Mask = static_cast<UINT8>(Bit << Field.Shift);
    const UINT8 Value = PamConfig->Read8(Offset);
    PamConfig->Write8(Offset, static_cast<UINT8>(Set ? Value | Mask : Value & ~Mask));
  }
  PamBootServices->RestoreTPL(Caller);
}

void ReportGranularity(UINT32 Start, UINT32 Length, UINT32* Granularity) {
  if (Granularity == nullptr) return;  // optional in this protocol
  const UINT32 End = Length == 0 ? Start : Start + Length - 1;
  *Granularity = PamGranularityAt(End > 0xFFFFF ? 0xFFFFF : End);
}

EFI_STATUS EFIAPI Decode(EFI_LEGACY_REGION_PROTOCOL*, UINT32 Start, UINT32 Length, BOOLEAN* On) {
  if (RangeFails(Start, Length) || On == nullptr) return EFI_INVALID_PARAMETER;
  UpdateFields(Start, Length, PamReadEnable, *On != FALSE);
  return EFI_SUCCESS;
}

// Lock and UnLock: write-enable cleared or set.
EFI_STATUS SetWriteEnable(UINT32 Start, UINT32 Length, UINT32* Granularity, bool Enable) {
  if (RangeFails(Start, Length)) return EFI_INVALID_PARAMETER;
  UpdateFields(Start, Length, PamWriteEnable, Enable);
  ReportGranularity(Start, Length, Granularity);
  return EFI_SUCCESS;
}

EFI_STATUS EFIAPI Lock(EFI_LEGACY_REGION_PROTOCOL*, UINT32 Start, UINT32 Length, UINT32* Granularity) {
  return SetWriteEnable(Start, Length, Granularity, false);
}

EFI_STATUS EFIAPI BootLock(EFI_LEGACY_REGION_PROTOCOL*, UINT32 Start, UINT32 Length, UINT32*) {
  if (RangeFails(Start, Length)) return EFI_INVALID_PARAMETER;
  return EFI_UNSUPPORTED;
}

EFI_STATUS EFIAPI UnLock(EFI_LEGACY_REGION_PROTOCOL*, UINT32 Start, UINT32 Length, UINT32* Granularity) {
  return SetWriteEnable(Start, Length, Granularity, true);
}

}  // namespace

constinit const EFI_LEGACY_REGION_PROTOCOL PamLegacyRegion = {
    .Decode = Decode,
    .Lock = Lock,
    .BootLock = BootLock,
    .UnLock = UnLock,
};

const PamChipset* DetectPamChipset(const PciConfigAccess& Config) {
  const UINT32 Id = Config.Read32(0);
  if ((Id & 0xFFFF) != 0x8086) return nullptr;
  for (const PamChipset& Chipset : PamChipsets)
    if (Id >> 16 == Chipset.DeviceId) return &Chipset;
  return nullptr;
}

EFI_STATUS StartPamLegacyRegion(const PciConfigAccess* Config, EFI_BOOT_SERVICES* BootServices, EFI_HANDLE* Handle) {
  const PamChipset* Chipset = DetectPamChipset(*Config);
  if (Chipset == nullptr) return EFI_UNSUPPORTED;
  PamConfig = Config;
  PamChipsetInUse = Chipset;
  PamBootServices = BootServices;
  return BootServices->InstallMultipleProtocolInterfaces(Handle, &EFI_LEGACY_REGION_PROTOCOL_GUID, &PamLegacyRegion,
                                                         nullptr);
}
