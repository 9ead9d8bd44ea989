/* A hand-made module object for the finaliser: one function behind its
 * padding, with every kind of jump and call whose site it must record. */
	.text
	.rept 16
	nop
	.endr
	.globl work
	.type work, @function
work:
	call __fentry__
call_local:
	call helper
cond_return:
	jne __x86_return_thunk
plain_return:
	jmp __x86_return_thunk
indirect_call:
	call __x86_indirect_thunk_rax
cond_indirect:
	je __x86_indirect_thunk_rax
static_call:
	call __SCT__cond_resched
static_jump:
	jmp __SCT__preempt_schedule
cond_static:
	jns __SCT__preempt_schedule
	.size work, . - work

	.globl helper
	.type helper, @function
helper:
	ret
	.size helper, . - helper

	.section .note.gnu.build-id, "a", @note
	.balign 4
	.long 4, 20, 3
	.asciz "GNU"
	.zero 20

	.section .note.GNU-stack, "", @progbits
