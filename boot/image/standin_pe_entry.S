/* Stand-in for the EFI stub's 64-bit PE entry (AddressOfEntryPoint): it
 * answers EFI_UNSUPPORTED, so firmware that starts the image goes on to its
 * next boot option. Drops out of the build once a boot source defines
 * stub_pe_entry. */
	.section .text.standin_pe_entry, "ax"
	.code64
	.globl stub_pe_entry
stub_pe_entry:
	movabs	$0x8000000000000003, %rax
	ret

	.section .note.GNU-stack, "", @progbits
