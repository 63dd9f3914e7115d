// Configuration space of the host bridge (bus 0, device 0, function 0), as a small table of
// functions so that the same register logic runs against the real ports in firmware and
// against a fake in the host tests.
#pragma once
#include "../../firmware/efi_types.h"

struct PciConfigAccess {
  UINT32 (*Read32)(UINT8 Offset);  // Offset 4-byte aligned
  UINT8 (*Read8)(UINT8 Offset);
  void (*Write8)(UINT8 Offset, UINT8 Value);
};

// Through the legacy configuration mechanism: address at port 0xCF8, data at 0xCFC, with
// interrupts off for each access so that nothing can move the address in between.
extern const PciConfigAccess HostBridgePorts;
