// The mode switch: from the caller's mode (x86-64 long mode or 32-bit protected mode) down to real
// mode, a far call or INT n with the register block, and back. Copied to a block B below 1 MiB
// (real_mode.cpp) and run there, so every address in it is an offset from RealModeBlock: the
// 32- and 16-bit segments of its descriptor table have base B, real mode runs with CS = B / 16,
// and 64-bit code reaches its data RIP-relative. Interrupts stay off until the code called
// enables them; by then the caller has set up the 8259 and the 8254 as a PC BIOS does, and the
// hardware vectors go to the handlers here. The caller's flags come back last.
#include "real_mode_layout.h"

// C names: IA32's carry a leading underscore.
#if defined(__i386__)
#define C_NAME(Name) _##Name
#else
#define C_NAME(Name) Name
#endif
#define AT(Label) ((Label) - Block)
#define CR0_PE 0x1
#define CR0_PG 0x80000000
#define CR4_PCIDE (1 << 17)
#define MSR_EFER 0xC0000080
#define MSR_FS_BASE 0xC0000100
#define MSR_GS_BASE 0xC0000101
#define EFER_LME 0x100
#define EFER_LMA 0x400

// Eight stubs of 4 bytes, Number 0-7 each: push it, jump to Common.
.macro StubTable Common
  .irp Number, 0, 1, 2, 3, 4, 5, 6, 7
  .byte 0x6A, \Number                       // push imm8
  .byte 0xEB, \Common - (. + 1)             // jmp short
  .endr
.endm

#if defined(__i386__)
// No exception handlers here: the object is marked safe for lld-link's /safeseh.
  .def @feat.00
  .scl 3
  .type 0
  .endef
  .globl @feat.00
  .set @feat.00, 1
#endif

  .section .rdata,"dr"
  .globl C_NAME(RealModeBlock), C_NAME(RealModeBlockEnd), C_NAME(RealModeOffsets)
  .p2align 4
C_NAME(RealModeBlock):
Block:
  .fill RM_DATA_SIZE, 1, 0
  .p2align 4

#if defined(__x86_64__)
  .code64
// void RealModeSwitch(void): called at B + AT(Entry); the register block and target are in place.
Entry:
  pushfq
  pushq %rbx
  pushq %rbp
  pushq %rsi
  pushq %rdi
  pushq %r12
  pushq %r13
  pushq %r14
  pushq %r15
  cli
  leaq Block(%rip), %rbx
  movq %rsp, RM_CALLER_SP(%rbx)
  sgdt RM_CALLER_GDTR(%rbx)
  sidt RM_CALLER_IDTR(%rbx)
  movq %cr0, %rax
  movq %rax, RM_CALLER_CR0(%rbx)
  movq %cr3, %rax
  movq %rax, RM_CALLER_CR3(%rbx)
  movq %cr4, %rax
  movq %rax, RM_CALLER_CR4(%rbx)
  movl $MSR_EFER, %ecx
  rdmsr
  movl %eax, RM_CALLER_EFER(%rbx)
  movl %edx, RM_CALLER_EFER+4(%rbx)
  movl $MSR_FS_BASE, %ecx
  rdmsr
  movl %eax, RM_CALLER_FS_BASE(%rbx)
  movl %edx, RM_CALLER_FS_BASE+4(%rbx)
  movl $MSR_GS_BASE, %ecx
  rdmsr
  movl %eax, RM_CALLER_GS_BASE(%rbx)
  movl %edx, RM_CALLER_GS_BASE+4(%rbx)
  movw %cs, RM_CALLER_CS(%rbx)
  movw %ds, RM_CALLER_DS(%rbx)
  movw %es, RM_CALLER_ES(%rbx)
  movw %ss, RM_CALLER_SS(%rbx)
  movw %fs, RM_CALLER_FS(%rbx)
  movw %gs, RM_CALLER_GS(%rbx)
  // Paging cannot be turned off with PCIDE set.
  movq %cr4, %rax
  btrq $17, %rax
  jnc 1f
  movq %rax, %cr4
1:
  lgdt RM_OWN_GDTR(%rbx)
  leaq RM_STACK_TOP(%rbx), %rsp
  // To compatibility mode: CS = the 32-bit code segment with base B.
  pushq $RM_SELECTOR_CODE32
  pushq $AT(Down32)
  lretq
#else
  .code32
Entry:
  pushfl
  pushl %ebx
  pushl %ebp
  pushl %esi
  pushl %edi
  cli
  call 1f
