// A Legacy 8259 protocol for the check run, as firmware that drives the 8259 itself would publish
// it: SetMode programs the real pair with the legacy bases (08h, 70h) or with protected-mode bases
// of its own (50h, 58h) and the mask it is given, and every call is recorded.
#pragma once
#include "../../firmware/efi_types.h"

struct FakeLegacy8259Calls {
  UINT32 ToLegacy, ToProtected;  // SetMode calls of each mode
  bool InOrder;                  // every SetMode(legacy) followed by one SetMode(protected), and so on
  bool MasksGivenBack;           // each SetMode(protected) with the protected mask GetMask gave
  UINT16 ProtectedMask;          // what GetMask gives
};

// Installs the fake on a new handle; false when it could not be.
bool InstallFakeLegacy8259();
const FakeLegacy8259Calls& FakeLegacy8259Record();
