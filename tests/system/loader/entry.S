/*
 * A multiboot entry for the test loader, and its two ways into the boot
 * image: the 32-bit entry as it stands, or the 64-bit entry after switching
 * to long mode on the loader's own identity map.
 */
	.section .multiboot, "a"
	.balign 4
	.long	0x1badb002
	.long	0x00000003		/* modules page-aligned, memory map */
	.long	-(0x1badb002 + 0x00000003)

	.text
	.code32
	.globl _start
_start:
	cli
	cld
	movl	$stack_top, %esp
	movl	%eax, %edx
	movl	$bss_start, %edi
	movl	$bss_end, %ecx
	subl	%edi, %ecx
	xorl	%eax, %eax
	rep stosb
	pushl	%ebx
	pushl	%edx
	call	loader_main
1:	hlt
	jmp	1b

/* enter32(entry, block): flat protected mode, paging off, ESI = block. */
	.globl enter32
enter32:
	movl	4(%esp), %eax
	movl	8(%esp), %esi
	lgdt	gdt_pointer
	ljmp	$0x08, $1f
1:	movl	$0x18, %ecx
	movl	%ecx, %ds
	movl	%ecx, %es
	movl	%ecx, %ss
	xorl	%ebx, %ebx
	xorl	%ebp, %ebp
	xorl	%edi, %edi
	jmp	*%eax

/* enter64(entry, block, top table, five_level): long mode, RSI = block. */
	.globl enter64
enter64:
	movl	4(%esp), %ebp
	movl	8(%esp), %esi
	movl	12(%esp), %edi
	movl	16(%esp), %ebx
	lgdt	gdt_pointer
	movl	%cr4, %eax
	/* PAE, and bits the image must clear before it hands over (PGE, OSFXSR). */
	orl	$0x2a0, %eax
	testl	%ebx, %ebx
	jz	1f
	orl	$0x1000, %eax		/* LA57 */
1:	movl	%eax, %cr4
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	orl	$0x100, %eax		/* LME */
	wrmsr
	movl	%cr0, %eax
	orl	$0x80000001, %eax
	movl	%eax, %cr0
	ljmp	$0x10, $2f
	.code64
2:	xorl	%eax, %eax
	movl	%eax, %ds
	movl	%eax, %es
	movl	%eax, %ss
	/* Upper halves are undefined after the switch. */
	movl	%esi, %esi
	movl	%esp, %esp
	movl	%ebp, %eax
	jmp	*%rax

	.data
	.balign 16
gdt:
	.quad	0
	.quad	0x00cf9a000000ffff	/* 0x08: 32-bit code */
	.quad	0x00af9a000000ffff	/* 0x10: 64-bit code */
	.quad	0x00cf92000000ffff	/* 0x18: data */
gdt_end:
gdt_pointer:
	.word	gdt_end - gdt - 1
	.long	gdt

	.bss
	.balign 16
	.skip	0x4000
stack_top:

	.section .note.GNU-stack, "", @progbits
