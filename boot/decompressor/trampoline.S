/*
 * The paging-depth switch: a blob that is copied to page 1 of an 8 KiB area
 * below 1 MiB and called there with the new top-level table (page 0 of the
 * area) in RDI. It drops to 32-bit code, turns paging off, loads the new
 * table, flips CR4.LA57, turns paging on and returns in 64-bit mode. The one
 * absolute address in it, the far-jump target back to 64-bit code, is fixed
 * up by the copier: the blob ends with the u16 offset of that field.
 */
	.section .rodata.trampoline, "a"
	.balign 16
	.globl paging_switch_trampoline
	.type paging_switch_trampoline, @object
paging_switch_trampoline:
	.code64
	pushq	%r15
	pushq	%r14
	pushq	%r13
	pushq	%r12
	pushq	%rbp
	pushq	%rbx
	/* The 32-bit part sees only the low half of RSP. */
	movq	%rsp, %rbx
	shrq	$32, %rbx
	leaq	.Lcode32(%rip), %rax
	pushq	$0x08
	pushq	%rax
	lretq

.Lback64:
	shlq	$32, %rbx
	orq	%rbx, %rsp
	popq	%rbx
	popq	%rbp
	popq	%r12
	popq	%r13
	popq	%r14
	popq	%r15
	ret

	.code32
.Lcode32:
	movl	%cr0, %eax
	btrl	$31, %eax
	movl	%eax, %cr0
	movl	%edi, %cr3
	movl	$0xc0000080, %ecx
	rdmsr
	btsl	$8, %eax
	jc	1f
	wrmsr
1:	movl	%cr4, %eax
	btcl	$12, %eax
	movl	%eax, %cr4
	movl	%cr0, %eax
	btsl	$31, %eax
	movl	%eax, %cr0
.Lfarjump:
	ljmpl	$0x10, $(.Lback64 - paging_switch_trampoline)
.Lcode_end:
	.code64
	.word	.Lfarjump + 1 - paging_switch_trampoline
	/* Zero up to the size the copiers take. */
	.skip	0xa0 - (. - paging_switch_trampoline), 0
.Lend:
	.size paging_switch_trampoline, .Lend - paging_switch_trampoline

	.section .rodata, "a"
	.balign 4
	.globl paging_switch_trampoline_size
paging_switch_trampoline_size:
	.long	.Lend - paging_switch_trampoline
	.globl paging_switch_trampoline_reloc_slot
paging_switch_trampoline_reloc_slot:
	.long	.Lcode_end - paging_switch_trampoline

	.section .note.GNU-stack, "", @progbits
