/*
 * For assembly: zero the image's uninitialised data, from its start (the
 * boot stack's bottom) up to the page-table pool, which is left alone: on
 * the 32-bit entry's road CR3 points at tables built there. Uses no stack,
 * so it may run on a stack inside the range. Clobbers RAX, RCX and RDI.
 */
.macro CLEAR_UNINITIALISED_DATA
	leaq	boot_stack_bottom(%rip), %rdi
	leaq	pgtable_pool_area(%rip), %rcx
	subq	%rdi, %rcx
	shrq	$3, %rcx
	xorl	%eax, %eax
	rep stosq
.endm
