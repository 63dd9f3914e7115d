// An image that must never pass the image check: its code uses an SSE register, which faults on
// firmware that hands over with SSE disabled.
#include "../../firmware/efi_system_table.h"

extern "C" EFI_STATUS EFIAPI SseProbeEntry(EFI_HANDLE, EFI_SYSTEM_TABLE*) {
  asm volatile("xorps %%xmm0, %%xmm0" : : : "memory");
  return EFI_SUCCESS;
}
