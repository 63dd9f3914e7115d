// Who decodes legacy VGA (0xA0000-0xBFFFF, ports 3B0h-3DFh) on a PCI tree, and what to write so
// that one display controller is the only one: plain arithmetic over the configuration values
// the application reads through PCI I/O, so that the host tests check it.
//
// A PCI function decodes the legacy ranges when it is a VGA-compatible controller (class 0300h)
// with I/O or memory decoding on in its command register and every bridge above it forwards
// them (VGA Enable in its bridge control). With two such controllers a ROM's port writes may reach
// one and its text-buffer writes the other.
#pragma once
#include "../firmware/efi_types.h"

inline constexpr UINT16 PciCommandIo = 0x0001;
inline constexpr UINT16 PciCommandMemory = 0x0002;
inline constexpr UINT16 PciBridgeControlVgaEnable = 0x0008;
inline constexpr UINT8 PciClassDisplay = 0x03;
inline constexpr UINT8 PciHeaderTypeBridge = 0x01;  // a PCI-to-PCI bridge, in the low 7 bits

struct PciFunctionView {
  UINT32 Segment;
  UINT8 Bus, Device, Function;
  UINT8 HeaderType;    // configuration offset 0Eh
  UINT32 ClassCode;    // base class << 16 | subclass << 8 | interface
  UINT16 Command;      // offset 04h
  UINT8 SecondaryBus;  // bridges: offsets 19h and 1Ah
  UINT8 SubordinateBus;
  UINT16 BridgeControl;  // bridges: offset 3Eh
};

bool IsDisplayController(const PciFunctionView& F);
bool IsVgaCompatible(const PciFunctionView& F);  // class 0300h
bool IsBridge(const PciFunctionView& F);
// Whether Bridge forwards to Target's bus.
bool IsAbove(const PciFunctionView& Bridge, const PciFunctionView& Target);

// For each of the Count functions, what its register must become so that Target alone decodes
// legacy VGA: every other display controller's command without I/O and memory decoding, every
// bridge not above Target without VGA Enable; Changes[I] false where the function stays as it is.
// Values[I] is then the new command (display controllers) or bridge control (bridges).
void PlanSoleLegacyVgaDecoder(const PciFunctionView* Functions, UINT32 Count, UINT32 Target, bool* Changes,
                              UINT16* Values);
// How many of the functions decode legacy VGA as they stand.
UINT32 LegacyVgaDecoders(const PciFunctionView* Functions, UINT32 Count);
