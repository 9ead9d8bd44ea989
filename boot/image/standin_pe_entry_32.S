/* Stand-in for the 32-bit PE entry that the compatibility record names: it
 * answers EFI_UNSUPPORTED. Drops out of the build once a boot source defines
 * stub_pe_entry_32. */
	.section .text.standin_pe_entry_32, "ax"
	.code32
	.globl stub_pe_entry_32
stub_pe_entry_32:
	movl	$0x80000003, %eax
	ret

	.section .note.GNU-stack, "", @progbits
