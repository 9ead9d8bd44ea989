/*
 * The 32-bit interrupt table entry32 loads: its one gate is the SEV #VC
 * vector, so the 32-bit SEV checks can run CPUID in an SEV-ES guest.
 */
#define VECTOR_VC	29
#define CODE32_SEL	0x08
#define INTERRUPT_GATE32	0x8e00	/* present, ring 0, 32-bit interrupt gate */

	.text
	.code32

/* idt32_set_gate: %eax handler, %ecx vector, %edx table. */
	.globl idt32_set_gate
	.type idt32_set_gate, @function
idt32_set_gate:
	pushl	%ebx
	leal	(%edx, %ecx, 8), %edx
	movl	%eax, %ebx
	andl	$0xffff, %ebx
	orl	$(CODE32_SEL << 16), %ebx
	movl	%ebx, 0(%edx)
	movl	%eax, %ebx
	andl	$0xffff0000, %ebx
	orl	$INTERRUPT_GATE32, %ebx
	movl	%ebx, 4(%edx)
	popl	%ebx
	ret
	.size idt32_set_gate, . - idt32_set_gate

	.globl idt32_load
	.type idt32_load, @function
idt32_load:
	pushl	%ebx
	call	1f
1:	popl	%ebx
	leal	(vc_handler32 - 1b)(%ebx), %eax
	movl	$VECTOR_VC, %ecx
	leal	(boot_idt32 - 1b)(%ebx), %edx
	call	idt32_set_gate
	leal	(boot_idt32_desc - 1b)(%ebx), %eax
	leal	(boot_idt32 - 1b)(%ebx), %edx
	movl	%edx, 2(%eax)
	lidt	(%eax)
	popl	%ebx
	ret
	.size idt32_load, . - idt32_load

	.data
	.balign 8
	.globl boot_idt32
boot_idt32:
	.fill	32, 8, 0
	.globl boot_idt32_desc
boot_idt32_desc:
	.word	32 * 8 - 1
	.long	0

	.section .note.GNU-stack, "", @progbits
