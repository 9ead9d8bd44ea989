/* Stand-ins for the protected-mode entries and the copy's continuation, so
 * the image has its final shape before the entry code exists. Each only
 * halts. Delete this file when the real entry32, entry64 and
 * copy_continuation land. */
	.section .head.entry32, "ax"
	.code32
	.globl entry32
entry32:
	cli
1:	hlt
	jmp 1b

	.section .head.entry64, "ax"
	.code64
	.globl entry64
entry64:
	cli
1:	hlt
	jmp 1b

	.section .text.copy_continuation, "ax"
	.globl copy_continuation
copy_continuation:
1:	hlt
	jmp 1b

	.section .note.GNU-stack, "", @progbits