1:
  popl %ebx
  subl $AT(1b), %ebx
  movl %esp, RM_CALLER_SP(%ebx)
  sgdt RM_CALLER_GDTR(%ebx)
  sidt RM_CALLER_IDTR(%ebx)
  movl %cr0, %eax
  movl %eax, RM_CALLER_CR0(%ebx)
  movl %cr3, %eax
  movl %eax, RM_CALLER_CR3(%ebx)
  movl %cr4, %eax
  movl %eax, RM_CALLER_CR4(%ebx)
  movw %cs, RM_CALLER_CS(%ebx)
  movw %ds, RM_CALLER_DS(%ebx)
  movw %es, RM_CALLER_ES(%ebx)
  movw %ss, RM_CALLER_SS(%ebx)
  movw %fs, RM_CALLER_FS(%ebx)
  movw %gs, RM_CALLER_GS(%ebx)
  lgdt RM_OWN_GDTR(%ebx)
  leal RM_STACK_TOP(%ebx), %esp
  ljmp $RM_SELECTOR_CODE32, $AT(Down32)
#endif

  .code32
// 32-bit code, base B: paging off (which leaves long mode), long mode disabled.
Down32:
  movl $RM_SELECTOR_DATA32, %eax
  movl %eax, %ds
  movl %eax, %es
  movl %eax, %ss
  movl $RM_STACK_TOP, %esp
  movl %cr0, %eax
  andl $~CR0_PG, %eax
  movl %eax, %cr0
#if defined(__x86_64__)
  movl $MSR_EFER, %ecx
  rdmsr
  andl $~EFER_LME, %eax
  wrmsr
#endif
  ljmp $RM_SELECTOR_CODE16, $AT(Down16)

  .code16
// 16-bit protected mode: segment limits of 64 KiB for real mode, the real-mode vector table,
// protection off, then a far jump that loads CS = B / 16.
Down16:
  movw $RM_SELECTOR_DATA16, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %fs
  movw %ax, %gs
  movw %ax, %ss
  movl $RM_STACK_TOP, %esp
  lidtl RM_REAL_IDTR
  movl %cr0, %eax
  andl $~CR0_PE, %eax
  movl %eax, %cr0
  ljmpw *RM_REAL_ENTRY

// Real mode. The return address (and the flags, for an INT n) go on the stack, then the register
// block is loaded and the target jumped to.
RealEntry:
  movw %cs, %ax
  movw %ax, %ds
  movw %ax, %es
  movw %ax, %fs
  movw %ax, %gs
  movw %ax, %ss
  movl $RM_STACK_TOP, %esp
  cmpb $0, RM_PUSH_FLAGS
  je 1f
  pushw RM_FLAGS
1:
  pushw %cs
  pushw $AT(Returned)
  movl RM_EAX, %eax
  movl RM_EBX, %ebx
  movl RM_ECX, %ecx
  movl RM_EDX, %edx
  movl RM_ESI, %esi
  movl RM_EDI, %edi
  movl RM_EBP, %ebp
  pushw RM_FLAGS
  movw RM_ES, %es
  movw RM_DS, %ds
  popfw
  ljmpw *%cs:RM_TARGET

Returned:
  pushfw
  cli
  movl %eax, %cs:RM_EAX
  movl %ebx, %cs:RM_EBX
  movl %ecx, %cs:RM_ECX
  movl %edx, %cs:RM_EDX
  movl %esi, %cs:RM_ESI
  movl %edi, %cs:RM_EDI
  movl %ebp, %cs:RM_EBP
  movw %ds, %cs:RM_DS
  movw %es, %cs:RM_ES
  popw %cs:RM_FLAGS

// Back up, from a return or a fault: protection on with this block's descriptor table.
Ascend:
  cli
  cld
  movw %cs, %ax
  movw %ax, %ds
  movw %ax, %ss
  movl $RM_STACK_TOP, %esp
  lgdtl RM_OWN_GDTR
  movl %cr0, %eax
  orl $CR0_PE, %eax
  movl %eax, %cr0
  ljmpl $RM_SELECTOR_CODE32, $AT(Up32)

// A CPU exception in real mode (vectors 0-7 point here, 4 bytes a stub; 8-15 come through the
// IRQ stubs below): the call ends with the vector and the address the processor pushed.
  .p2align 2
ExceptionStubs:
  StubTable ExceptionCommon
ExceptionCommon:
  popw %cs:RM_FAULT_VECTOR
  popw %cs:RM_FAULT_IP
  popw %cs:RM_FAULT_CS
  movb $1, %cs:RM_FAULTED
  jmp Ascend

