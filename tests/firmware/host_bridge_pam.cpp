/*
 * Recognises the host bridge by its PCI id and gives access to its PAM registers in configuration
 * space, singly or as a snapshot to put back later. IdentifyHostBridge must succeed first: the
 * register accesses all go through Bridge, which is null until then.
 */
#include "host_bridge_pam.h"

#include "../../platform/qemu/pci_config.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr KnownBridge KnownBridges[] = {{0x29C08086, "q35", 0x90}, {0x12378086, "pc (i440FX)", 0x59}};
const KnownBridge* Bridge = nullptr;

// Register 2 is at 0x92 on q35 and at 0x5B on pc.
UINT8 PamOffset(UINT32 Register) { return static_cast<UINT8>(Bridge->Pam0 + Register); }

}  // namespace

bool IdentifyHostBridge() {
  Step("identifying the host bridge");
  // Vendor in the low half, device in the high: 0x12378086 prints as 0x8086, then 0x1237.
  const UINT32 Id = HostBridgePorts.Read32(0);
  for (const KnownBridge& Known : KnownBridges)
    if (Known.Id == Id) Bridge = &Known;
  Say("  host bridge ");
  SayHex(Id & 0xFFFF);
  Say(":");
  SayHex(Id >> 16);
  SayLine();
  if (!Check(Bridge != nullptr, "not a q35 or pc host bridge")) return false;
  Say("  machine ");
  Say(Bridge->Machine);
  Say(", PAM0 at configuration offset ");
  SayHex(Bridge->Pam0);
  SayLine();
  return true;
}

UINT8 ReadPam(UINT32 Register) { return HostBridgePorts.Read8(PamOffset(Register)); }
void WritePam(UINT32 Register, UINT8 Value) { HostBridgePorts.Write8(PamOffset(Register), Value); }

PamSnapshot SavePam() {
  PamSnapshot Saved;
  for (UINT32 I = 0; I < PamRegisters; ++I) Saved.Registers[I] = ReadPam(I);
  return Saved;
}

void SayPam(const char* When) {
  Say("  PAM0-6 ");
  Say(When);
  Say(":");
  for (UINT32 I = 0; I < PamRegisters; ++I) {
    Say(" ");
    SayHexByte(ReadPam(I));
  }
  SayLine();
}

bool RestorePam(const PamSnapshot& Saved) {
  bool Restored = true;
  for (UINT32 I = 0; I < PamRegisters; ++I) {
    WritePam(I, Saved.Registers[I]);
    // A mismatch does not end the loop, so the remaining registers are still written back.
    Restored &= ReadPam(I) == Saved.Registers[I];
  }
  return Restored;
}
