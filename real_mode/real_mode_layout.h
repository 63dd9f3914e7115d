// Where things lie in the mode-switch block that real_mode.cpp copies below 1 MiB: its data first,
// then its code, then the real-mode stack at the top of the allocation. Plain numbers, because
// the assembly reads them too; real_mode.h asserts its records against them.
#pragma once

// The register block, in and out.
#define RM_EAX 0x00
#define RM_EBX 0x04
#define RM_ECX 0x08
#define RM_EDX 0x0C
#define RM_ESI 0x10
#define RM_EDI 0x14
#define RM_EBP 0x18
#define RM_DS 0x1C
#define RM_ES 0x1E
#define RM_FLAGS 0x20
#define RM_REGISTERS_SIZE 0x24

// The call: the far pointer jumped to (offset, then segment), whether flags are pushed first (an
// INT n), and how it ended.
#define RM_TARGET 0x24
#define RM_PUSH_FLAGS 0x28
#define RM_FAULTED 0x29
#define RM_FAULT_VECTOR 0x2A
#define RM_FAULT_IP 0x2C
#define RM_FAULT_CS 0x2E
// Filled in once the block's address B is known: the real-mode entry (offset, segment B / 16), B.
#define RM_REAL_ENTRY 0x30
#define RM_BASE 0x34
// Pseudo-descriptors: the real-mode vector table's, this block's descriptor table's.
#define RM_REAL_IDTR 0x38
#define RM_OWN_GDTR 0x40
// The caller's state, saved on the way down and restored on the way up.
#define RM_CALLER_GDTR 0x50
#define RM_CALLER_IDTR 0x60
#define RM_CALLER_SP 0x70
#define RM_CALLER_CR0 0x78
#define RM_CALLER_CR3 0x80
#define RM_CALLER_CR4 0x88
#define RM_CALLER_EFER 0x90
#define RM_CALLER_FS_BASE 0x98
#define RM_CALLER_GS_BASE 0xA0
#define RM_CALLER_CS 0xA8
#define RM_CALLER_DS 0xAA
#define RM_CALLER_ES 0xAC
#define RM_CALLER_SS 0xAE
#define RM_CALLER_FS 0xB0
#define RM_CALLER_GS 0xB2
// Software interrupts nobody had hooked: how many, and the first RM_UNHANDLED_KEPT of them as
// (vector, 0, AX) records, teletype output (INT 10h AH=0Eh) apart: its characters are kept as
// text, RM_TELETYPE_LENGTH of them at RM_TELETYPE. RM_VECTOR_COUNTS counts the calls of each
// vector, teletype included, saturating at 255.
#define RM_UNHANDLED_COUNT 0xB4
#define RM_UNHANDLED_LOG 0xB8
#define RM_UNHANDLED_KEPT 16
#define RM_TELETYPE_LENGTH 0xF8
// The deadline: timer ticks the call has left (the tick handler counts them down and ends the call
// at zero, setting RM_TIMED_OUT).
#define RM_TIMED_OUT 0xFA
#define RM_TICKS_LEFT 0xFC
// The descriptor table (see RM_SELECTOR_*), then the code.
#define RM_GDT 0x100
#define RM_GDT_ENTRIES 6
#define RM_DATA_SIZE 0x130

#define RM_SELECTOR_CODE64 0x08  // 64-bit code, base 0
#define RM_SELECTOR_CODE32 0x10  // 32-bit code, base B, 4 GiB
#define RM_SELECTOR_DATA32 0x18  // 32-bit data, base B, 4 GiB
#define RM_SELECTOR_CODE16 0x20  // 16-bit code, base B, 64 KiB
#define RM_SELECTOR_DATA16 0x28  // 16-bit data, base B, 64 KiB

// Past the code, in the block's second page.
#define RM_VECTOR_COUNTS 0x1000
#define RM_TELETYPE 0x1100
#define RM_TELETYPE_SIZE 0x400

// The block: 5 pages. The stack grows down from its top, inside the 64 KiB of segment B / 16, to
// its floor; below the floor lies a guard filled with a known byte, which a call that overflowed
// the stack has overwritten: up to its size an overflow ends there, above the teletype text, the
// counts and the code.
#define RM_PAGES 5
#define RM_STACK_GUARD 0x1500
#define RM_STACK_FLOOR 0x2500
#define RM_STACK_TOP 0x4FF0
