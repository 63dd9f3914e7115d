/*
 * Reaches the host bridge's registers through an address port and a data port. Each access saves
 * the flags and turns interrupts off, selects the aligned dword, moves the data and puts the flags
 * back. That order keeps the address and data steps together.
 */
#include "pci_config.h"

namespace {

constexpr UINT16 ConfigAddressPort = 0xCF8;
constexpr UINT16 ConfigDataPort = 0xCFC;
constexpr UINT32 EnableBit = 0x80000000;  // bus 0, device 0, function 0 are all zero bits

// The flags register is as wide as UINTN; pushf and popf take the operand size of the mode.
UINTN DisableInterrupts() {
  UINTN Flags;
  asm volatile("pushf; pop %0; cli" : "=r"(Flags) : : "memory");
  return Flags;
}
// Restores the saved flags instead of using sti, so a caller that had interrupts off keeps them
// off.
void RestoreInterrupts(UINTN Flags) { asm volatile("push %0; popf" : : "r"(Flags) : "memory", "cc"); }

void SelectRegister(UINT8 Offset) {
  const UINT32 Address = EnableBit | (Offset & 0xFCu);
  asm volatile("outl %0, %1" : : "a"(Address), "Nd"(ConfigAddressPort));
}

UINT32 Read32(UINT8 Offset) {
  const UINTN Flags = DisableInterrupts();
  SelectRegister(Offset);
  UINT32 Value;
  asm volatile("inl %1, %0" : "=a"(Value) : "Nd"(ConfigDataPort));
  RestoreInterrupts(Flags);
  return Value;
}

UINT8 Read8(UINT8 Offset) {
  const UINTN Flags = DisableInterrupts();
  SelectRegister(Offset);
  UINT8 Value;
  // Offset 0x5A selects dword 0x58, and its byte is read at 0xCFC + 2 = 0xCFE.
  asm volatile("inb %w1, %0" : "=a"(Value) : "d"(static_cast<UINT16>(ConfigDataPort + (Offset & 3))));
  RestoreInterrupts(Flags);
  return Value;
}

void Write8(UINT8 Offset, UINT8 Value) {
  const UINTN Flags = DisableInterrupts();
  SelectRegister(Offset);
  asm volatile("outb %0, %w1" : : "a"(Value), "d"(static_cast<UINT16>(ConfigDataPort + (Offset & 3))));
  RestoreInterrupts(Flags);
}

}  // namespace

constinit const PciConfigAccess HostBridgePorts = {Read32, Read8, Write8};
