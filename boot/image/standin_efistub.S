/* Stand-ins for the EFI stub's entry points, so the PE headers, the
 * compatibility record and the handover offset have something to name.
 * Each returns EFI_UNSUPPORTED or halts. Delete this file when the stub's
 * entries land. */
	.section .text.standin_efistub, "ax"
	.code64
	.globl stub_pe_entry
stub_pe_entry:
	movabs $0x8000000000000003, %rax
	ret

	.code32
	.globl stub_pe_entry_32
stub_pe_entry_32:
	movl $0x80000003, %eax
	ret

	.balign 16
	.globl stub_handover_entry_32
stub_handover_entry_32:
	cli
1:	hlt
	jmp 1b

	.code64
	.org stub_handover_entry_32 + 0x200
	.globl stub_handover_jump64
stub_handover_jump64:
	cli
1:	hlt
	jmp 1b

	.section .note.GNU-stack, "", @progbits
