#include "legacy_vga.h"

namespace {

bool Decodes(const PciFunctionView* Functions, UINT32 Count, const PciFunctionView& F) {
  if (!IsVgaCompatible(F) || (F.Command & (PciCommandIo | PciCommandMemory)) == 0) return false;
  for (UINT32 I = 0; I < Count; ++I)
    if (IsBridge(Functions[I]) && IsAbove(Functions[I], F) &&
        (Functions[I].BridgeControl & PciBridgeControlVgaEnable) == 0)
      return false;
  return true;
}

}  // namespace

bool IsDisplayController(const PciFunctionView& F) { return F.ClassCode >> 16 == PciClassDisplay; }
bool IsVgaCompatible(const PciFunctionView& F) { return F.ClassCode >> 8 == 0x0300; }
bool IsBridge(const PciFunctionView& F) { return (F.HeaderType & 0x7F) == PciHeaderTypeBridge; }

bool IsAbove(const PciFunctionView& Bridge, const PciFunctionView& Target) {
  return Bridge.Segment == Target.Segment && Bridge.SecondaryBus <= Target.Bus && Target.Bus <= Bridge.SubordinateBus &&
         Bridge.SecondaryBus != 0;
}

void PlanSoleLegacyVgaDecoder(const PciFunctionView* Functions, UINT32 Count, UINT32 Target, bool* Changes,
                              UINT16* Values) {
  for (UINT32 I = 0; I < Count; ++I) {
    const PciFunctionView& F = Functions[I];
    Changes[I] = false;
    Values[I] = 0;
    if (I == Target) continue;
    if (IsBridge(F)) {
      if (!IsAbove(F, Functions[Target]) && (F.BridgeControl & PciBridgeControlVgaEnable) != 0) {
        Changes[I] = true;
        Values[I] = static_cast<UINT16>(F.BridgeControl & ~PciBridgeControlVgaEnable);
      }
    } else if (IsDisplayController(F) && (F.Command & (PciCommandIo | PciCommandMemory)) != 0) {
      Changes[I] = true;
      Values[I] = static_cast<UINT16>(F.Command & ~(PciCommandIo | PciCommandMemory));
    }
  }
}

UINT32 LegacyVgaDecoders(const PciFunctionView* Functions, UINT32 Count) {
  UINT32 Decoders = 0;
  for (UINT32 I = 0; I < Count; ++I) Decoders += Decodes(Functions, Count, Functions[I]) ? 1 : 0;
  return Decoders;
}
