/*
 * The 32-bit entry's SEV checks on a machine that is no SEV guest: no
 * encryption bit, nothing to prove, and no #VC can arrive. Like every
 * routine entry32 calls, they keep %ebx, %esi, %edi and %ebp.
 */
	.code32
	.text

	.globl cbit_position32
	.type cbit_position32, @function
cbit_position32:
	xorl	%eax, %eax
	ret
	.size cbit_position32, . - cbit_position32

	.globl cbit_verify32
	.type cbit_verify32, @function
cbit_verify32:
	ret
	.size cbit_verify32, . - cbit_verify32

	/* A #VC outside an SEV-ES guest cannot happen; should one, stop here. */
	.globl vc_handler32
	.type vc_handler32, @function
vc_handler32:
	cli
1:	hlt
	jmp	1b
	.size vc_handler32, . - vc_handler32

	.section .note.GNU-stack, "", @progbits