// Vectors 08h-0Fh are both IRQ 0-7 of the master 8259 (base 08h, as on a PC) and CPU exceptions
// 8-15: the 8259's in-service register tells them apart. Vector 0Fh with IRQ 7 not in service is
// the 8259's spurious interrupt (exception 15 is reserved), which gets no end of interrupt.
  .p2align 2
IrqStubs:
  StubTable IrqCommon
IrqCommon:
  pushw %bp
  movw %sp, %bp
  pushw %ax
  pushw %cx
  movb 2(%bp), %cl
  movb $0x0B, %al                 // OCW3: read the in-service register
  outb %al, $0x20
  inb $0x20, %al
  movb %al, %ah
  movb $0x0A, %al                 // then the request register again, as the 8259 had it
  outb %al, $0x20
  movb $1, %al
  shlb %cl, %al
  testb %al, %ah
  popw %cx
  popw %ax
  popw %bp
  jnz 1f
  pushw %bp
  movw %sp, %bp
  cmpw $7, 2(%bp)
  je 2f
  addw $8, 2(%bp)                 // the IRQ's number becomes the exception's vector
  popw %bp
  jmp ExceptionCommon
2:
  popw %bp
  addw $2, %sp
  iret
1:
  pushw %bp
  movw %sp, %bp
  cmpw $0, 2(%bp)
  popw %bp
  je Tick
  addw $2, %sp
  pushw %ax
  movb $0x20, %al                 // end of interrupt
  outb %al, $0x20
  popw %ax
  iret

// IRQ 0, the 8254's tick at 18.2 Hz: the BIOS tick count at 40:6Ch (back to 0, with the midnight
// flag at 40:70h, after a day of ticks), the call's deadline, INT 1Ch (where legacy code hooks
// its own tick handler), and the end of interrupt. At the deadline the call ends here: the
// interrupted code and its stack are abandoned.
Tick:
  addw $2, %sp
  pushw %ds
  pushw %ax
  movw $0x40, %ax
  movw %ax, %ds
  addw $1, 0x6C
  adcw $0, 0x6E
  cmpw $0x18, 0x6E
  jb 1f
  ja 3f
  cmpw $0xB0, 0x6C
  jb 1f
3:
  movw $0, 0x6C
  movw $0, 0x6E
  movb $1, 0x70
1:
  cmpw $0, %cs:RM_TICKS_LEFT
  je 2f
  decw %cs:RM_TICKS_LEFT
  jnz 2f
  movb $0x20, %al
  outb %al, $0x20
  movb $1, %cs:RM_TIMED_OUT
  jmp Ascend
2:
  popw %ax
  popw %ds
  int $0x1C
  pushw %ax
  movb $0x20, %al
  outb %al, $0x20
  popw %ax
  iret

// IRQ 8-15 (vectors 70h-77h): an end of interrupt to the slave and to the master, whose IRQ 2
// the slave came through. With nothing in service at the slave it was the slave's spurious
// interrupt, and only the master's IRQ 2 wants its end.
SlaveIrq:
  pushw %ax
  movb $0x0B, %al
  outb %al, $0xA0
  inb $0xA0, %al
  movb %al, %ah
  movb $0x0A, %al
  outb %al, $0xA0
  movb $0x20, %al
  testb %ah, %ah
  jz 1f
  outb %al, $0xA0
1:
  outb %al, $0x20
  popw %ax
  iret

// INT 1Ch until legacy code hooks it.
TimerHook:
  iret

// A software interrupt whose vector nobody hooked: counted; teletype output kept as text and
// answered as done (registers untouched: code prints string after string with AH left at 0Eh);
// any other call noted with its AX and answered with carry set and AH = 86h (not supported).
Unhandled:
  pushw %bp
  movw %sp, %bp
  pushw %ds
  pushw %si
  pushw %bx
  ldsw 2(%bp), %si               // the caller's return address: just after its INT n
  movb -1(%si), %bl
  movzbw %bl, %si
  cmpb $0xFF, %cs:RM_VECTOR_COUNTS(%si)
  je 1f
  incb %cs:RM_VECTOR_COUNTS(%si)
1:
  cmpb $0x10, %bl
  jne 2f
  cmpb $0x0E, %ah
  jne 2f
  movw %cs:RM_TELETYPE_LENGTH, %si
  cmpw $RM_TELETYPE_SIZE, %si
  jae 5f
  movb %al, %cs:RM_TELETYPE(%si)
  incw %cs:RM_TELETYPE_LENGTH
  jmp 5f
