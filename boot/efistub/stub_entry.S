/*
 * The stub's entries: the PE entry that 64-bit UEFI firmware calls, and the
 * EFI handover entries of the boot protocol, which a loader that has already
 * filled a boot-parameter block calls. All of them end in efi_stub_entry,
 * which never returns.
 *
 * Each aligns the stack before the call: the firmware's code may keep
 * 16-byte values on it, and a loader's jump need not have kept the
 * alignment a call gives.
 */

#include "lib/clear_uninitialised.h"

	.text
	.code64
	.globl stub_pe_entry
	.type stub_pe_entry, @function
stub_pe_entry:
	/* The firmware's convention: image handle in RCX, system table in RDX.
	 * No block: the stub makes its own. The PE loader has zeroed the
	 * uninitialised data already. */
	movq	%rcx, %rdi
	movq	%rdx, %rsi
	xorl	%edx, %edx
	andq	$-16, %rsp
	call	efi_stub_entry
	ud2
	.size stub_pe_entry, . - stub_pe_entry

/*
 * The two handover entries lie 0x200 apart, as the boot protocol has them:
 * the 32-bit one at handover_offset, the 64-bit one 0x200 later. The 32-bit
 * one is for loaders running on 32-bit firmware (mixed_mode.S).
 */
	.section .text.stub_handover, "ax"
	.code32
	.balign 16
	.globl stub_handover_entry_32
	.type stub_handover_entry_32, @function
stub_handover_entry_32:
	/* 32-bit firmware's loader: handle, system table and block on the
	 * stack above the return address. The uninitialised data is cleared as
	 * on the 64-bit road, with 32-bit stores; mixed_mode_enter then takes
	 * the processor into long mode. */
	cld
	movl	12(%esp), %ebx
	call	1f
1:	popl	%edx
	leal	(boot_stack_bottom - 1b)(%edx), %edi
	leal	(pgtable_pool_area - 1b)(%edx), %ecx
	subl	%edi, %ecx
	shrl	$2, %ecx
	xorl	%eax, %eax
	rep stosl
	addl	$4, %esp		/* never returns: the return address goes */
	jmp	mixed_mode_enter
	.size stub_handover_entry_32, . - stub_handover_entry_32

	.code64
	.org stub_handover_entry_32 + 0x200
	.globl stub_handover_jump64
	.type stub_handover_jump64, @function
stub_handover_jump64:
	jmp	stub_handover_entry
	.size stub_handover_jump64, . - stub_handover_jump64

/*
 * stub_handover_entry(handle RDI, system table RSI, block RDX): the loader
 * copied only the file's bytes, so the uninitialised data holds whatever the
 * memory held. Clear it as the legacy roads' continuation does, up to the
 * page-table pool, then run the main routine.
 */
	.text
	.globl stub_handover_entry
	.type stub_handover_entry, @function
stub_handover_entry:
	cld
	movq	%rdi, %r8
	CLEAR_UNINITIALISED_DATA
	movq	%r8, %rdi
	andq	$-16, %rsp
	call	efi_stub_entry
	ud2
	.size stub_handover_entry, . - stub_handover_entry

/*
 * stub_enter_kernel(entry RDI, block RSI): the hand-off. The block is
 * already where the kernel expects it.
 */
	.globl stub_enter_kernel
	.type stub_enter_kernel, @function
stub_enter_kernel:
	jmp	*%rdi
	.size stub_enter_kernel, . - stub_enter_kernel

	.section .note.GNU-stack, "", @progbits
