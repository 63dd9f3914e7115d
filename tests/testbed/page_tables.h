// What the processor's page tables say about a page: read from CR3 down the 4-level tables of
// x86-64 long mode, with the permissions of every level combined, as the processor applies them.
#pragma once
#include "../../firmware/efi_types.h"

struct PageBits {
  bool Present;
  bool Writable;    // RW set at every level
  bool Executable;  // no level sets XD, or EFER.NXE is clear
  UINT32 Level;     // where the walk ended: 1 a 4 KiB page, 2 a 2 MiB page, 3 a 1 GiB page
};

struct PagingMode {
  bool LongMode4Level;  // CR0.PG, EFER.LMA, not CR4.LA57
  bool WriteProtect;    // CR0.WP: without it, supervisor code writes read-only pages too
  bool NoExecute;       // EFER.NXE: without it, XD bits are reserved and everything executes
};

PagingMode ReadPagingMode();
// Only meaningful when ReadPagingMode() says LongMode4Level.
PageBits ReadPageBits(UINTN Address);
