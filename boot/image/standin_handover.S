/* Stand-ins for the two EFI handover entries, 0x200 bytes apart as the boot
 * protocol has them; both halt. Drop out of the build once a boot source
 * defines stub_handover_entry_32 or stub_handover_jump64. */
	.section .text.standin_handover, "ax"
	.code32
	.balign 16
	.globl stub_handover_entry_32
stub_handover_entry_32:
	cli
1:	hlt
	jmp	1b

	.code64
	.org stub_handover_entry_32 + 0x200
	.globl stub_handover_jump64
stub_handover_jump64:
	cli
1:	hlt
	jmp	1b

	.section .note.GNU-stack, "", @progbits
