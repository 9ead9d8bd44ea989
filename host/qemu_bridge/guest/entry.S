/*
 * The bridge guest's entry from QEMU's multiboot loader: flat 32-bit
 * protected mode, no paging. It installs a descriptor table of its own (an
 * interrupt reloads CS from it), clears BSS and calls guest_main with the
 * loader's magic and information block. The interrupt stubs follow: one per
 * vector 0-47, 16 bytes apart, each pushing its vector number.
 */
	.section .multiboot, "a"
	.balign 4
	.long	0x1badb002
	.long	0
	.long	-0x1badb002

	.text
	.code32
	.globl _start
_start:
	cli
	cld
	movl	$stack_top, %esp
	lgdt	gdt_pointer
	ljmp	$0x08, $1f
1:	movl	$0x10, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %fs
	movl	%ecx, %gs
	movl	%ecx, %ss
	movl	%eax, %edx
	movl	$bss_start, %edi
	movl	$bss_end, %ecx
	subl	%edi, %ecx
	xorl	%eax, %eax
	rep stosb
	pushl	%ebx
	pushl	%edx
	call	guest_main
2:	cli
	hlt
	jmp	2b

	.balign 16
	.globl interrupt_vectors
interrupt_vectors:
	.set	vector, 0
	.rept	48
	.balign 16
	pushl	$vector
	jmp	interrupt_common
	.set	vector, vector + 1
	.endr

/* Vectors with an error code are exceptions, which never return. */
interrupt_common:
	pushal
	cld
	pushl	32(%esp)
	call	guest_interrupt
	addl	$4, %esp
	popal
	addl	$4, %esp
	iret

	.data
	.balign 16
gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00cf92000000ffff	/* 0x10: data */
gdt_end:
gdt_pointer:
	.word	gdt_end - gdt - 1
	.long	gdt

	.bss
	.balign 16
	.skip	0x4000
stack_top:

	.section .note.GNU-stack, "", @progbits