2:
  movzbw %cs:RM_UNHANDLED_COUNT, %si
  cmpw $RM_UNHANDLED_KEPT, %si
  jae 3f
  shlw $2, %si
  movb %bl, %cs:RM_UNHANDLED_LOG(%si)
  movw %ax, %cs:RM_UNHANDLED_LOG+2(%si)
3:
  cmpb $0xFF, %cs:RM_UNHANDLED_COUNT
  je 4f
  incb %cs:RM_UNHANDLED_COUNT
4:
  orw $1, 6(%bp)
  popw %bx
  popw %si
  popw %ds
  popw %bp
  movb $0x86, %ah
  iret
5:
  popw %bx
  popw %si
  popw %ds
  popw %bp
  iret

  .code32
// 32-bit code, base B: the caller's paging back (on x86-64 that enters compatibility mode).
Up32:
  movl $RM_SELECTOR_DATA32, %eax
  movl %eax, %ds
  movl %eax, %es
  movl %eax, %ss
  movl $RM_STACK_TOP, %esp
#if defined(__x86_64__)
  movl RM_CALLER_CR4, %eax
  andl $~CR4_PCIDE, %eax
  movl %eax, %cr4
  movl RM_CALLER_CR3, %eax
  movl %eax, %cr3
  movl $MSR_EFER, %ecx
  movl RM_CALLER_EFER, %eax
  andl $~EFER_LMA, %eax
  movl RM_CALLER_EFER+4, %edx
  wrmsr
  movl RM_CALLER_CR0, %eax
  movl %eax, %cr0
  movl RM_BASE, %eax
  addl $AT(Up64), %eax
  pushl $RM_SELECTOR_CODE64
  pushl %eax
  lret

  .code64
Up64:
  leaq Block(%rip), %rbx
  lgdt RM_CALLER_GDTR(%rbx)
  movw RM_CALLER_SS(%rbx), %ss
  movw RM_CALLER_DS(%rbx), %ds
  movw RM_CALLER_ES(%rbx), %es
  movw RM_CALLER_FS(%rbx), %fs
  movw RM_CALLER_GS(%rbx), %gs
  movl $MSR_FS_BASE, %ecx
  movl RM_CALLER_FS_BASE(%rbx), %eax
  movl RM_CALLER_FS_BASE+4(%rbx), %edx
  wrmsr
  movl $MSR_GS_BASE, %ecx
  movl RM_CALLER_GS_BASE(%rbx), %eax
  movl RM_CALLER_GS_BASE+4(%rbx), %edx
  wrmsr
  movq RM_CALLER_CR4(%rbx), %rax
  movq %rax, %cr4
  movq RM_CALLER_SP(%rbx), %rsp
  movzwq RM_CALLER_CS(%rbx), %rax
  pushq %rax
  leaq Resumed(%rip), %rax
  pushq %rax
  lretq
Resumed:
  lidt RM_CALLER_IDTR(%rbx)
  popq %r15
  popq %r14
  popq %r13
  popq %r12
  popq %rdi
  popq %rsi
  popq %rbp
  popq %rbx
  popfq
  retq
#else
  movl RM_CALLER_CR4, %eax
  movl %eax, %cr4
  movl RM_CALLER_CR3, %eax
  movl %eax, %cr3
  movl RM_CALLER_CR0, %eax
  movl %eax, %cr0
  movl RM_BASE, %ebx
  lgdt RM_CALLER_GDTR
  // The caller's selectors, DS last: it is the one these loads read through.
  movw RM_CALLER_SS, %ss
  movw RM_CALLER_ES, %es
  movw RM_CALLER_FS, %fs
  movw RM_CALLER_GS, %gs
  movw RM_CALLER_DS, %ds
  movl RM_CALLER_SP(%ebx), %esp
  movzwl RM_CALLER_CS(%ebx), %eax
  pushl %eax
  leal AT(Resumed)(%ebx), %eax
  pushl %eax
  lret
Resumed:
  lidt RM_CALLER_IDTR(%ebx)
  popl %edi
  popl %esi
  popl %ebp
  popl %ebx
  popfl
  retl
#endif
C_NAME(RealModeBlockEnd):

// Where the pieces real_mode.cpp needs lie in the block (RealModeOffsets in real_mode.h).
  .p2align 2
C_NAME(RealModeOffsets):
  .long AT(Entry)
  .long AT(RealEntry)
  .long AT(ExceptionStubs)
  .long AT(IrqStubs)
  .long (ExceptionCommon - ExceptionStubs) / 8
  .long AT(SlaveIrq)
  .long AT(TimerHook)
  .long AT(Unhandled)
