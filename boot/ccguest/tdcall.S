/*
 * u64 tdx_tdcall_vmcall(u64 leaf, tdx_regs *regs)
 *
 * A hypercall hands every register of the block to the TDX module and takes
 * every one back. The hypervisor chose what comes back, so once the block
 * holds its answer nothing of it stays in a register: the scratch registers
 * are cleared, and the caller's RBX, RBP, R12 to R15 and RSI are restored.
 * RAX returns the TDCALL status.
 *
 * The block's layout: RCX, RDX, R8 to R15, RBX, RDI, RSI, 8 bytes each.
 */
	.code64
	.text

	.globl tdx_tdcall_vmcall
	.type tdx_tdcall_vmcall, @function
tdx_tdcall_vmcall:
	pushq	%rbp
	pushq	%rbx
	pushq	%r12
	pushq	%r13
	pushq	%r14
	pushq	%r15
	pushq	%rsi			/* the block, for the answer */

	movq	%rdi, %rax
	movq	0x00(%rsi), %rcx
	movq	0x08(%rsi), %rdx
	movq	0x10(%rsi), %r8
	movq	0x18(%rsi), %r9
	movq	0x20(%rsi), %r10
	movq	0x28(%rsi), %r11
	movq	0x30(%rsi), %r12
	movq	0x38(%rsi), %r13
	movq	0x40(%rsi), %r14
	movq	0x48(%rsi), %r15
	movq	0x50(%rsi), %rbx
	movq	0x58(%rsi), %rdi
	movq	0x60(%rsi), %rsi

	tdcall

	xchgq	%rsi, (%rsp)		/* the block back; the answer's RSI on the stack */
	movq	%rcx, 0x00(%rsi)
	movq	%rdx, 0x08(%rsi)
	movq	%r8, 0x10(%rsi)
	movq	%r9, 0x18(%rsi)
	movq	%r10, 0x20(%rsi)
	movq	%r11, 0x28(%rsi)
	movq	%r12, 0x30(%rsi)
	movq	%r13, 0x38(%rsi)
	movq	%r14, 0x40(%rsi)
	movq	%r15, 0x48(%rsi)
	movq	%rbx, 0x50(%rsi)
	movq	%rdi, 0x58(%rsi)
	popq	0x60(%rsi)

	xorl	%ecx, %ecx
	xorl	%edx, %edx
	xorl	%r8d, %r8d
	xorl	%r9d, %r9d
	xorl	%r10d, %r10d
	xorl	%r11d, %r11d
	xorl	%edi, %edi

	popq	%r15
	popq	%r14
	popq	%r13
	popq	%r12
	popq	%rbx
	popq	%rbp
	ret
	.size tdx_tdcall_vmcall, . - tdx_tdcall_vmcall

	.section .note.GNU-stack, "", @progbits
