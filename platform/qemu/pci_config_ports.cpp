#include "pci_config.h"

namespace {

constexpr UINT16 ConfigAddressPort = 0xCF8;
constexpr UINT16 ConfigDataPort = 0xCFC;
constexpr UINT32 EnableBit = 0x80000000;  // bus 0, device 0, function 0 are all zero bits

UINT64 DisableInterrupts() {
  UINT64 Flags;
  asm volatile("pushfq; popq %0; cli" : "=r"(Flags) : : "memory");
  return Flags;
}
void RestoreInterrupts(UINT64 Flags) { asm volatile("pushq %0; popfq" : : "r"(Flags) : "memory", "cc"); }

void SelectRegister(UINT8 Offset) {
  const UINT32 Address = EnableBit | (Offset & 0xFCu);
  asm volatile("outl %0, %1" : : "a"(Address), "Nd"(ConfigAddressPort));
}

UINT32 Read32(UINT8 Offset) {
  const UINT64 Flags = DisableInterrupts();
  SelectRegister(Offset);
  UINT32 Value;
  asm volatile("inl %1, %0" : "=a"(Value) : "Nd"(ConfigDataPort));
  RestoreInterrupts(Flags);
  return Value;
}

UINT8 Read8(UINT8 Offset) {
  const UINT64 Flags = DisableInterrupts();
  SelectRegister(Offset);
  UINT8 Value;
  asm volatile("inb %w1, %0" : "=a"(Value) : "d"(static_cast<UINT16>(ConfigDataPort + (Offset & 3))));
  RestoreInterrupts(Flags);
  return Value;
}

void Write8(UINT8 Offset, UINT8 Value) {
  const UINT64 Flags = DisableInterrupts();
  SelectRegister(Offset);
  asm volatile("outb %0, %w1" : : "a"(Value), "d"(static_cast<UINT16>(ConfigDataPort + (Offset & 3))));
  RestoreInterrupts(Flags);
}

}  // namespace

constinit const PciConfigAccess HostBridgePorts = {Read32, Read8, Write8};
