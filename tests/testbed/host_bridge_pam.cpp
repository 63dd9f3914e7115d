/*
 * Reads, edits, compares and restores the PAM registers of the host bridge. IdentifyHostBridge
 * must succeed first, because register access goes through Bridge, which is null until then.
 * Snapshots are plain memory: SetPamFields changes a snapshot and leaves the hardware alone.
 */
#include "host_bridge_pam.h"

#include "../../platform/qemu/pci_config.h"
#include "testbed.h"
#include "testbed_console.h"

namespace {

constexpr KnownBridge KnownBridges[] = {{0x29C08086, "q35", 0x90}, {0x12378086, "pc (i440FX)", 0x59}};
const KnownBridge* Bridge = nullptr;

// Register 3 is at 0x93 on q35 and at 0x5C on pc.
UINT8 PamOffset(UINT32 Register) { return static_cast<UINT8>(Bridge->Pam0 + Register); }

}  // namespace

bool IdentifyHostBridge() {
  Step("identifying the host bridge");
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

void SayPam(const char* When) { SayPamValues(When, SavePam()); }

void SayPamValues(const char* What, const PamSnapshot& Values) {
  Say("  PAM0-6 ");
  Say(What);
  Say(":");
  for (UINT32 I = 0; I < PamRegisters; ++I) {
    Say(" ");
    SayHexByte(Values.Registers[I]);
  }
  SayLine();
}

bool SamePamSnapshot(const PamSnapshot& A, const PamSnapshot& B) {
  for (UINT32 I = 0; I < PamRegisters; ++I)
    if (A.Registers[I] != B.Registers[I]) return false;
  return true;
}

namespace {
// A register covers 32 KiB, two segments of 16 KiB, and bit 14 of the address picks the nibble.
// 0xCC000 gives register 2, shift 4.
UINT32 PamRegisterOf(UINT32 Address) { return 1 + ((Address - 0xC0000) >> 15); }
UINT32 PamShiftOf(UINT32 Address) { return (Address >> 14 & 1) * 4; }
}  // namespace

void SetPamFields(PamSnapshot& Pam, UINT32 Start, UINT32 Length, UINT8 Bits, bool Set) {
  if (Length == 0) return;
  // The last byte, not the end, so a range that stops on a segment boundary leaves the next
  // segment alone. Start 0xC2000 with length 0x4000 ends at 0xC5FFF and touches the segments
  // 0xC0000 and 0xC4000, both in PAM1; Bits 0x3 then gives the masks 0x03 and 0x30.
  const UINT32 Last = Start + Length - 1;
  for (UINT32 Segment = Start & ~0x3FFFu; Segment <= Last; Segment += 0x4000) {
    UINT8& Register = Pam.Registers[PamRegisterOf(Segment)];
    const UINT8 Mask = static_cast<UINT8>(Bits << PamShiftOf(Segment));
    Register = static_cast<UINT8>(Set ? Register | Mask : Register & ~Mask);
  }
}

UINT8 PamFieldAt(const PamSnapshot& Pam, UINT32 Address) {
  return static_cast<UINT8>(Pam.Registers[PamRegisterOf(Address)] >> PamShiftOf(Address) & 0xF);
}

bool RestorePam(const PamSnapshot& Saved) {
  bool Restored = true;
  for (UINT32 I = 0; I < PamRegisters; ++I) {
    WritePam(I, Saved.Registers[I]);
    // A mismatch is remembered without leaving the loop, so the remaining registers are still
    // written.
    Restored &= ReadPam(I) == Saved.Registers[I];
  }
  return Restored;
}
